#pragma once
// A WebSocket client written by hand over a blocking TCP socket to
// 127.0.0.1, for tests that must send what a well-behaved library never
// would (unmasked frames, oversized messages) and see each frame the server
// sends, pings included, without answering any by itself.

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>

namespace korvexa::test {

class RawWebSocket {
 public:
  struct Frame {
    std::uint8_t opcode = 0;  // 1 text, 2 binary, 8 close, 9 ping, 10 pong
    std::string payload;
  };

  // Connects over TCP only; throws when the connection fails.
  explicit RawWebSocket(std::uint16_t port);
  ~RawWebSocket();
  RawWebSocket(const RawWebSocket&) = delete;
  RawWebSocket& operator=(const RawWebSocket&) = delete;

  // Sends the upgrade request; true on a 101 answer within the limit.
  bool handshake(std::chrono::milliseconds limit = std::chrono::seconds(5));
  // One frame, masked as a client must unless `masked` is false.
  void send(std::uint8_t opcode, const std::string& payload, bool masked = true);
  void text(const std::string& payload) { send(1, payload); }
  // The next frame within the limit of real time; nullopt when none came or
  // the connection closed (see closed()).
  std::optional<Frame> next(std::chrono::milliseconds limit = std::chrono::seconds(5));
  // True once the server closed the connection (seen within the limit).
  bool closed(std::chrono::milliseconds limit = std::chrono::seconds(5));

 private:
  bool fill(std::size_t want, std::chrono::milliseconds limit);
  int fd_ = -1;
  bool eof_ = false;
  std::string in_;
};

}  // namespace korvexa::test
