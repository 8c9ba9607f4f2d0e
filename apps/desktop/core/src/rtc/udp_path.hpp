#pragma once
// The kernel's side of the selected candidate pair of a direct (host or
// server-reflexive) connection: datagrams to the peer leave in batches,
// each run of equal-sized ones as one GSO send (UDP_SEGMENT, Linux 4.18),
// many runs in one sendmmsg; the socket's receive side coalesces the peer's
// GSO bursts (UDP_GRO, Linux 5.0). The socket stays libnice's: it keeps
// reading it (connectivity checks, consent) and hands us what is not STUN.

#include <sys/socket.h>

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <span>

namespace korvexa::rtc {

class UdpPath {
 public:
  enum class Sent { all, unsupported, dropped };

  // A path over a duplicate of `fd` to `remote`, or nothing when the kernel
  // lacks GSO on this socket. `gro` asks the socket to coalesce received
  // bursts; the peer's datagrams then arrive several to one read.
  [[nodiscard]] static std::unique_ptr<UdpPath> open(int fd, const sockaddr_storage& remote,
                                                     socklen_t remote_len, bool gro);
  ~UdpPath();
  UdpPath(const UdpPath&) = delete;
  UdpPath& operator=(const UdpPath&) = delete;

  // Datagrams laid end to end in `bytes`, their sizes in `sizes`; any
  // thread. unsupported: the kernel refused GSO, nothing was sent and the
  // caller sends them another way from now on. dropped: a full socket
  // buffer or an unreachable peer lost some, as a datagram may be lost.
  [[nodiscard]] Sent send(std::span<const std::uint8_t> bytes,
                          std::span<const std::uint16_t> sizes);

  [[nodiscard]] bool gro() const { return gro_.load(); }
  // The socket's reader gets one datagram per read again.
  void stop_gro();
  // Kernel calls made by send() so far.
  [[nodiscard]] std::uint64_t calls() const { return calls_.load(std::memory_order_relaxed); }

 private:
  UdpPath(int fd, const sockaddr_storage& remote, socklen_t remote_len, bool gro);

  const int fd_;
  sockaddr_storage remote_;
  socklen_t remote_len_;
  std::atomic<bool> gro_;
  std::atomic<std::uint64_t> calls_{0};
};

// Largest UDP payload one GSO send may carry, and its segment count limit.
inline constexpr std::size_t kMaxGsoBytes = 65000;
inline constexpr std::size_t kMaxGsoSegments = 48;

}  // namespace korvexa::rtc
