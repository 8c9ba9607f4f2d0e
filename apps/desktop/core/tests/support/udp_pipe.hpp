#pragma once
// A UDP pipe between two peers on 127.0.0.1 that a test can cut: each peer
// is told the other's candidate with the port replaced by one of the pipe's,
// and the pipe forwards datagrams while it is open. Cutting it makes a peer
// vanish without a word, as a crashed process or a dead network would.

#include <atomic>
#include <cstdint>
#include <optional>
#include <string>
#include <thread>

#include "rtc/peer_connection.hpp"

namespace korvexa::test {

class UdpPipe {
 public:
  UdpPipe();
  ~UdpPipe();
  UdpPipe(const UdpPipe&) = delete;
  UdpPipe& operator=(const UdpPipe&) = delete;

  // Candidate filters: a's candidates on their way to b, and b's to a.
  std::optional<rtc::IceCandidateInit> a_to_b(rtc::IceCandidateInit c);
  std::optional<rtc::IceCandidateInit> b_to_a(rtc::IceCandidateInit c);

  void set_open(bool open) { open_.store(open); }

 private:
  std::optional<rtc::IceCandidateInit> rewrite(rtc::IceCandidateInit c, std::atomic<int>& real_port,
                                               int pipe_port);
  void run();

  int fd_a_ = -1, fd_b_ = -1;  // a sends to fd_a_, b to fd_b_
  int port_a_ = 0, port_b_ = 0;
  std::atomic<int> real_a_{0}, real_b_{0};
  std::atomic<bool> open_{true};
  std::atomic<bool> stop_{false};
  std::thread thread_;
};

}  // namespace korvexa::test
