/*
 * Runs a table of address strings through HostPort::Parse, each row under one caller's rules. The
 * same text can pass under one set and fail under another, as "host:0" and "host:000080" do. A
 * failing row checks the fault code and that a message exists; a passing row checks the host, the
 * port and whether brackets were written.
 */
#include "platform/base/host_port.h"

#include <gtest/gtest.h>

namespace platform {
namespace {

TEST(HostPort, ReadsAddressesUnderEachCallersRules) {
  const HostPort::Rules plain{};
  // The digit limit counts characters, not value: "000080" has six and is refused here, though the
  // plain rules read it as 80.
  const HostPort::Rules etcd{.default_port = 2379, .empty_port = false, .max_port_digits = 5};
  const HostPort::Rules grpc{.default_port = 443, .port_zero = true, .max_port_digits = 5};
  struct Case {
    std::string text;
    HostPort::Rules rules;
    std::string host;  // empty: an error
    // The expected port when host is set, otherwise the expected fault code.
    int port_or_fault;
  } cases[] = {
      {"localhost:2379", plain, "localhost", 2379},
      {"10.0.0.1:80", plain, "10.0.0.1", 80},
      {"[::1]:8080", plain, "::1", 8080},
      {"[fe80::1%eth0]:9", plain, "fe80::1%eth0", 9},
      // Without a port: the caller's default.
      {"zipkin", etcd, "zipkin", 2379},
      {"[::1]", grpc, "::1", 443},
      // "host:" takes the default unless the caller wants a port after the colon.
      {"host:", grpc, "host", 443},
      {"host:", etcd, "", HostPort::kBadPort},
      {"[::1]:", etcd, "", HostPort::kBadPort},
      // Port 0 only where the caller takes it.
      {"host:0", grpc, "host", 0},
      {"host:0", etcd, "", HostPort::kBadPort},
      {"host:65535", plain, "host", 65535},
      {"host:65536", grpc, "", HostPort::kBadPort},
      {"host:99999999999", grpc, "", HostPort::kBadPort},
      // Leading zeros count as digits where the caller bounds them.
      {"host:02379", etcd, "host", 2379},
      {"host:000080", etcd, "", HostPort::kBadPort},
      {"host:000080", plain, "host", 80},
      {"host:8o", plain, "", HostPort::kBadPort},
      {"host:-1", plain, "", HostPort::kBadPort},
      {"[::1", plain, "", HostPort::kNoClosingBracket},
      {"[::1]8080", plain, "", HostPort::kAfterBracket},
      {"::1", plain, "", HostPort::kBareIpv6},
      {"a:b:80", grpc, "", HostPort::kBareIpv6},
      {":80", plain, "", HostPort::kNoHost},
      {"[]:80", plain, "", HostPort::kNoHost},
      {"", grpc, "", HostPort::kNoHost},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    auto hp = HostPort::Parse(c.text, c.rules);
    // An empty host can mark an error because an address without one must not parse, as the ":80"
    // and "[]:80" rows require.
    if (c.host.empty()) {
      ASSERT_FALSE(hp);
      EXPECT_EQ(hp.error().code, c.port_or_fault) << hp.error().message;
      EXPECT_FALSE(hp.error().message.empty());
      continue;
    }
    ASSERT_TRUE(hp) << hp.error().message;
    EXPECT_EQ(hp->host, c.host);
    EXPECT_EQ(hp->port, c.port_or_fault);
    // The host comes back without its brackets, so this flag keeps the fact that "[::1]:8080" had
    // them.
    EXPECT_EQ(hp->bracketed, c.text[0] == '[');
  }
}

}  // namespace
}  // namespace platform
