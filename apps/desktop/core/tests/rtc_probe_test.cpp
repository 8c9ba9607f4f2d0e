// The connection check's candidate gathering on our own WebRTC layer against
// a real TURN server on 127.0.0.1 and a STUN server that answers as from
// behind a NAT, inside a network namespace of the test's own.

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <array>
#include <atomic>
#include <chrono>
#include <cstring>
#include <stdexcept>
#include <thread>

#include "base/clock.hpp"
#include "engine/diagnostics.hpp"
#include "rt/runtime.hpp"
#include "support/engine_fixture.hpp"
#include "support/loopback_netns.hpp"
#include "support/turn_server.hpp"

namespace korvexa {
namespace {

using namespace std::chrono_literals;

[[maybe_unused]] const bool kInNamespace = test::enter_loopback_netns();

std::vector<std::string> loopback() {
  return {"127.0.0.1"};
}

std::uint32_t crc32(const std::uint8_t* p, std::size_t n) {
  std::uint32_t c = 0xFFFFFFFFu;
  for (std::size_t i = 0; i < n; ++i) {
    c ^= p[i];
    for (int k = 0; k < 8; ++k)
      c = (c >> 1) ^ (0xEDB88320u & (0u - (c & 1u)));
  }
  return ~c;
}

void put16(std::uint8_t* p, std::uint16_t v) {
  p[0] = static_cast<std::uint8_t>(v >> 8);
  p[1] = static_cast<std::uint8_t>(v);
}
void put32(std::uint8_t* p, std::uint32_t v) {
  put16(p, static_cast<std::uint16_t>(v >> 16));
  put16(p + 2, static_cast<std::uint16_t>(v));
}

// A STUN server on 127.0.0.1 as seen through a NAT: every binding request is
// answered with the mapped address 127.0.0.2 and the sender's port. Inside
// the namespace the real server's mapped address is the host address
// itself, which ICE drops as redundant, so no server-reflexive candidate
// could show without a NAT.
class NattedStun {
 public:
  NattedStun() {
    fd_ = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof a;
    if (fd_ < 0 || ::bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 ||
        ::getsockname(fd_, reinterpret_cast<sockaddr*>(&a), &len) != 0)
      throw std::runtime_error("stun socket");
    port_ = ntohs(a.sin_port);
    thread_ = std::thread([this] { serve(); });
  }
  ~NattedStun() {
    stop_ = true;
    thread_.join();
    ::close(fd_);
  }
  [[nodiscard]] std::string url() const { return "stun:127.0.0.1:" + std::to_string(port_); }
  [[nodiscard]] int answered() const { return answered_.load(); }

 private:
  void serve() {
    while (!stop_) {
      pollfd p{fd_, POLLIN, 0};
      if (::poll(&p, 1, 20) <= 0) continue;
      std::array<std::uint8_t, 1500> in{};
      sockaddr_in from{};
      socklen_t len = sizeof from;
      const ::ssize_t n =
          ::recvfrom(fd_, in.data(), in.size(), 0, reinterpret_cast<sockaddr*>(&from), &len);
      if (n < 20 || in[0] != 0x00 || in[1] != 0x01) continue;  // binding requests only
      std::array<std::uint8_t, 40> out{};
      put16(&out[0], 0x0101);  // binding success
      put16(&out[2], 20);
      std::memcpy(&out[4], &in[4], 16);  // magic cookie and transaction id
      put16(&out[20], 0x0020);           // XOR-MAPPED-ADDRESS
      put16(&out[22], 8);
      out[25] = 0x01;  // IPv4
      put16(&out[26], static_cast<std::uint16_t>(ntohs(from.sin_port) ^ 0x2112));
      put32(&out[28], 0x7F000002u ^ 0x2112A442u);
      put16(&out[32], 0x8028);  // FINGERPRINT
      put16(&out[34], 4);
      put32(&out[36], crc32(out.data(), 32) ^ 0x5354554Eu);
      ::sendto(fd_, out.data(), out.size(), 0, reinterpret_cast<sockaddr*>(&from), len);
      ++answered_;
    }
  }

  int fd_ = -1;
  std::uint16_t port_ = 0;
  std::atomic<bool> stop_{false};
  std::atomic<int> answered_{0};
  std::thread thread_;
};

TEST(RtcProbe, TheCheckSeesAServerReflexiveAndARelayCandidate) {
  test::TurnServer turn;
  NattedStun stun;
  test::BareEngine e;
  *e->ice_probe.lock() = [](std::vector<IceServer> servers) {
    return rtc_probe(std::move(servers), loopback(), kProbeLimit);
  };
  e->set_signaling("online");
  e->set_lan("off");
  auto check = [&](std::vector<IceServer> servers) {
    *e->ice_list.lock() = std::move(servers);
    const MonoClock::time_point start = MonoClock::now();
    std::vector<DiagnosticRow> rows = rt::block_on(e.engine().diagnostics());
    // Gathering ended on its own, well before the limit.
    EXPECT_LT(MonoClock::now() - start, 5s);
    EXPECT_EQ(rows.size(), 4u);
    return rows;
  };

  std::vector<DiagnosticRow> rows = check({{{stun.url()}, "", ""}});
  ASSERT_EQ(rows.size(), 4u);
  EXPECT_EQ(rows[0], (DiagnosticRow{"signaling", true, e->settings().signaling_url}));
  EXPECT_EQ(rows[1], (DiagnosticRow{"lan", std::nullopt, "0"}));
  EXPECT_EQ(rows[2], (DiagnosticRow{"stun", true, ""}));
  EXPECT_EQ(rows[3], (DiagnosticRow{"turn", std::nullopt, ""}));
  EXPECT_GT(stun.answered(), 0);

  rows = check({{{turn.url()}, turn.username(), turn.password()}});
  ASSERT_EQ(rows.size(), 4u);
  EXPECT_EQ(rows[2], (DiagnosticRow{"stun", std::nullopt, ""}));
  EXPECT_EQ(rows[3], (DiagnosticRow{"turn", true, ""}));
}

TEST(RtcProbe, ARefusedAllocationOrAServerThatIsNotThereGivesFalse) {
  test::TurnServer turn;
  const MonoClock::time_point start = MonoClock::now();
  std::vector<IceServer> servers = {{{turn.url()}, turn.username(), "not-" + turn.password()},
                                    {{"stun:127.0.0.1:9"}, "", ""}};
  ProbeFlags flags = rt::block_on(rtc_probe(std::move(servers), loopback(), 3s));
  EXPECT_FALSE(flags.relay);
  EXPECT_FALSE(flags.srflx);
  EXPECT_LT(MonoClock::now() - start, 4s);

  // A server list the layer refuses stops the check at once.
  servers = {{{"turn:127.0.0.1:3478"}, "user", ""}};
  flags = rt::block_on(rtc_probe(std::move(servers), loopback(), 3s));
  EXPECT_FALSE(flags.relay);
}

}  // namespace
}  // namespace korvexa
