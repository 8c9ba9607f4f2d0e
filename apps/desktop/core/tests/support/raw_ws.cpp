/*
 * A blocking WebSocket client on loopback that builds and parses frames by hand, so a test chooses
 * opcode and masking itself. handshake() comes first; after it send() writes frames, while next()
 * and closed() take input. All reading goes through fill(), which gathers bytes in in_ and notes
 * the end of the connection in eof_; the readers then cut what they need from the front of in_.
 */
#include "support/raw_ws.hpp"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstring>
#include <stdexcept>

namespace korvexa::test {

using Clock = std::chrono::steady_clock;

RawWebSocket::RawWebSocket(std::uint16_t port) {
  fd_ = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in to{};
  to.sin_family = AF_INET;
  to.sin_port = htons(port);
  to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (fd_ < 0 || ::connect(fd_, reinterpret_cast<sockaddr*>(&to), sizeof to) != 0)
    throw std::runtime_error(std::string("raw connect: ") + std::strerror(errno));
}

RawWebSocket::~RawWebSocket() {
  if (fd_ >= 0) ::close(fd_);
}

// Waits until in_ holds `want` bytes in total, not that many more. Bytes already buffered count
// even after the connection ended, so frames that came before a close can still be read.
bool RawWebSocket::fill(std::size_t want, std::chrono::milliseconds limit) {
  const auto end = Clock::now() + limit;
  while (in_.size() < want && !eof_) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(end - Clock::now());
    if (left.count() <= 0) return false;
    pollfd p{fd_, POLLIN, 0};
    // A timeout or an interrupted poll goes round again, where the clock decides.
    if (::poll(&p, 1, static_cast<int>(left.count())) <= 0) continue;
    char buf[65536];
    ssize_t n = ::recv(fd_, buf, sizeof buf, 0);
    // An orderly close and a receive error both count as the end.
    if (n <= 0) {
      eof_ = true;
      break;
    }
    in_.append(buf, static_cast<std::size_t>(n));
  }
  return in_.size() >= want;
}

bool RawWebSocket::handshake(std::chrono::milliseconds limit) {
  const std::string request =
      "GET / HTTP/1.1\r\nHost: 127.0.0.1\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n"
      "Sec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\nSec-WebSocket-Version: 13\r\n\r\n";
  if (::send(fd_, request.data(), request.size(), MSG_NOSIGNAL) !=
      static_cast<ssize_t>(request.size()))
    return false;
  const auto end = Clock::now() + limit;
  std::size_t at;
  while ((at = in_.find("\r\n\r\n")) == std::string::npos) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(end - Clock::now());
    // Asking for one byte more than is buffered returns on any progress, since the length of the
    // head is not known beforehand.
    if (left.count() <= 0 || eof_ || !fill(in_.size() + 1, left)) return false;
  }
  const bool upgraded = in_.starts_with("HTTP/1.1 101");
  // Frames that came right behind the head stay buffered for next().
  in_.erase(0, at + 4);
  return upgraded;
}

void RawWebSocket::send(std::uint8_t opcode, const std::string& payload, bool masked) {
  std::string f;
  // The final bit is set on each frame, whatever the opcode.
  f.push_back(static_cast<char>(0x80 | opcode));
  const std::uint8_t mask_bit = masked ? 0x80 : 0;
  const std::size_t n = payload.size();
  // A masked payload of 300 bytes gets 0xFE, 0x01, 0x2C: the mask bit plus 126, then the length in
  // big-endian order.
  if (n < 126) {
    f.push_back(static_cast<char>(mask_bit | n));
  } else if (n <= 0xFFFF) {
    f.push_back(static_cast<char>(mask_bit | 126));
    f.push_back(static_cast<char>(n >> 8));
    f.push_back(static_cast<char>(n));
  } else {
    f.push_back(static_cast<char>(mask_bit | 127));
    for (int i = 7; i >= 0; --i)
      f.push_back(static_cast<char>((static_cast<std::uint64_t>(n) >> (8 * i)) & 0xFF));
  }
  const unsigned char key[4] = {0x12, 0x34, 0x56, 0x78};
  if (masked) f.append(reinterpret_cast<const char*>(key), 4);
  for (std::size_t i = 0; i < n; ++i)
    f.push_back(masked ? static_cast<char>(payload[i] ^ key[i % 4]) : payload[i]);
  std::size_t sent = 0;
  while (sent < f.size()) {
    ssize_t k = ::send(fd_, f.data() + sent, f.size() - sent, MSG_NOSIGNAL);
    if (k <= 0) return;  // the server closed; the test sees it in next()/closed()
    sent += static_cast<std::size_t>(k);
  }
}

// Nothing is removed from in_ until the whole frame is there, so after a timeout a later call
// starts again at the same frame.
std::optional<RawWebSocket::Frame> RawWebSocket::next(std::chrono::milliseconds limit) {
  if (!fill(2, limit)) return std::nullopt;
  const auto b0 = static_cast<std::uint8_t>(in_[0]);
  const auto b1 = static_cast<std::uint8_t>(in_[1]);
  std::size_t header = 2;
  std::uint64_t n = b1 & 0x7F;
  if (n == 126) {
    if (!fill(4, limit)) return std::nullopt;
    n = (static_cast<std::uint8_t>(in_[2]) << 8) | static_cast<std::uint8_t>(in_[3]);
    header = 4;
  } else if (n == 127) {
    if (!fill(10, limit)) return std::nullopt;
    n = 0;
    for (int i = 0; i < 8; ++i)
      n = (n << 8) | static_cast<std::uint8_t>(in_[2 + i]);
    header = 10;
  }
  if (!fill(header + n, limit)) return std::nullopt;
  // The low four bits are the opcode. The final bit is dropped and fragments are not joined: each
  // comes back as a frame of its own.
  Frame f{static_cast<std::uint8_t>(b0 & 0x0F), in_.substr(header, n)};
  in_.erase(0, header + n);
  return f;
}

bool RawWebSocket::closed(std::chrono::milliseconds limit) {
  const auto end = Clock::now() + limit;
  while (!eof_) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(end - Clock::now());
    if (left.count() <= 0) return false;
    // Unread input is thrown away while waiting for the end, so frames that matter must be taken
    // with next() before.
    in_.clear();
    fill(1, left);
  }
  return true;
}

}  // namespace korvexa::test
