#pragma once

// Dial targets: which backend addresses a target names and how each is reached.

#include <string>
#include <vector>

#include "platform/base/result.h"
#include "platform/config/settings.h"

namespace platform::rpc {

// One backend address: a TCP host and port (a name is resolved at every connect) or a
// Unix socket path.
struct Address {
  std::string text;  // as written, for logs and the balancer's statistics
  std::string host;  // without brackets for IPv6
  std::string port;
  std::string unix_path;  // set for a Unix socket
  std::string authority;  // the ":authority" of calls on it

  bool operator==(const Address& o) const { return text == o.text; }
};

// A target's addresses, or discovery through etcd ("discov://host,host/key": the etcd
// members and the key the backend instances register under).
struct ParsedTarget {
  bool discovery = false;
  std::vector<Address> addresses;
  std::vector<std::string> etcd_hosts;
  std::string etcd_key;
};

// "direct:///a,b", "dns:///host:port", "ipv4:a:p,b:p", "ipv6:[a]:p", "unix:path",
// "unix:///path", "host:port" and "discov://hosts/key"; any other scheme is an error
// naming it, and a discovery target without hosts or key is "empty etcd hosts" or
// "empty etcd key".
Result<ParsedTarget> ParseTarget(const std::string& target);

// One "host:port" (IPv6 in brackets), as discovery hands them over.
Result<Address> ParseHostPort(const std::string& text);

// The dial target the settings choose: "direct:///a,b" for Endpoints, else Target as
// written, else "discov://hosts/key" for the Etcd section.
Result<std::string> BuildTarget(const config::RpcClientConf& conf);

}  // namespace platform::rpc
