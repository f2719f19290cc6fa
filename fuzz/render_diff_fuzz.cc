// Fuzzes the generated reply renderers against the reflection renderer. The input is parsed
// as each message of tnbase.proto in turn (the replies and everything they carry); every
// message that parses is rendered whole and field by field as a "data" value by both, and
// any difference in the bytes written or in the error aborts. What renders is also checked
// as the "data" of a reply envelope: valid JSON (one value, nothing after it) with no raw
// "<", ">", "&", U+2028 or U+2029; a rendering may only fail on a float that is NaN or
// infinite.
//
// Input: the protobuf wire form of a message. Seeds in fuzz/corpus/render_diff/.

#include <google/protobuf/descriptor.h>
#include <google/protobuf/message.h>
#include <google/protobuf/stubs/logging.h>
#include <rapidjson/error/en.h>
#include <rapidjson/memorystream.h>
#include <rapidjson/reader.h>

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <optional>
#include <string>

#include "fuzz/check.h"
#include "platform/rpc/proto_json.h"
#include "tnbase.pb.h"
#include "tnbase.render.h"

namespace {

using google::protobuf::Descriptor;
using google::protobuf::Message;
using platform::Status;

std::string Describe(const Status& st, const std::string& out) {
  return (st ? "ok " : "error \"" + st.error().message + "\" ") + "after [" + out + "]";
}

void Compare(const Message& m, const char* what, const Status& ref, const std::string& ref_out,
             const std::optional<Status>& gen, const std::string& gen_out) {
  bool same = gen && gen->ok() == ref.ok() && gen_out == ref_out &&
              (ref.ok() || gen->error().message == ref.error().message);
  if (same) return;
  std::fprintf(stderr, "%s of %s differs\nreflection: %s\ngenerated:  %s\nmessage: %s\n", what,
               m.GetDescriptor()->name().c_str(), Describe(ref, ref_out).c_str(),
               gen ? Describe(*gen, gen_out).c_str() : "not generated",
               m.ShortDebugString().c_str());
  std::abort();
}

// Valid JSON: one value, strict UTF-8, nothing but the value in the text.
bool ValidJson(const std::string& s) {
  rapidjson::BaseReaderHandler<> ignore;
  rapidjson::Reader reader;
  rapidjson::MemoryStream ms(s.data(), s.size());
  rapidjson::EncodedInputStream<rapidjson::UTF8<>, rapidjson::MemoryStream> is(ms);
  auto r = reader.Parse<rapidjson::kParseValidateEncodingFlag | rapidjson::kParseIterativeFlag>(
      is, ignore);
  if (r.IsError()) {
    std::fprintf(stderr, "invalid JSON at %zu: %s\n%s\n", r.Offset(),
                 rapidjson::GetParseError_En(r.Code()), s.c_str());
  }
  return !r.IsError();
}

// A rendering as a reply carries it.
void CheckOutput(const Status& st, const std::string& data) {
  if (!st) {
    FUZZ_CHECK(st.error().message.rfind("json: ", 0) == 0 &&
               st.error().message.find(" has no JSON form") != std::string::npos);
    return;
  }
  std::string envelope = R"({"error_code":0,"error_msg":"","data":)" + data + "}";
  FUZZ_CHECK(ValidJson(envelope));
  FUZZ_CHECK(fuzz::SafeJsonText(envelope));
}

void Check(const Message& m) {
  std::string ref_out, gen_out;
  Status ref = platform::rpc::AppendMessageByReflection(ref_out, m);
  auto gen = tncol::render::AppendKnown(gen_out, m);
  Compare(m, "message", ref, ref_out, gen, gen_out);
  CheckOutput(ref, ref_out);
  const Descriptor* d = m.GetDescriptor();
  for (int i = 0; i < d->field_count(); ++i) {
    const std::string& name = d->field(i)->name();
    ref_out.clear();
    gen_out.clear();
    ref = platform::rpc::AppendDataFieldByReflection(ref_out, m, name);
    gen = tncol::render::AppendKnownDataField(gen_out, m, name);
    Compare(m, ("data field " + name).c_str(), ref, ref_out, gen, gen_out);
    CheckOutput(ref, ref_out);
  }
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  // Strings that are not UTF-8 fail the parse with a log line each: noise here.
  google::protobuf::SetLogHandler(
      [](google::protobuf::LogLevel, const char*, int, const std::string&) {});
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static const google::protobuf::FileDescriptor* file =
      tncol::NewsetBiddingResp::descriptor()->file();
  auto* factory = google::protobuf::MessageFactory::generated_factory();
  for (int t = 0; t < file->message_type_count(); ++t) {
    std::unique_ptr<Message> m(factory->GetPrototype(file->message_type(t))->New());
    if (m->ParseFromArray(data, static_cast<int>(size))) Check(*m);
  }
  return 0;
}
