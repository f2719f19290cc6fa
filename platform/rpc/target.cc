/*
 * Turns client settings into a dial target string and such a string into addresses or etcd
 * discovery data. BuildTarget picks the string; ParseTarget tells the forms apart by prefix and
 * passes the TCP ones to HostList, which splits at commas and runs ParseHostPort on each item.
 * Failures come back as errors quoting the target or address, except for the fixed etcd messages.
 */
#include "platform/rpc/target.h"

#include <algorithm>

#include "platform/base/host_port.h"

namespace platform::rpc {
namespace {

// Items between commas, empty ones skipped: "a,,b," gives "a" and "b". The loop ends because p
// moves one past the end after the last item.
std::vector<std::string> SplitList(const std::string& s) {
  std::vector<std::string> out;
  size_t p = 0;
  while (p <= s.size()) {
    size_t c = s.find(',', p);
    if (c == std::string::npos) c = s.size();
    if (c > p) out.push_back(s.substr(p, c - p));
    p = c + 1;
  }
  return out;
}

bool AllDigits(const std::string& p) {
  return !p.empty() && std::all_of(p.begin(), p.end(), ::isdigit);
}

// One bad item fails the whole list, and so does a list with no items, so a result from here holds
// at least one address.
Result<ParsedTarget> HostList(const std::string& list, const std::string& target) {
  ParsedTarget t;
  for (const auto& item : SplitList(list)) {
    auto a = ParseHostPort(item);
    if (!a) return Err("invalid target " + target + ": " + a.error().message);
    t.addresses.push_back(std::move(*a));
  }
  if (t.addresses.empty()) return Err("invalid target " + target + ": no address");
  return t;
}

}  // namespace

Result<Address> ParseHostPort(const std::string& text) {
  // Without a port, gRPC's default; port 0 is taken as written.
  auto hp = HostPort::Parse(text, {.default_port = 443, .port_zero = true, .max_port_digits = 5});
  if (!hp) {
    switch (hp.error().code) {
      case HostPort::kNoClosingBracket:
        return Err("missing ']' in address " + text);
      case HostPort::kAfterBracket:
        return Err("bad address " + text);
      case HostPort::kBareIpv6:
        return Err("IPv6 address " + text + " needs brackets");
      case HostPort::kNoHost:
        return Err("missing host in address " + text);
      default:
        return Err("bad port in address " + text);
    }
  }
  Address a;
  // Both keep the text as written, so an address given without a port shows none here, while
  // `port` below holds "443".
  a.text = text;
  a.authority = text;
  a.host = std::move(hp->host);
  a.port = std::to_string(hp->port);
  return a;
}

Result<ParsedTarget> ParseTarget(const std::string& target) {
  auto starts = [&](const char* p) { return target.rfind(p, 0) == 0; };
  if (starts("discov://")) {
    // The key may hold "/" itself: the hosts end at the first one.
    std::string rest = target.substr(9);
    // Without a "/", find gives npos and min cuts it to the length: everything is hosts and the
    // key stays empty, which is refused below.
    size_t slash = std::min(rest.find('/'), rest.size());
    ParsedTarget t;
    t.discovery = true;
    t.etcd_hosts = SplitList(rest.substr(0, slash));
    if (slash < rest.size()) t.etcd_key = rest.substr(slash + 1);
    if (t.etcd_hosts.empty()) return Err("empty etcd hosts");
    if (t.etcd_key.empty()) return Err("empty etcd key");
    return t;
  }
  if (starts("direct:///")) return HostList(target.substr(10), target);
  if (starts("dns:")) {
    // dns:[//authority/]host[:port]; the authority names a DNS server, which we do not use.
    std::string rest = target.substr(4);
    if (rest.rfind("//", 0) == 0) {
      size_t slash = rest.find('/', 2);
      if (slash == std::string::npos) return Err("invalid target " + target);
      rest = rest.substr(slash + 1);
    }
    return HostList(rest, target);
  }
  if (starts("ipv4:") || starts("ipv6:")) return HostList(target.substr(5), target);
  if (starts("unix:")) {
    std::string path = target.substr(5);
    if (path.rfind("//", 0) == 0) path = path.substr(2);  // unix:///abs/path
    if (path.empty()) return Err("invalid target " + target + ": empty path");
    Address a;
    a.text = target;
    a.unix_path = path;
    a.authority = "localhost";
    ParsedTarget t;
    t.addresses.push_back(std::move(a));
    return t;
  }
  size_t scheme_end = target.find("://");
  if (scheme_end != std::string::npos) {
    return Err("unsupported target scheme \"" + target.substr(0, scheme_end) + "\" in " + target);
  }
  auto t = HostList(target, target);
  if (!t) {
    // The list failed; decide which error helps more. In "foo:bar" the text after the colon is no
    // number, so "foo" is reported as a scheme. In "h:999999" it is all digits, so the port error
    // stands. A leading colon, as in "::1", also keeps the address error.
    size_t colon = target.find(':');
    if (colon != std::string::npos && colon > 0 &&
        !AllDigits(target.substr(colon + 1, target.find(',') - colon - 1))) {
      return Err("unsupported target scheme \"" + target.substr(0, colon) + "\" in " + target);
    }
  }
  return t;
}

Result<std::string> BuildTarget(const config::RpcClientConf& conf) {
  auto join = [](const std::vector<std::string>& v) {
    std::string out;
    for (size_t i = 0; i < v.size(); ++i) out += (i ? "," : "") + v[i];
    return out;
  };
  if (!conf.Endpoints.empty()) return "direct:///" + join(conf.Endpoints);
  if (!conf.Target.empty()) return conf.Target;
  if (conf.Etcd.Hosts.empty()) return Err("empty etcd hosts");
  if (conf.Etcd.Key.empty()) return Err("empty etcd key");
  return "discov://" + join(conf.Etcd.Hosts) + "/" + conf.Etcd.Key;
}

}  // namespace platform::rpc
