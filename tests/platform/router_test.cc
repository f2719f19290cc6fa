/*
 * Checks how request paths are normalised and how a lookup by method and path tells its three
 * outcomes apart, without starting a server.
 */
#include "platform/http/router.h"

#include <gtest/gtest.h>

namespace platform::http {
namespace {

// A ".." removes the segment before it, so "x/../newest" leaves "newest", and at the root it has
// nothing to remove.
TEST(CleanPath, Table) {
  struct Case {
    const char* in;
    const char* out;
  } cases[] = {
      {"/katn/base/newest", "/katn/base/newest"},
      {"/katn//base/newest", "/katn/base/newest"},
      {"/katn/base/newest/", "/katn/base/newest"},
      {"/katn/./base/x/../newest", "/katn/base/newest"},
      {"/../..", "/"},
      {"", "/"},
      {"//", "/"},
      {"/", "/"},
      {"/.", "/"},
      {"/a/.", "/a"},
      {"/a/..", "/"},
      {"/.hidden/..b/c.", "/.hidden/..b/c."},
      {"a/b", "/a/b"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.in);
    EXPECT_EQ(CleanPath(c.in), c.out);
    // The shortcut for paths that need no cleaning agrees.
    EXPECT_EQ(IsClean(c.in), std::string(c.in) == c.out);
  }
}

TEST(Router, FoundMethodNotAllowedNotFound) {
  Router r;
  r.Add("POST", "/a", [](ExchangePtr) -> asio::awaitable<Response> { co_return Response{}; });
  EXPECT_EQ(r.Find("POST", "/a").outcome, Router::Outcome::kFound);
  // "/a" is known but only for POST, so the answer names the allowed method.
  auto m = r.Find("GET", "/a");
  EXPECT_EQ(m.outcome, Router::Outcome::kMethodNotAllowed);
  EXPECT_EQ(m.allow, "POST");
  EXPECT_EQ(r.Find("POST", "/b").outcome, Router::Outcome::kNotFound);
}

}  // namespace
}  // namespace platform::http
