#pragma once
// A WebSocket client for "ws://" and "wss://" addresses: the name looked up
// off the runtime's threads, TCP, TLS verified against the system's trust
// store (or SSL_CERT_FILE) and the host name, and the upgrade.
//
//   Result<std::unique_ptr<net::WsClient>> ws = co_await net::ws_connect(url);
//   co_await (*ws)->write_text(R"({"t":"ping"})");
//   Result<net::WsMessage> m = co_await (*ws)->read();
//
// Messages are read ahead, one at a time, by a task on the caller's executor,
// so read() may lose a race (first_of) without losing a message. Reads,
// writes and drop() belong to the task that connected.

#include <cstddef>
#include <memory>
#include <string>
#include <string_view>

#include <boost/asio/awaitable.hpp>

#include "base/clock.hpp"
#include "base/result.hpp"

namespace korvexa::net {

struct WsMessage {
  bool text = true;
  std::string data;
};

struct WsOptions {
  // Larger messages end the connection. Well above what the signaling
  // protocol sends (a 64 KiB signal inside its message).
  std::size_t max_message = 1 << 20;
};

class WsClient {
 public:
  virtual ~WsClient() = default;
  // The next text or binary message; "closed" once the peer ended the
  // stream, else the read error.
  [[nodiscard]] virtual boost::asio::awaitable<Result<WsMessage>> read() = 0;
  // One text message; one write at a time.
  [[nodiscard]] virtual boost::asio::awaitable<Result<>> write_text(std::string text) = 0;
  // When the connection last yielded anything: a message, or a ping, pong or
  // close frame. Set at the connection.
  [[nodiscard]] virtual MonoClock::time_point last_frame() const = 0;
};

// An address split into its parts.
struct WsUrl {
  bool secure = false;
  std::string host;    // without brackets for an IPv6 literal
  std::string port;    // "80" or "443" when the address names none
  std::string target;  // "/" when the address has no path
};

// Refuses anything but ws:// and wss:// with a host, an optional port and an
// optional path; user information is refused.
[[nodiscard]] Result<WsUrl> parse_ws_url(std::string_view url);

// Connects; the client drops the connection, without a closing handshake,
// when it is destroyed. Errors name the step: "resolve: ...", "connect: ...",
// "tls: ...", "upgrade: ...".
[[nodiscard]] boost::asio::awaitable<Result<std::unique_ptr<WsClient>>> ws_connect(
    std::string url, WsOptions options = {});

}  // namespace korvexa::net
