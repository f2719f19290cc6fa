/*
 * Finds the host's own IPv4 address by walking the getifaddrs list twice: once to learn the
 * interface order, then interface by interface until one yields an address outside 127/8.
 */
#include "iputil/iputil.h"

#include <arpa/inet.h>
#include <ifaddrs.h>
#include <net/if.h>
#include <netinet/in.h>

#include <algorithm>
#include <cstring>
#include <vector>

namespace iputil {

std::string InternalIp() {
  ifaddrs* list = nullptr;
  if (getifaddrs(&list) != 0) return "";
  std::vector<std::string> order;  // interface names in the order the system lists them
  for (ifaddrs* a = list; a; a = a->ifa_next) {
    // The list has an entry per address, so a name can come up several times; it is kept once.
    if (std::find(order.begin(), order.end(), a->ifa_name) == order.end())
      order.push_back(a->ifa_name);
  }
  std::string found;
  for (const auto& name : order) {
    for (ifaddrs* a = list; a && found.empty(); a = a->ifa_next) {
      if (name != a->ifa_name || !a->ifa_addr) continue;
      // The flags hold for the whole interface, so its remaining entries are skipped too.
      if (!(a->ifa_flags & IFF_UP) || (a->ifa_flags & IFF_LOOPBACK)) break;
      in_addr v4{};
      if (a->ifa_addr->sa_family == AF_INET) {
        v4 = reinterpret_cast<sockaddr_in*>(a->ifa_addr)->sin_addr;
      } else if (a->ifa_addr->sa_family == AF_INET6) {
        const in6_addr& v6 = reinterpret_cast<sockaddr_in6*>(a->ifa_addr)->sin6_addr;
        if (!IN6_IS_ADDR_V4MAPPED(&v6)) continue;
        // A mapped address carries the IPv4 one in its last 4 of 16 bytes, already in network
        // order.
        std::memcpy(&v4, v6.s6_addr + 12, 4);
      } else {
        continue;
      }
      if ((ntohl(v4.s_addr) >> 24) == 127) continue;
      char buf[INET_ADDRSTRLEN];
      inet_ntop(AF_INET, &v4, buf, sizeof buf);
      found = buf;
    }
    if (!found.empty()) break;
  }
  freeifaddrs(list);
  return found;
}

}  // namespace iputil
