// The routes whose payload is the backend's reply render it from the reply's bytes: through
// the service, with a backend that answers bytes the test writes (encoded as no protobuf
// library would, or not decodable at all), and one that answers late, whose slow-call line
// must still show the whole reply.

#include <google/protobuf/text_format.h>
#include <gtest/gtest.h>

#include "platform/json/writer.h"
#include "platform/rpc/proto_json.h"
#include "tests/fixtures/fake_backend.h"
#include "tests/fixtures/http_client.h"
#include "tests/fixtures/raw_h2_server.h"
#include "tests/fixtures/service.h"
#include "tnbase.pb.h"

namespace {

using namespace std::chrono_literals;
using Headers = std::vector<std::pair<std::string, std::string>>;

std::string Varint(uint64_t v) {
  std::string s;
  for (; v >= 0x80; v >>= 7) s += static_cast<char>(v | 0x80);
  return s + static_cast<char>(v);
}
std::string Tag(uint32_t number, int wire_type) {
  return Varint(uint64_t{number} << 3 | static_cast<uint64_t>(wire_type));
}
std::string Delimited(const std::string& s) { return Varint(s.size()) + s; }

TEST(WireReply, RoutesRenderTheReplysBytes) {
  // One reply for every route: the status after the payload, the payload in two parts that
  // merge, an unknown group between. As NewsetBiddingResp it is well formed; as
  // ShowSearchRes its payload holds a text that is not UTF-8 (the bytes of a notice under
  // a text's number), so it does not decode; as ListRes the same numbers mean other fields.
  std::string notice = Tag(9, 2) + Delimited("标题") + Tag(7, 0) + Varint(1765700000);
  std::string reply = Tag(1, 0) + Varint(7) + Tag(3, 2) +
                      Delimited(Tag(4, 0) + Varint(2) + Tag(5, 2) + Delimited(notice)) +
                      Tag(50, 3) + Tag(1, 0) + Varint(1) + Tag(50, 4) + Tag(2, 2) +
                      Delimited("部分") + Tag(3, 2) +
                      Delimited(Tag(1, 0) + Varint(1) + Tag(2, 0) + Varint(1) + Tag(5, 2) +
                                Delimited(Tag(9, 2) + Delimited("t2")));
  testkit::RawH2Server backend;
  testkit::RawReply answer;
  answer.body = testkit::GrpcFrame(reply);
  backend.Set(answer);
  testkit::ServiceFiles files;
  files.tnbase = "TnBase:\n  Endpoints: [" + backend.address() + "]\n";
  auto proc = files.Start();
  ASSERT_TRUE(testkit::WaitForPort(files.port, 15s)) << proc->err();

  const Headers user = {{"userId", "u1"}, {"appId", "a1"}, {"Content-Type", "application/json"}};
  struct Case {
    const char* path;
    std::string body;
    std::string want;
  } cases[] = {
      {"/katn/base/newest", "",
       R"({"error_code":7,"error_msg":"部分","data":{"isVip":true,"hasSubKeys":true,"count":2,)"
       R"("list":[{"publishTime":1765700000,"title":"标题"},{"title":"t2"}]}})"},
      {"/katn/base/showSearchScreen", R"({"type":"t"})",
       R"({"error_code":-1,"error_msg":"rpc error: code = Internal desc = the backend's reply )"
       R"(does not decode as the method's reply","data":null})"},
      {"/katn/base/collList", R"({"pagenum":1,"pagesize":10,"label":""})",
       R"({"error_code":7,"error_msg":"部分","data":{"count":1,"haveNextPage":true,"pagesize":2}})"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.path);
    auto res = testkit::HttpDo(files.port, "POST", c.path, user, c.body);
    EXPECT_EQ(res.status, 200);
    EXPECT_EQ(res.body, c.want);
  }
}

TEST(WireReply, TheSlowCallLineShowsTheWholeReply) {
  // The payload is rendered from the bytes and never parsed; the line of a call slower than
  // half a second still shows the reply as the text format writes the parsed message.
  const std::string text =
      R"(err_code: 1 data { isVip: true list { title: "招标" budget: 1200 } history: "h" })";
  tncol::NewsetBiddingResp reply;
  ASSERT_TRUE(google::protobuf::TextFormat::ParseFromString(text, &reply));
  testkit::FakeBackend backend;
  backend.Set("NewestBidding", {text, 0, "", 600ms});
  testkit::ServiceFiles files;
  files.tnbase = "TnBase:\n  Endpoints: [" + backend.address() + "]\n";
  auto proc = files.Start();
  ASSERT_TRUE(testkit::WaitForPort(files.port, 15s)) << proc->err();
  auto res = testkit::HttpDo(files.port, "POST", "/katn/base/newest", {{"appId", "a1"}}, "");
  EXPECT_EQ(res.status, 200);
  EXPECT_EQ(res.body,
            R"({"error_code":1,"error_msg":"","data":{"isVip":true,"list":[{"budget":1200,)"
            R"("title":"招标"}],"history":["h"]}})");
  // The line is JSON: its content ends with the reply, escaped.
  std::string want;
  platform::json::AppendString(want, " - " + platform::rpc::TextLine(reply));
  want.erase(0, 1);
  EXPECT_TRUE(proc->WaitForOutput("[RPC] ok - slowcall - ", 5s)) << proc->err();
  std::string err = proc->err();
  size_t at = err.find("[RPC] ok - slowcall - ");
  ASSERT_NE(at, std::string::npos) << err;
  std::string line = err.substr(at, err.find('\n', at) - at);
  EXPECT_NE(line.find(want), std::string::npos) << line << "\nwant " << want;
}

}  // namespace
