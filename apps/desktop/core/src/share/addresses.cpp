/*
 * Lists the IPv4 addresses under which other devices may reach this machine, best candidate first.
 * addresses() collects what the interfaces report, drops unusable entries, asks the routing table
 * which local address outgoing traffic would take, and sorts by interface_rank(). Both sources can
 * be replaced through set_network(). Addresses are 32-bit numbers in host byte order, converted
 * only around the socket structures.
 */
#include <arpa/inet.h>
#include <ifaddrs.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <mutex>

#include "share/share.hpp"

namespace korvexa::share {
namespace {

// Guards the two overrides below. An empty override means that the system's own source is used.
std::mutex network_mutex;
InterfaceLister lister_override;
RouteProbe probe_override;

constexpr std::uint32_t ip(unsigned a, unsigned b, unsigned c, unsigned d) {
  return (a << 24) | (b << 16) | (c << 8) | d;
}

bool in(std::uint32_t a, std::uint32_t net, unsigned bits) {
  const std::uint32_t mask = bits == 0 ? 0 : ~std::uint32_t{0} << (32 - bits);
  return (a & mask) == (net & mask);
}

bool usable(std::uint32_t a) {
  return a != 0 && !in(a, ip(127, 0, 0, 0), 8) && !in(a, ip(169, 254, 0, 0), 16);
}

std::vector<InterfaceAddress> system_interfaces() {
  std::vector<InterfaceAddress> out;
  ifaddrs* list = nullptr;
  if (::getifaddrs(&list) != 0) return out;
  for (ifaddrs* p = list; p != nullptr; p = p->ifa_next) {
    // An interface without an address has a null ifa_addr, so that test must come before the
    // family is read.
    if (p->ifa_addr == nullptr || p->ifa_addr->sa_family != AF_INET) continue;
    const auto* sin = reinterpret_cast<const sockaddr_in*>(p->ifa_addr);
    out.push_back(InterfaceAddress{p->ifa_name, ntohl(sin->sin_addr.s_addr)});
  }
  ::freeifaddrs(list);
  return out;
}

// The local address a datagram to `to` would leave from. Connecting a UDP
// socket only fixes its destination: nothing is sent.
std::optional<std::uint32_t> local_towards(std::uint32_t to, std::uint16_t port) {
  const int fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return std::nullopt;
  std::optional<std::uint32_t> out;
  sockaddr_in any{};
  any.sin_family = AF_INET;
  sockaddr_in dst{};
  dst.sin_family = AF_INET;
  dst.sin_port = htons(port);
  dst.sin_addr.s_addr = htonl(to);
  sockaddr_in local{};
  socklen_t len = sizeof local;
  // The chain stops at the first failure and leaves the result empty; the socket is closed either
  // way. Binding to port 0 lets the system choose one, and getsockname reads back the source
  // address that connect picked from the routes.
  if (::bind(fd, reinterpret_cast<sockaddr*>(&any), sizeof any) == 0 &&
      ::connect(fd, reinterpret_cast<sockaddr*>(&dst), sizeof dst) == 0 &&
      ::getsockname(fd, reinterpret_cast<sockaddr*>(&local), &len) == 0 &&
      local.sin_family == AF_INET) {
    const std::uint32_t a = ntohl(local.sin_addr.s_addr);
    if (usable(a)) out = a;
  }
  ::close(fd);
  return out;
}

std::optional<std::uint32_t> system_probe() {
  // A public resolver's address; then the mDNS group, whose route exists on
  // networks without a default route.
  if (auto a = local_towards(ip(9, 9, 9, 9), 53)) return a;
  return local_towards(ip(224, 0, 0, 251), 5353);
}

bool is_virtual(std::string_view name) {
  std::string low(name);
  for (char& c : low)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  static constexpr std::array<std::string_view, 16> kPrefixes = {
      "vethernet", "docker", "veth", "br-", "virbr", "vmnet",     "vmware", "virtualbox",
      "vbox",      "wsl",    "tun",  "tap", "zt",    "tailscale", "wg",     "utun"};
  for (std::string_view p : kPrefixes)
    if (low.starts_with(p)) return true;
  return low.find("virtual") != std::string::npos;
}

}  // namespace

std::string dotted(std::uint32_t a) {
  return std::to_string(a >> 24) + "." + std::to_string((a >> 16) & 255) + "." +
         std::to_string((a >> 8) & 255) + "." + std::to_string(a & 255);
}

Rank interface_rank(const InterfaceAddress& a, std::optional<std::uint32_t> primary) {
  const std::uint32_t v = a.address;
  const bool priv =
      in(v, ip(10, 0, 0, 0), 8) || in(v, ip(172, 16, 0, 0), 12) || in(v, ip(192, 168, 0, 0), 16);
  return Rank{is_virtual(a.name), !primary || *primary != v, !priv, (v >> 24) != 192};
}

std::vector<InterfaceAddress> addresses() {
  InterfaceLister lister;
  RouteProbe probe;
  {
    // The overrides are copied under the lock and called after its release, so a callback may
    // itself call set_network() without a deadlock.
    std::lock_guard lock(network_mutex);
    lister = lister_override;
    probe = probe_override;
  }
  std::vector<InterfaceAddress> out;
  for (InterfaceAddress& a : lister ? lister() : system_interfaces())
    if (usable(a.address)) out.push_back(std::move(a));
  std::optional<std::uint32_t> primary = probe ? probe() : system_probe();
  if (primary && !usable(*primary)) primary.reset();
  // A route address that no interface reported is still offered, under the name "LAN". This also
  // gives a result when getifaddrs fails but the probe succeeds.
  if (primary && std::none_of(out.begin(), out.end(),
                              [&](const InterfaceAddress& a) { return a.address == *primary; }))
    out.push_back(InterfaceAddress{"LAN", *primary});
  // Being stable, the sort keeps interfaces of equal rank in the order they were reported.
  std::stable_sort(out.begin(), out.end(),
                   [&](const InterfaceAddress& x, const InterfaceAddress& y) {
                     return interface_rank(x, primary) < interface_rank(y, primary);
                   });
  return out;
}

void set_network(InterfaceLister interfaces, RouteProbe probe) {
  std::lock_guard lock(network_mutex);
  lister_override = std::move(interfaces);
  probe_override = std::move(probe);
}

}  // namespace korvexa::share
