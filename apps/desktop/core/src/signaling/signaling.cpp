#include "signaling/signaling.hpp"

#include <array>
#include <charconv>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/log.hpp"
#include "rtc/peer_connection.hpp"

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

// URI schemes and the transport parameter are case-insensitive (RFC 7064,
// RFC 7065), so "TURNS:" is as much TURN over TLS as "turns:".
std::string lower(std::string_view s) {
  std::string out(s);
  for (char& c : out)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  return out;
}

bool speaks_tls_or_tcp(std::string_view url) {
  std::string l = lower(url);
  return l.starts_with("turns:") || l.find("transport=tcp") != std::string::npos;
}

std::string text_or_empty(const json::Value& element, std::string_view key) {
  const json::Value* v = json::member(element, key);
  return v != nullptr && v->is_string() ? v->get<std::string>() : std::string();
}

}  // namespace

std::vector<IceServer> ice_servers(const json::Value& value) {
  std::vector<IceServer> out;
  if (!value.is_array()) return out;
  std::size_t unusable = 0;
  for (const json::Value& element : value) {
    std::vector<std::string> urls;
    if (const json::Value* u = json::member(element, "urls")) {
      if (u->is_string()) {
        urls.push_back(u->get<std::string>());
      } else if (u->is_array()) {
        for (const json::Value& one : *u)
          if (one.is_string()) urls.push_back(one.get<std::string>());
      }
    }
    std::erase_if(urls, [](const std::string& url) { return speaks_tls_or_tcp(url); });
    if (urls.empty()) continue;
    IceServer server{std::move(urls), text_or_empty(element, "username"),
                     text_or_empty(element, "credential")};
    // One server the WebRTC layer cannot use would make every peer
    // connection fail, so it is left out here.
    if (!rtc::check_ice_server(rtc::IceServer{server.urls, server.username, server.credential})) {
      ++unusable;
      continue;
    }
    out.push_back(std::move(server));
  }
  // Neither the URLs nor the credentials are named: TURN credentials are
  // secrets, and a URL may carry them.
  if (unusable > 0)
    log::target("korvexa_core::signaling")
        .warn("ice servers: {} of the service's entries cannot be used and are left out", unusable);
  return out;
}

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

}  // namespace korvexa::signaling
