// The LAN leg of signal routing: an open link, a dial to the peer's nearby
// addresses under the one dial lock, and the fall back to the signaling
// service; then two engines that find each other through discovery and run
// a transfer whose session was signalled over a LAN link.

#include <atomic>
#include <chrono>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "base/clock.hpp"
#include "engine/guarded.hpp"
#include "engine/inner.hpp"
#include "lan/lan.hpp"
#include "protocol/envelope.hpp"
#include "rt/runtime.hpp"
#include "session/connector.hpp"
#include "support/engine_fixture.hpp"
#include "support/engine_peers.hpp"
#include "support/fake_lan.hpp"
#include "support/session_fixture.hpp"
#include "support/temp_dir.hpp"
#include "support/wait.hpp"
#include "transfer/sender.hpp"

namespace korvexa {
namespace {

namespace asio = boost::asio;
using asio::ip::tcp;
using namespace std::chrono_literals;
using test::TestEngine;

// A listener on 127.0.0.1 that answers WebSocket handshakes and keeps the
// texts it receives, or (silent) takes connections and says nothing.
class LinkServer {
 public:
  // The socket already listens when the constructor returns, so a dial that comes before the
  // accept loop runs waits in the backlog instead of being refused. Port 0 lets the system pick a
  // free port, which address() reads back.
  explicit LinkServer(bool silent = false)
      : silent_(silent), acceptor_(std::make_shared<tcp::acceptor>(rt::runtime().executor())) {
    acceptor_->open(tcp::v4());
    acceptor_->bind(tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0));
    acceptor_->listen();
    asio::co_spawn(rt::runtime().make_strand(), accept_loop(acceptor_, state_, silent_),
                   asio::detached);
  }
  ~LinkServer() {
    // The handler holds its own reference, so the acceptor lives until the close has run. Closing
    // makes the pending accept complete with an error, which ends accept_loop.
    asio::post(acceptor_->get_executor(), [a = acceptor_] {
      boost::system::error_code ec;
      a->close(ec);
    });
  }
  [[nodiscard]] std::string address() const {
    return "127.0.0.1:" + std::to_string(acceptor_->local_endpoint().port());
  }
  [[nodiscard]] int connections() const { return state_->connections.load(); }
  [[nodiscard]] int handshakes() const { return state_->handshakes.load(); }
  [[nodiscard]] std::vector<std::string> texts() { return state_->texts.copy(); }

 private:
  // Shared with the coroutines, which may still run after the LinkServer is destroyed. connections
  // counts accepted sockets and handshakes the completed WebSocket upgrades, so a silent server
  // stays at 0 handshakes.
  struct State {
    std::atomic<int> connections{0};
    std::atomic<int> handshakes{0};
    Guarded<std::vector<std::string>> texts;
    Guarded<std::vector<tcp::socket>> held;  // silent connections stay open
  };

  static rt::awaitable<void> serve(tcp::socket s, std::shared_ptr<State> state) {
    Result<net::PlainWebSocket> ws = co_await net::PlainWebSocket::accept(std::move(s), {}, 60s);
    if (!ws) co_return;
    state->handshakes.fetch_add(1);
    for (;;) {
      Result<net::WsMessage> m = co_await ws->read();
      if (!m || m->kind == net::WsMessage::Kind::close) co_return;
      state->texts.lock()->push_back(m->data);
    }
  }

  static rt::awaitable<void> accept_loop(std::shared_ptr<tcp::acceptor> a,
                                         std::shared_ptr<State> state, bool silent) {
    for (;;) {
      auto [ec, s] = co_await a->async_accept(asio::as_tuple(asio::use_awaitable));
      if (ec) co_return;
      state->connections.fetch_add(1);
      // A silent socket has to be stored: destroyed here it would close, and the dialling side
      // would see an ended connection rather than a peer that says nothing.
      if (silent)
        state->held.lock()->push_back(std::move(s));
      else
        rt::spawn(serve(std::move(s), state));
    }
  }

  bool silent_;
  std::shared_ptr<tcp::acceptor> acceptor_;
  std::shared_ptr<State> state_ = std::make_shared<State>();
};

// An address where nothing listens: connections are refused.
std::string refused_address() {
  // Bound but not listening, and closed on return, so a dial to this port fails at once instead of
  // running into the time limit.
  tcp::acceptor a(rt::runtime().executor());
  a.open(tcp::v4());
  a.bind(tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0));
  return "127.0.0.1:" + std::to_string(a.local_endpoint().port());
}

// Members are built in this order and destroyed in reverse, so the manual clock exists before
// either engine starts and outlasts both. The tests set up links, nearby entries and the service
// by hand to choose which routes send_signal finds.
struct Routing : ::testing::Test {
  clock::Manual manual;
  TestEngine alpha{"Alpha"};
  TestEngine beta{"Beta"};
  std::string peer;
  rt::Receiver<std::string> service;  // what reached the signaling service

  void SetUp() override {
    test::pair(alpha, beta);
    peer = beta.id();
  }
  // Replaces an entry the peer already has. An entry with an empty list differs from no entry:
  // with the first, send_signal waits for the dial lock; with the second it skips the LAN.
  void nearby(std::vector<std::string> addresses) {
    alpha->nearby.lock()->insert_or_assign(
        peer,
        Nearby{peer, "Beta", "desktop", "macOS", std::move(addresses), "b._korvexa._tcp.local."});
  }
  // Puts the sending end of a local channel into the engine's server_tx and lists the peer as
  // online. Before this call, a send that finds no LAN route yields false.
  void service_online() {
    auto [tx, rx] = rt::unbounded_channel<std::string>();
    *alpha->server_tx.lock() = std::move(tx);
    alpha->online_peers.lock()->insert(peer);
    service = std::move(rx);
  }
  // send_signal started on the runtime; its result once it has one.
  struct Pending {
    // Holds -1 while the send runs, then 0 for false or 1 for true. value() is also false during
    // the run, so it means something only after done().
    std::shared_ptr<std::atomic<int>> result = std::make_shared<std::atomic<int>>(-1);
    [[nodiscard]] bool done() const { return result->load() >= 0; }
    [[nodiscard]] bool value() const { return result->load() == 1; }
  };
  Pending send() {
    Pending p;
    // What the coroutine needs is passed as parameters, because those are copied into its frame.
    // Captures would live in the lambda object, which is destroyed at the end of this statement
    // while the coroutine may still be suspended.
    rt::spawn([](std::shared_ptr<Inner> e, std::string to,
                 std::shared_ptr<std::atomic<int>> out) -> rt::awaitable<void> {
      bool ok = co_await e->send_signal(to, "s1", "offer", *json::parse(R"({"sdp":"x"})"));
      out->store(ok ? 1 : 0);
    }(alpha.engine().shared(), peer, p.result));
    return p;
  }
  std::optional<LinkQueue> link() {
    return alpha->links.with([&](IdMap<LinkQueue>& m) -> std::optional<LinkQueue> {
      auto it = m.find(peer);
      if (it == m.end()) return std::nullopt;
      return it->second;
    });
  }
  rt::AsyncMutex::Guard hold_dial_lock() { return rt::block_on(alpha->dial_lock.lock()); }
};

TEST_F(Routing, AnOpenLinkCarriesTheSignalAndTheServiceIsNotUsed) {
  service_online();
  auto [tx, rx] = rt::unbounded_channel<std::string>();
  alpha->links.lock()->insert_or_assign(peer, tx);
  Pending p = send();
  ASSERT_TRUE(test::wait_until([&] { return p.done(); }));
  EXPECT_TRUE(p.value());
  std::optional<std::string> text = rx.try_recv();
  ASSERT_TRUE(text);
  Result<json::Value> m = json::parse(*text);
  ASSERT_TRUE(m);
  EXPECT_EQ(json::text_field(*m, "t"), "signal");
  EXPECT_TRUE(beta->open_signal(json::text_field(*m, "payload")).has_value());
  EXPECT_FALSE(service.try_recv());
}

TEST_F(Routing, ADeadLinkIsReplacedByANewDial) {
  LinkServer server;
  {
    auto [tx, rx] = rt::unbounded_channel<std::string>();
    alpha->links.lock()->insert_or_assign(peer, tx);
  }  // the receiving end is gone: the link loop ended
  nearby({server.address()});
  Pending p = send();
  ASSERT_TRUE(test::wait_until([&] { return p.done() && !server.texts().empty(); }));
  EXPECT_TRUE(p.value());
  EXPECT_EQ(server.handshakes(), 1);
  ASSERT_TRUE(link());
  EXPECT_FALSE(link()->is_closed());
}

TEST_F(Routing, APeerThatIsNotNearbyGoesStraightToTheService) {
  // The guard is held to the end of the test: a send that asked for the lock would hang and the
  // waits below would run out. Finishing proves that a peer without a nearby entry does not get as
  // far as the lock.
  rt::AsyncMutex::Guard dialling = hold_dial_lock();  // a dial elsewhere takes long
  Pending offline = send();
  ASSERT_TRUE(test::wait_until([&] { return offline.done(); }));
  EXPECT_FALSE(offline.value());
  service_online();
  Pending online = send();
  ASSERT_TRUE(test::wait_until([&] { return online.done(); }));
  EXPECT_TRUE(online.value());
  EXPECT_TRUE(service.try_recv().has_value());
}

TEST_F(Routing, AnEmptyAddressListWaitsForTheDialLockThenFails) {
  nearby({});
  std::optional<rt::AsyncMutex::Guard> dialling = hold_dial_lock();
  Pending p = send();
  std::this_thread::sleep_for(50ms);
  EXPECT_FALSE(p.done());
  dialling.reset();
  ASSERT_TRUE(test::wait_until([&] { return p.done(); }));
  EXPECT_FALSE(p.value());
  EXPECT_FALSE(alpha->dial_lock.is_locked());
}

TEST_F(Routing, ThreeSilentAddressesReachTheServiceAfterSixSeconds) {
  LinkServer a(true), b(true), c(true);
  nearby({a.address(), b.address(), c.address()});
  service_online();
  Pending p = send();
  // The addresses are tried in order, each for 2 s: a is dialled at 0 s, b at 2 s, c at 4 s, and
  // the service gets the signal at 6 s. The connection is awaited before the clock moves, since a
  // time limit armed after the advance would count from the later time.
  for (LinkServer* s : {&a, &b, &c}) {
    ASSERT_TRUE(test::wait_until([&] { return s->connections() == 1; }));
    std::this_thread::sleep_for(20ms);  // the dial's time limit is armed
    EXPECT_FALSE(p.done());
    test::advance_in_steps(manual, 2s);
  }
  ASSERT_TRUE(test::wait_until([&] { return p.done(); }));
  EXPECT_TRUE(p.value());
  EXPECT_TRUE(service.try_recv().has_value());
  EXPECT_FALSE(link());
}

TEST_F(Routing, SendsStartedTogetherShareTheOneLinkTheyMake) {
  LinkServer server;
  // The refused address comes first, so the dial must go on to the next one. The send that gets
  // the lock first makes the link and the other four find it there, hence five texts over one
  // handshake.
  nearby({refused_address(), server.address()});
  std::vector<Pending> sends;
  for (int i = 0; i < 5; ++i)
    sends.push_back(send());
  ASSERT_TRUE(test::wait_until([&] { return server.texts().size() == 5; }));
  for (const Pending& p : sends)
    EXPECT_TRUE(p.done() && p.value());
  EXPECT_EQ(server.handshakes(), 1);
  Result<json::Value> first = json::parse(server.texts()[0]);
  ASSERT_TRUE(first);
  EXPECT_EQ(json::text_field(*first, "t"), "signal");
}

TEST_F(Routing, SendsWaitingOnAFailedDialEachTryTheAddressesAgain) {
  LinkServer silent(true);
  nearby({silent.address()});
  std::vector<Pending> sends;
  for (int i = 0; i < 3; ++i)
    sends.push_back(send());
  // A failure is not shared: as the lock passes from one send to the next, connection 1 comes at 0
  // s, 2 at 2 s and 3 at 4 s, and the last send gives up at 6 s.
  for (int i = 1; i <= 3; ++i) {
    ASSERT_TRUE(test::wait_until([&] { return silent.connections() == i; })) << i;
    std::this_thread::sleep_for(20ms);
    test::advance_in_steps(manual, 2s);
  }
  ASSERT_TRUE(test::wait_until([&] {
    return std::all_of(sends.begin(), sends.end(), [](const Pending& p) { return p.done(); });
  }));
  for (const Pending& p : sends)
    EXPECT_FALSE(p.value());
}

TEST_F(Routing, AnOfferThroughTheServiceRegistersNoLink) {
  std::string sealed = protocol::seal_signal(beta->identity, alpha.id(), "s9", "offer",
                                             *json::parse(R"({"sdp":"x"})"));
  ASSERT_TRUE(alpha->open_signal(sealed).has_value());
  // nullopt takes the place of a link queue: a signal from the service has no LAN link to answer
  // on, and so nothing to store under the sender's id.
  rt::block_on(alpha->incoming_signal(sealed, std::nullopt));
  EXPECT_FALSE(alpha->links.lock()->contains(peer));
}

// Two engines on one fake network: each lists the other, and a transfer
// runs over a session whose offer and answer travelled on one LAN link.
TEST(LanEndToEnd, EnginesFoundByDiscoveryTransferOverASignalledLink) {
  auto fake = test::FakeLan::make();
  auto on_fake = [&](EngineConfig& c) { c.lan_daemon = fake->starter(); };
  TestEngine alpha("Alpha", nullptr, on_fake);
  TestEngine beta("Beta", nullptr, on_fake);
  test::pair(alpha, beta);
  ASSERT_TRUE(test::wait_until([&] {
    return alpha->nearby.lock()->contains(beta.id()) && beta->nearby.lock()->contains(alpha.id());
  }));
  Nearby seen = alpha->nearby.lock()->at(beta.id());
  EXPECT_EQ(seen.name, "Beta");
  EXPECT_EQ(seen.os, "macOS");
  ASSERT_EQ(seen.addresses.size(), 1u);
  EXPECT_TRUE(seen.addresses[0].starts_with("127.0.0.1:"));
  EXPECT_TRUE(alpha->reachable(beta.id()));

  // Both engines get the same exchange before the transfer starts, so the two ends of the session
  // meet inside this process while the offer and answer still go over the LAN link.
  auto exchange = std::make_shared<session::MemoryExchange>();
  alpha->connector.with([&](auto& c) { c = exchange; });
  beta->connector.with([&](auto& c) { c = exchange; });
  test::TempDir src;
  test::write_random_file(src / "a.bin", 300000, 3);
  TransferPtr t = test::make_send(alpha.inner(), beta.id(), {src / "a.bin"});
  sender::start(alpha.engine().shared(), t);
  // The lookup on beta may give null while beta has not yet learned of the transfer, so r is
  // tested before its status is read. Both ends must be Completed before the received file is
  // compared.
  ASSERT_TRUE(test::wait_until([&] {
    TransferPtr r = beta->transfer(t->id);
    return t->status() == transfer::Status::Completed && r &&
           r->status() == transfer::Status::Completed;
  })) << t->status().word();
  EXPECT_EQ(test::read_file(beta->settings().receive_dir / std::filesystem::path("a.bin")),
            test::read_file(src / "a.bin"));

  // Alpha dialled; beta registered the link it accepted under alpha's id
  // and answered on it, so alpha never accepted a connection.
  EXPECT_TRUE(alpha->links.lock()->contains(beta.id()));
  EXPECT_TRUE(beta->links.lock()->contains(alpha.id()));
  EXPECT_EQ(alpha->lan_accepts.with([](lan::Rate& r) { return r.count("127.0.0.1"); }), 0u);
  EXPECT_EQ(beta->lan_accepts.with([](lan::Rate& r) { return r.count("127.0.0.1"); }), 1u);
  alpha->drop_sessions();
  beta->drop_sessions();
}

}  // namespace
}  // namespace korvexa
