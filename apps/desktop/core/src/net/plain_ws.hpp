#pragma once
// Plain WebSocket connections over TCP (RFC 6455, no TLS): the server
// handshake on an accepted connection and a client dial, both giving the same
// connection type. Beast stays inside plain_ws.cpp.
//
// A connection is used from one task (and the tasks it starts on its own
// strand): at most one read and one write or ping at a time. No operation
// after the handshake has a time limit of its own; the handshakes take one
// on the system's clock. Errors are returned, never thrown.

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include <boost/asio/ip/tcp.hpp>

#include "base/result.hpp"
#include "rt/runtime.hpp"
#include "rt/time.hpp"

namespace korvexa::net {

struct WsLimits {
  std::size_t message = 131072;       // largest message (and so frame) read
  std::size_t read_buffer = 131072;   // tuning
  std::size_t write_buffer = 131072;  // largest frame written
  // When not zero: the connection ends (the transport's error) once what it
  // sent stayed unacknowledged by the peer this long (TCP_USER_TIMEOUT): data,
  // or on an idle connection the keep-alive probes it sends after a third of
  // it. A path that is gone is noticed without waiting for silence.
  std::chrono::milliseconds unacknowledged{0};
};

struct WsMessage {
  enum class Kind : std::uint8_t { text, binary, close };
  Kind kind = Kind::text;
  std::string data;
};

class PlainWebSocket {
 public:
  PlainWebSocket(PlainWebSocket&&) noexcept;
  PlainWebSocket& operator=(PlainWebSocket&&) noexcept;
  ~PlainWebSocket();

  // The server handshake on an accepted connection; any request path is
  // taken. The socket is moved onto the calling task's executor. Not done
  // within `within`: the connection is closed and the error is "timed out".
  [[nodiscard]] static rt::awaitable<Result<PlainWebSocket>> accept(
      boost::asio::ip::tcp::socket socket, WsLimits limits, rt::Duration within);
  // Connects to the address and runs the client handshake for
  // "ws://address:port/", without subprotocol or extra headers, both within
  // `within` (else "timed out").
  [[nodiscard]] static rt::awaitable<Result<PlainWebSocket>> dial(boost::asio::ip::tcp::endpoint to,
                                                                  WsLimits limits,
                                                                  rt::Duration within);

  // The next data message, or the close message; pings and pongs are
  // answered (pings) and reported to the control hook on the way. Errors:
  // "closed", "too big", or the transport's message.
  [[nodiscard]] rt::awaitable<Result<WsMessage>> read();
  [[nodiscard]] rt::awaitable<Result<>> write_text(std::string_view text);
  [[nodiscard]] rt::awaitable<Result<>> write_binary(std::string_view bytes);
  [[nodiscard]] rt::awaitable<Result<>> ping();
  // Called (inside read) for every ping, pong and close frame received.
  void on_control(std::function<void()> hook);
  // Closes the TCP connection at once, without a close message; pending
  // operations end with an error.
  void close() noexcept;

  struct Impl;

 private:
  explicit PlainWebSocket(std::shared_ptr<Impl> impl);
  std::shared_ptr<Impl> impl_;
};

}  // namespace korvexa::net
