#include "signaling/signaling.hpp"

#include <array>
#include <charconv>
#include <cstdint>
#include <optional>
#include <string_view>

#include "engine/inner.hpp"

namespace korvexa::signaling {
namespace {

bool all_digits(std::string_view s) {
  if (s.empty()) return false;
  for (char c : s)
    if (c < '0' || c > '9') return false;
  return true;
}

// A dotted quad of decimal numbers 0..255. Leading zeros are refused: some
// resolvers read "010" as octal, so "010.0.0.1" could mean 8.0.0.1.
std::optional<std::array<std::uint8_t, 4>> ipv4(std::string_view host) {
  std::array<std::uint8_t, 4> out{};
  for (std::size_t i = 0; i < 4; ++i) {
    std::size_t dot = host.find('.');
    std::string_view part = host.substr(0, dot);
    if (i < 3 && dot == std::string_view::npos) return std::nullopt;
    if (i == 3 && dot != std::string_view::npos) return std::nullopt;
    if (!all_digits(part) || part.size() > 3 || (part.size() > 1 && part[0] == '0'))
      return std::nullopt;
    unsigned value = 0;
    std::from_chars(part.data(), part.data() + part.size(), value);
    if (value > 255) return std::nullopt;
    out[i] = static_cast<std::uint8_t>(value);
    host = dot == std::string_view::npos ? std::string_view() : host.substr(dot + 1);
  }
  return out;
}

bool private_or_loopback(const std::array<std::uint8_t, 4>& a) {
  return a[0] == 10 || a[0] == 127 || (a[0] == 172 && (a[1] & 0xf0) == 16) ||
         (a[0] == 192 && a[1] == 168);
}

}  // namespace

bool url_allowed(std::string_view address) {
  constexpr std::string_view kSecure = "wss://";
  constexpr std::string_view kPlain = "ws://";
  if (address.starts_with(kSecure)) return true;
  if (!address.starts_with(kPlain)) return false;
  std::string_view host = address.substr(kPlain.size());
  host = host.substr(0, host.find('/'));
  // Only a real port is removed: "127.0.0.1:80@evil.example" names the host
  // evil.example and must stay as it is, so that it is refused below.
  if (std::size_t colon = host.rfind(':'); colon != std::string_view::npos &&
                                           all_digits(host.substr(colon + 1)) &&
                                           host.size() - colon - 1 <= 5)
    host = host.substr(0, colon);
  if (host.size() > 15) return false;
  if (host == "localhost") return true;
  auto a = ipv4(host);
  return a && private_or_loopback(*a);
}

boost::asio::awaitable<void> run(std::shared_ptr<Inner> engine) {
  // No connection yet: follow the network-settings changes and stay "offline".
  auto changes = engine->net_changes.subscribe();
  while (co_await changes.changed()) {
  }
}

}  // namespace korvexa::signaling
