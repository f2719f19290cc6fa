// How a request shows in the layers' log lines.

#include "platform/http/layers/request_text.h"

#include <gtest/gtest.h>

namespace platform::http::layers {
namespace {

// Builds a small POST request and checks the text made from it for log lines: the dump, the remote
// address and a single header.
Request NewRequest(std::string body) {
  Request req(bhttp::verb::post, "/katn/base/test?x=1", 11);
  req.set(bhttp::field::host, "api");
  req.set(bhttp::field::user_agent, "probe/1");
  req.body() = std::move(body);
  return req;
}

TEST(RequestText, DumpShowsTheRequestAsSentUpToTheLimit) {
  EXPECT_EQ(Dump(NewRequest("{}")),
            "POST /katn/base/test?x=1 HTTP/1.1\r\nHost: api\r\nUser-Agent: probe/1\r\n\r\n{}");
  // The dump stops at exactly kDumpLimit, and the final x shows that the cut falls in the body.
  std::string dump = Dump(NewRequest(std::string(5000, 'x')));
  EXPECT_EQ(dump.size(), kDumpLimit);
  EXPECT_EQ(dump.back(), 'x');
}

TEST(RequestText, RemoteAddrPrefersTheForwardedAddress) {
  Exchange ex;
  ex.peer = "10.0.0.2:5000";
  ex.req = NewRequest("");
  EXPECT_EQ(RemoteAddr(ex), "10.0.0.2:5000");
  // Once set, the header wins over peer, and its whole list comes back unsplit.
  ex.req.set("X-Forwarded-For", "203.0.113.7, 10.0.0.1");
  EXPECT_EQ(RemoteAddr(ex), "203.0.113.7, 10.0.0.1");
  EXPECT_EQ(Header(ex.req, bhttp::field::user_agent), "probe/1");
}

}  // namespace
}  // namespace platform::http::layers
