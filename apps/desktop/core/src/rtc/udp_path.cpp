#include "rtc/udp_path.hpp"

#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/udp.h>
#include <sys/socket.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <cstring>

#include "base/log.hpp"

#ifndef UDP_SEGMENT
#define UDP_SEGMENT 103
#endif
#ifndef UDP_GRO
#define UDP_GRO 104
#endif

namespace korvexa::rtc {
namespace {

spdlog::logger& logger() {
  return log::target("korvexa_core::rtc::udp");
}

// Messages handed to one sendmmsg call.
constexpr std::size_t kMessagesPerCall = 32;

struct Control {
  alignas(cmsghdr) std::uint8_t bytes[CMSG_SPACE(sizeof(std::uint16_t))];
};

}  // namespace

std::unique_ptr<UdpPath> UdpPath::open(int fd, const sockaddr_storage& remote, socklen_t remote_len,
                                       bool gro) {
  // A kernel without UDP_SEGMENT refuses the option: no path, libnice sends.
  int segment = 0;
  socklen_t len = sizeof segment;
  if (getsockopt(fd, SOL_UDP, UDP_SEGMENT, &segment, &len) != 0) {
    logger().info("udp: no segmentation offload on this socket: {}", std::strerror(errno));
    return nullptr;
  }
  // Our own descriptor: libnice may close its own while a send is under way.
  int own = ::fcntl(fd, F_DUPFD_CLOEXEC, 0);
  if (own < 0) return nullptr;
  bool coalesce = false;
  if (gro) {
    const int on = 1;
    coalesce = setsockopt(own, SOL_UDP, UDP_GRO, &on, sizeof on) == 0;
  }
  return std::unique_ptr<UdpPath>(new UdpPath(own, remote, remote_len, coalesce));
}

UdpPath::UdpPath(int fd, const sockaddr_storage& remote, socklen_t remote_len, bool gro)
    : fd_(fd), remote_(remote), remote_len_(remote_len), gro_(gro) {}

// Coalescing stays on: the socket's reader takes several records to a read
// from now on, and a later path on the same socket wants it too.
UdpPath::~UdpPath() {
  ::close(fd_);
}

void UdpPath::stop_gro() {
  if (!gro_.exchange(false)) return;
  const int off = 0;
  setsockopt(fd_, SOL_UDP, UDP_GRO, &off, sizeof off);
}

UdpPath::Sent UdpPath::send(std::span<const std::uint8_t> bytes,
                            std::span<const std::uint16_t> sizes) {
  std::array<mmsghdr, kMessagesPerCall> msgs;
  std::array<iovec, kMessagesPerCall> iovs;
  std::array<Control, kMessagesPerCall> controls;
  Sent result = Sent::all;
  std::size_t at = 0;  // byte offset of datagram i
  std::size_t i = 0;
  while (i < sizes.size()) {
    // One message per run of equal-sized datagrams; the run may end with a
    // single shorter one (the kernel's rule for a GSO send).
    std::size_t m = 0;
    while (m < kMessagesPerCall && i < sizes.size()) {
      const std::size_t segment = sizes[i];
      std::size_t count = 0, total = 0;
      while (i + count < sizes.size() && count < kMaxGsoSegments &&
             total + sizes[i + count] <= kMaxGsoBytes) {
        const std::size_t s = sizes[i + count];
        if (s > segment) break;
        total += s;
        ++count;
        if (s < segment) break;
      }
      if (count == 0) count = 1, total = sizes[i];  // one datagram larger than a run
      mmsghdr& h = msgs[m];
      std::memset(&h, 0, sizeof h);
      iovs[m].iov_base = const_cast<std::uint8_t*>(bytes.data() + at);
      iovs[m].iov_len = total;
      h.msg_hdr.msg_name = &remote_;
      h.msg_hdr.msg_namelen = remote_len_;
      h.msg_hdr.msg_iov = &iovs[m];
      h.msg_hdr.msg_iovlen = 1;
      if (count > 1) {
        h.msg_hdr.msg_control = controls[m].bytes;
        h.msg_hdr.msg_controllen = sizeof controls[m].bytes;
        cmsghdr* c = CMSG_FIRSTHDR(&h.msg_hdr);
        c->cmsg_level = SOL_UDP;
        c->cmsg_type = UDP_SEGMENT;
        c->cmsg_len = CMSG_LEN(sizeof(std::uint16_t));
        const auto seg = static_cast<std::uint16_t>(segment);
        std::memcpy(CMSG_DATA(c), &seg, sizeof seg);
      }
      at += total;
      i += count;
      ++m;
    }
    std::size_t done = 0;
    while (done < m) {
      calls_.fetch_add(1, std::memory_order_relaxed);
      int n = ::sendmmsg(fd_, msgs.data() + done, static_cast<unsigned>(m - done), 0);
      if (n > 0) {
        done += static_cast<std::size_t>(n);
        continue;
      }
      if (errno == EINTR) continue;
      if (errno == EIO || errno == EINVAL || errno == EOPNOTSUPP || errno == ENOPROTOOPT) {
        // The device on the route cannot segment (or checksum) for us.
        logger().info("udp: segmentation offload refused: {}", std::strerror(errno));
        return Sent::unsupported;
      }
      // A full buffer or an error the peer's ICMP left: that message is lost,
      // as a datagram may be; SCTP resends what it needs.
      result = Sent::dropped;
      ++done;
    }
  }
  return result;
}

}  // namespace korvexa::rtc
