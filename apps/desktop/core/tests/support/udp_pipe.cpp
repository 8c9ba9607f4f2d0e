/*
 * Relays datagrams between two loopback peers through two sockets, one facing each peer. The
 * candidate filters do double duty: they hand out a pipe port in place of the real one and record
 * the real port, which the relay thread reads as its destination. Ports and flags pass between
 * threads as atomics.
 */
#include "support/udp_pipe.hpp"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <sstream>
#include <stdexcept>
#include <vector>

namespace korvexa::test {
namespace {

// Binds to port 0, so the kernel picks a free port, and reads the choice back with getsockname.
int bound_socket(int* port) {
  int fd = ::socket(AF_INET, SOCK_DGRAM, 0);
  if (fd < 0) throw std::runtime_error("udp pipe: socket");
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof a;
  if (::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 ||
      ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len) != 0)
    throw std::runtime_error("udp pipe: bind");
  *port = ntohs(a.sin_port);
  return fd;
}

}  // namespace

UdpPipe::UdpPipe() {
  fd_a_ = bound_socket(&port_a_);
  fd_b_ = bound_socket(&port_b_);
  // Started last, because the thread uses both descriptors as soon as it runs.
  thread_ = std::thread([this] { run(); });
}

UdpPipe::~UdpPipe() {
  // The thread must have ended before the sockets close, or it could poll a closed descriptor.
  stop_.store(true);
  thread_.join();
  ::close(fd_a_);
  ::close(fd_b_);
}

std::optional<rtc::IceCandidateInit> UdpPipe::a_to_b(rtc::IceCandidateInit c) {
  return rewrite(std::move(c), real_a_, port_b_);
}

std::optional<rtc::IceCandidateInit> UdpPipe::b_to_a(rtc::IceCandidateInit c) {
  return rewrite(std::move(c), real_b_, port_a_);
}

// "candidate:<foundation> <component> <transport> <priority> <address> <port> typ ..."
std::optional<rtc::IceCandidateInit> UdpPipe::rewrite(rtc::IceCandidateInit c,
                                                      std::atomic<int>& real_port, int pipe_port) {
  // An empty candidate carries no address to replace and passes unchanged.
  if (c.candidate.empty()) return c;
  std::istringstream in(c.candidate);
  std::vector<std::string> f;
  for (std::string w; in >> w;)
    f.push_back(w);
  // Candidates that are too short or have another address are dropped, so the peers cannot find a
  // path around the pipe.
  if (f.size() < 8 || f[4] != "127.0.0.1") return std::nullopt;
  // With real port 40000 and pipe port 50000, 40000 is stored and the peer is told 50000.
  real_port.store(std::stoi(f[5]));
  f[5] = std::to_string(pipe_port);
  std::string out;
  for (const auto& w : f)
    out += (out.empty() ? "" : " ") + w;
  c.candidate = out;
  return c;
}

void UdpPipe::run() {
  std::vector<char> buf(65536);
  pollfd fds[2] = {{fd_a_, POLLIN, 0}, {fd_b_, POLLIN, 0}};
  while (!stop_.load()) {
    // The 20 ms limit lets the loop notice the stop flag when no traffic comes.
    if (::poll(fds, 2, 20) <= 0) continue;
    for (int i = 0; i < 2; ++i) {
      if (!(fds[i].revents & POLLIN)) continue;
      ssize_t n = ::recv(fds[i].fd, buf.data(), buf.size(), 0);
      // The datagram is read before the check, so traffic sent during a cut is lost and does not
      // arrive in a burst on reopening.
      if (n < 0 || !open_.load()) continue;
      // From a (on fd_a_) out through fd_b_ to b, so b sees the pipe port
      // it was given as a's candidate; and the other way round.
      int to = i == 0 ? real_b_.load() : real_a_.load();
      // The receiver's real port is unknown until one of its candidates has been through the
      // filter.
      if (to == 0) continue;
      sockaddr_in dst{};
      dst.sin_family = AF_INET;
      dst.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
      dst.sin_port = htons(static_cast<std::uint16_t>(to));
      ::sendto(i == 0 ? fd_b_ : fd_a_, buf.data(), static_cast<std::size_t>(n), 0,
               reinterpret_cast<sockaddr*>(&dst), sizeof dst);
    }
  }
}

}  // namespace korvexa::test
