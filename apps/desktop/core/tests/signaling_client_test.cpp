// The signaling client against the test service on 127.0.0.1: what it
// writes, what it makes of each message, and its timing on the manual clock.

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "base/clock.hpp"
#include "base/log.hpp"
#include "engine/inner.hpp"
#include "protocol/signature.hpp"
#include "rt/time.hpp"
#include "support/engine_fixture.hpp"
#include "support/signal_server.hpp"
#include "support/signaling_engine.hpp"
#include "support/wait.hpp"

namespace korvexa {
namespace {

using namespace std::chrono_literals;
using signal::ConnId;
using test::SignalServer;
using test::TestEngine;
using test::wait_until;

template <class E>
bool status_is(const E& e, std::string_view word) {
  return wait_until([&] { return e->signaling_state() == word; });
}

// A message the client answers: once its "hello" is in, every message
// injected before this one has been handled.
void handled_so_far(SignalServer& server, ConnId conn, const std::string& tag) {
  std::size_t before = server.received_of(conn, "hello").size();
  server.inject(conn, R"({"nonce":")" + tag + R"(","t":"challenge"})");
  ASSERT_TRUE(server.wait_message(conn, "hello", before + 1).has_value());
}

bool logged(const log::Capture& log, const std::string& text) {
  return wait_until([&] { return log.contains(text, spdlog::level::info); });
}

TEST(SignalingClient, HelloIsSortedAndSignedAndWelcomeBringsIceServersPresenceAndOnline) {
  TestEngine beta("Beta");
  SignalServer::Options options;
  options.ice_servers =
      json::parse(R"([{"urls":"stun:127.0.0.1:3478"},{"urls":"turns:x:1"}])").value();
  SignalServer server(std::move(options));
  auto alpha = test::signaling_engine(server.url(), "Alpha", {beta->my_info()});
  TestEngine& a = *alpha;

  ConnId conn = server.wait_opened(1).value();
  ASSERT_TRUE(status_is(a, "online"));  // the service checked the first hello's signature
  EXPECT_EQ(a->ice_list.copy(), (std::vector<IceServer>{{{"stun:127.0.0.1:3478"}, "", ""}}));
  std::optional<json::Value> presence = server.wait_message(conn, "presence");
  ASSERT_TRUE(presence);
  EXPECT_EQ(json::dump(*presence), R"({"ids":[")" + beta.id() + R"("],"t":"presence"})");

  // Answered also after "welcome"; without a nonce the signed text has an
  // empty line in its place.
  for (const char* nonce : {"n-1", ""}) {
    SCOPED_TRACE(nonce);
    std::size_t before = server.received_of(conn, "hello").size();
    server.inject(conn, *nonce != '\0' ? std::string(R"({"nonce":"n-1","t":"challenge"})")
                                       : std::string(R"({"t":"challenge"})"));
    ASSERT_TRUE(server.wait_message(conn, "hello", before + 1));
    std::string text = server.received(conn).back();
    std::string sig = a->identity.sign("korvexa-auth-v1\n" + std::string(nonce) + "\n" + a.id());
    EXPECT_EQ(text, R"({"deviceId":")" + a.id() +
                        R"(","info":{"name":"Alpha","os":"macOS","type":"desktop"},"publicKey":")" +
                        a->identity.public_key() + R"(","sig":")" + sig +
                        R"(","t":"hello","v":1})");
    EXPECT_TRUE(protocol::verify(a->identity.public_key(),
                                 "korvexa-auth-v1\n" + std::string(nonce) + "\n" + a.id(), sig));
  }
}

TEST(SignalingClient, PresenceOfTrustedDevicesOnlyAndSendingOnlyToThemAfterWelcome) {
  TestEngine beta("Beta");
  SignalServer server;
  server.withhold_welcome(true);
  // No scheduler beside the client: it would signal changes of its own.
  auto alpha = test::bare_signaling_engine(server.url(), "Alpha", {beta->my_info()});
  auto& a = *alpha;
  ConnId conn = server.wait_opened(1).value();
  ASSERT_TRUE(server.wait_message(conn, "hello"));
  const json::SortedValue probe{{"t", "pair-probe"}};

  // Connected, not welcomed: nothing can be sent.
  EXPECT_FALSE(a->server_send(probe));
  a->ice_list.lock()->push_back(IceServer{{"stun:old"}, "", ""});
  server.inject(conn, R"({"t":"welcome"})");
  handled_so_far(server, conn, "after-welcome");
  EXPECT_EQ(a->signaling_state(), "online");
  EXPECT_TRUE(a->ice_list.copy().empty());  // a welcome without servers leaves none
  EXPECT_TRUE(a->server_send(probe));
  EXPECT_FALSE(a->server_send(probe, beta.id()));  // not reported online yet

  auto changes = a->changes.subscribe();
  (void)changes.get_and_mark_seen();
  server.inject(conn, R"({"id":")" + beta.id() + R"(","online":true,"t":"peer"})");
  handled_so_far(server, conn, "after-peer");
  EXPECT_TRUE(a->online_peers.copy().contains(beta.id()));
  EXPECT_TRUE(changes.has_changed());
  EXPECT_TRUE(a->server_send(probe, beta.id()));
  EXPECT_FALSE(a->server_send(probe, std::string(32, 'e')));

  // An id nobody trusts changes nothing, not even the change signal.
  (void)changes.get_and_mark_seen();
  const std::string stranger(32, 'f');
  server.inject(conn, R"({"id":")" + stranger + R"(","online":true,"t":"peer"})");
  handled_so_far(server, conn, "after-stranger");
  EXPECT_FALSE(a->online_peers.copy().contains(stranger));
  EXPECT_FALSE(changes.has_changed());

  // Only the JSON value true is online.
  server.inject(conn, R"({"id":")" + beta.id() + R"(","online":"true","t":"peer"})");
  ASSERT_TRUE(wait_until([&] { return !a->online_peers.copy().contains(beta.id()); }));
  EXPECT_FALSE(a->server_send(probe, beta.id()));
}

TEST(SignalingClient, FramesItDoesNotKnowAreIgnoredAndTextThatIsNotJsonEndsTheConnection) {
  SignalServer server;
  server.withhold_welcome(true);
  log::Capture log("korvexa_core::signaling", spdlog::level::info);
  auto alpha = test::signaling_engine(server.url());
  TestEngine& a = *alpha;
  ConnId conn = server.wait_opened(1).value();
  ASSERT_TRUE(server.wait_message(conn, "hello"));

  server.inject(conn, signal::Outgoing{signal::Outgoing::Kind::binary, R"({"t":"welcome"})"});
  for (const char* ignored :
       {R"({"t":"Welcome"})", R"({"t":"WELCOME"})", R"({"t":""})", R"({"welcome":1})",
        R"([{"t":"welcome"}])", R"("welcome")", R"({"t":"pair"})", R"({"t":"pair-"})",
        R"({"t":"signal"})", R"({"t":"signal","payload":{"v":1}})", "{\"t\":\"peer\"}"})
    server.inject(conn, ignored);
  handled_so_far(server, conn, "after-ignored");
  EXPECT_EQ(a->signaling_state(), "connecting");
  EXPECT_EQ(server.closed_count(), 0u);

  server.inject(conn, "welcome");
  EXPECT_TRUE(logged(log, "signaling: syntax error"));
  EXPECT_TRUE(server.wait_closed(1));
}

TEST(SignalingClient, ErrorsEndTheAttemptBeforeWelcomeAndAfterItOnlyReplacedDoes) {
  clock::Manual manual;
  TestEngine beta("Beta");
  SignalServer server;
  server.withhold_welcome(true);
  log::Capture log("korvexa_core::signaling", spdlog::level::info);
  auto alpha = test::bare_signaling_engine(server.url(), "Alpha", {beta->my_info()});
  auto& a = *alpha;

  // Before "welcome": refused at once, with the code as JSON text.
  ConnId first = server.wait_opened(1).value();
  ASSERT_TRUE(server.wait_message(first, "hello"));
  server.inject(first, R"({"code":"replaced","t":"error"})");
  EXPECT_TRUE(logged(log, R"(signaling: refused: "replaced")"));
  ASSERT_TRUE(server.wait_closed(1));
  ASSERT_TRUE(status_is(a, "offline"));
  test::wait_until([] { return false; }, 100ms);  // the wait of 1 s is armed
  manual.advance(1s);
  ConnId second = server.wait_opened(2).value();
  ASSERT_TRUE(server.wait_message(second, "hello"));
  server.inject(second, R"({"t":"error"})");
  EXPECT_TRUE(logged(log, "signaling: refused: null"));
  ASSERT_TRUE(server.wait_closed(2));

  ASSERT_TRUE(status_is(a, "offline"));
  test::wait_until([] { return false; }, 100ms);
  server.withhold_welcome(false);
  manual.advance(2s);
  ConnId third = server.wait_opened(3).value();
  ASSERT_TRUE(status_is(a, "online"));

  // After "welcome" another code is pairing's: the connection stays.
  server.inject(third, R"({"code":"pair-invalid","t":"error"})");
  handled_so_far(server, third, "after-pair-error");
  EXPECT_EQ(a->signaling_state(), "online");

  // "replaced": 30 s in which nothing is handled, then the end.
  log.clear();
  server.inject(third, R"({"code":"replaced","t":"error"})");
  server.inject(third, R"({"id":")" + beta.id() + R"(","online":true,"t":"peer"})");
  test::wait_until([] { return false; }, 200ms);  // the 30 s are counting
  manual.advance(29s);
  test::wait_until([] { return false; }, 50ms);
  EXPECT_FALSE(a->online_peers.copy().contains(beta.id()));
  EXPECT_FALSE(log.contains("signaling: replaced"));
  EXPECT_EQ(a->signaling_state(), "online");
  manual.advance(2s);
  EXPECT_TRUE(logged(log, "signaling: replaced"));
  EXPECT_TRUE(status_is(a, "offline"));
  EXPECT_FALSE(a->online_peers.copy().contains(beta.id()));
}

TEST(SignalingClient, AttemptsWait1To30SecondsDoublingAndAWelcomedOneStartsAgainAt1) {
  clock::Manual manual;
  SignalServer server;
  std::atomic<bool> refuse{true};
  server.on_open([&](ConnId id) {
    if (refuse) server.inject(id, R"({"code":"busy","t":"error"})");
  });
  auto alpha = test::bare_signaling_engine(server.url());
  auto& a = *alpha;

  // Attempt n has ended: the next one must start `wait` later on the manual
  // clock, give or take a quarter of a second.
  auto next_after = [&](std::size_t n, rt::Duration wait) {
    if (!server.wait_closed(n) || !status_is(a, "offline")) return false;
    test::wait_until([] { return false; }, 100ms);  // the client is in its wait now
    manual.advance(wait - 250ms);
    test::wait_until([] { return false; }, 50ms);
    if (server.opened().size() > n || a->signaling_state() != "offline") return false;
    manual.advance(500ms);
    return server.wait_opened(n + 1).has_value();
  };

  ASSERT_TRUE(server.wait_opened(1));
  const std::vector<int> waits = {1, 2, 4, 8, 16, 30, 30};
  for (std::size_t i = 0; i < waits.size(); ++i) {
    if (i + 1 == waits.size()) refuse = false;  // the last one is welcomed
    ASSERT_TRUE(next_after(i + 1, std::chrono::seconds(waits[i]))) << "wait " << waits[i];
  }

  // A welcomed connection that ends: the next wait is 1 s again.
  ASSERT_TRUE(status_is(a, "online"));
  server.drop(server.opened().back());
  EXPECT_TRUE(next_after(waits.size() + 1, 1s));
}

TEST(SignalingClient, TurningInternetTransferOffDropsTheConnectionWithoutALogLine) {
  clock::Manual manual;
  SignalServer server;
  log::Capture log("korvexa_core::signaling", spdlog::level::info);
  auto alpha = test::bare_signaling_engine(server.url());
  auto& a = *alpha;
  ASSERT_TRUE(status_is(a, "online"));

  ASSERT_TRUE(a.engine().update_settings(json::parse(R"({"internetTransfer":false})").value()));
  ASSERT_TRUE(server.wait_closed(1));
  EXPECT_TRUE(status_is(a, "offline"));
  test::wait_until([] { return false; }, 100ms);
  manual.advance(1s);
  EXPECT_TRUE(status_is(a, "off"));
  EXPECT_TRUE(log.lines().empty());
  EXPECT_EQ(server.opened().size(), 1u);
}

TEST(SignalingClient, AnAddressThePolicyRefusesIsNeverConnected) {
  log::Capture log("korvexa_core::signaling", spdlog::level::info);
  // Stored directly: the settings update would refuse it.
  auto alpha = test::signaling_engine("ws://203.0.113.9:9/ws");
  EXPECT_TRUE(logged(log, "signaling: refusing insecure address"));
  EXPECT_TRUE(status_is(*alpha, "offline"));
}

TEST(SignalingClient, ASilentServiceEndsWithNoReplyAndPingOrPongFramesCountAsReplies) {
  clock::Manual manual;
  SignalServer server;
  log::Capture log("korvexa_core::signaling", spdlog::level::info);
  auto alpha = test::bare_signaling_engine(server.url());
  auto& a = *alpha;
  ConnId conn = server.wait_opened(1).value();
  ASSERT_TRUE(status_is(a, "online"));
  server.silence(conn);  // "ping" messages get no "pong" now

  auto at = [&](rt::Duration by, bool ends) {
    manual.advance(by);
    if (ends) return logged(log, "signaling: no reply");
    test::wait_until([] { return false; }, 100ms);
    return !log.contains("signaling: no reply");
  };
  EXPECT_TRUE(at(45s, false));  // t = 45: a tick, a "ping" written
  EXPECT_TRUE(server.wait_message(conn, "ping"));
  EXPECT_TRUE(at(15s, false));  // t = 60
  server.inject(conn, signal::Outgoing{signal::Outgoing::Kind::ping, "x"});
  test::wait_until([] { return false; }, 100ms);
  EXPECT_TRUE(at(75s, false));  // t = 135: 75 s after the ping frame
  EXPECT_TRUE(at(15s, false));  // t = 150
  server.inject(conn, signal::Outgoing{signal::Outgoing::Kind::pong, "y"});
  test::wait_until([] { return false; }, 100ms);
  EXPECT_TRUE(at(30s, false));  // t = 180
  EXPECT_TRUE(at(45s, false));  // t = 225
  EXPECT_TRUE(at(45s, true));   // t = 270: 120 s after the pong frame
  EXPECT_TRUE(server.wait_closed(1));
}

TEST(SignalingClient, TheDailyRefreshWaitsUntilNoPairingIsRunning) {
  clock::Manual manual;
  SignalServer server;
  log::Capture log("korvexa_core::signaling", spdlog::level::info);
  auto alpha = test::bare_signaling_engine(server.url());
  auto& a = *alpha;
  ConnId conn = server.wait_opened(1).value();
  ASSERT_TRUE(status_is(a, "online"));
  *a->pairing.lock() = Pairing(pairing::Role::creator, std::nullopt);

  // One tick at a time, each "ping" answered with a "pong", for a day.
  std::size_t pings = 0;
  auto tick = [&] {
    manual.advance(45s);
    ++pings;
    return server.wait_message(conn, "ping", pings).has_value();
  };
  for (int i = 0; i < 86400 / 45 + 2; ++i)
    ASSERT_TRUE(tick()) << i;
  EXPECT_FALSE(log.contains("signaling: daily refresh"));
  EXPECT_FALSE(log.contains("signaling: no reply"));
  EXPECT_EQ(a->signaling_state(), "online");

  a->pairing.lock()->reset();
  manual.advance(45s);
  EXPECT_TRUE(logged(log, "signaling: daily refresh"));
  EXPECT_TRUE(server.wait_closed(1));
}

}  // namespace
}  // namespace korvexa

namespace korvexa {
namespace {

// A port that takes TCP connections (the kernel completes them) and never
// answers: neither the upgrade nor a TLS handshake ever completes.
class SilentPort {
 public:
  SilentPort() {
    fd_ = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in at{};
    at.sin_family = AF_INET;
    at.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof at;
    if (::bind(fd_, reinterpret_cast<sockaddr*>(&at), len) != 0 || ::listen(fd_, 8) != 0 ||
        ::getsockname(fd_, reinterpret_cast<sockaddr*>(&at), &len) != 0)
      throw std::runtime_error("silent port");
    port_ = ntohs(at.sin_port);
  }
  ~SilentPort() { ::close(fd_); }
  [[nodiscard]] std::uint16_t port() const { return port_; }

 private:
  int fd_ = -1;
  std::uint16_t port_ = 0;
};

TEST(SignalingClient, AConnectionThatNeverCompletesEndsAfter15Seconds) {
  for (const char* scheme : {"ws://", "wss://"}) {
    SCOPED_TRACE(scheme);
    clock::Manual manual;
    SilentPort port;
    log::Capture log("korvexa_core::signaling", spdlog::level::info);
    auto alpha = test::bare_signaling_engine(std::string(scheme) +
                                             "127.0.0.1:" + std::to_string(port.port()) + "/ws");
    ASSERT_TRUE(status_is(*alpha, "connecting"));
    test::wait_until([] { return false; }, 50ms);
    manual.advance(14s);
    test::wait_until([] { return false; }, 50ms);
    EXPECT_FALSE(log.contains("signaling: connect: timed out"));
    manual.advance(2s);
    EXPECT_TRUE(logged(log, "signaling: connect: timed out"));
  }
}

}  // namespace
}  // namespace korvexa
