// LAN links on 127.0.0.1, driven by a hand-written WebSocket client: the
// accept limiter, the handshake time limit and the 32 links in hand, what
// the link loop does with each kind of message, the size limit, and the
// pings and silence rule on the manual clock.

#include <chrono>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "base/clock.hpp"
#include "engine/inner.hpp"
#include "lan/lan.hpp"
#include "lan/link_message.hpp"
#include "protocol/envelope.hpp"
#include "support/engine_fixture.hpp"
#include "support/fake_lan.hpp"
#include "support/raw_ws.hpp"
#include "support/session_fixture.hpp"
#include "support/wait.hpp"

namespace korvexa {
namespace {

using namespace std::chrono_literals;
using test::RawWebSocket;
using test::TestEngine;

TEST(LinkMessage, JsonIsCheckedAndTheTwoMembersTaken) {
  struct Case {
    std::string text;
    bool json;
    std::string t;
    std::optional<std::string> payload;
  };
  const std::string nested = std::string(300, '[') + std::string(300, ']');
  const std::vector<Case> cases = {
      {R"({"t":"signal","payload":"E"})", true, "signal", "E"},
      {R"( {"payload":"a\"b\u00e9\ud83d\ude00","t":"x"} )", true, "x", "a\"b\u00e9\U0001F600"},
      {R"({"t":5,"payload":{"k":[1,2.5e3,-0,true,null]}})", true, "", std::nullopt},
      {R"({"a":{"t":"inner"}})", true, "", std::nullopt},
      {R"(["t","signal"])", true, "", std::nullopt},
      {R"("just a string")", true, "", std::nullopt},
      {"{\"t\":\"caf\xc3\xa9\"}", true, "caf\xc3\xa9", std::nullopt},
      {"hello", false, "", std::nullopt},
      {"", false, "", std::nullopt},
      {R"({"t":"x"} {})", false, "", std::nullopt},
      {R"({"t":"x",})", false, "", std::nullopt},
      {R"({"t":'x'})", false, "", std::nullopt},
      {R"({"t":"a\qb"})", false, "", std::nullopt},
      {R"({"t":"\ud800"})", false, "", std::nullopt},
      {R"({"t":"\udc00"})", false, "", std::nullopt},
      {"{\"t\":\"a\x01\"}", false, "", std::nullopt},
      {"{\"t\":\"\xc0\xaf\"}", false, "", std::nullopt},      // overlong
      {"{\"t\":\"\xed\xa0\x80\"}", false, "", std::nullopt},  // an encoded surrogate
      {"{\"t\":\"\xf4\x90\x80\x80\"}", false, "", std::nullopt},
      {"{\"t\":\"\xe2\x82\"}", false, "", std::nullopt},  // cut short
      {R"({"n":01})", false, "", std::nullopt},
      {R"({"n":1.})", false, "", std::nullopt},
      {R"({"n":-})", false, "", std::nullopt},
      {R"({"n":tru})", false, "", std::nullopt},
      {R"({"t":"x")", false, "", std::nullopt},
      {nested, false, "", std::nullopt},
  };
  for (const Case& c : cases) {
    Result<lan::LinkMessage> m = lan::read_link_message(c.text);
    EXPECT_EQ(m.has_value(), c.json) << c.text;
    // Whatever the document reader of the project takes, this takes too.
    if (json::parse(c.text)) {
      EXPECT_TRUE(m.has_value()) << c.text;
    }
    if (!m) continue;
    EXPECT_EQ(m->t, c.t) << c.text;
    EXPECT_EQ(m->payload, c.payload) << c.text;
  }
  // A member given twice leaves the message's meaning open: refused.
  EXPECT_FALSE(lan::read_link_message(R"({"t":"signal","t":"pair-knock"})"));
  EXPECT_FALSE(lan::read_link_message(R"({"payload":"a","t":"signal","payload":"b"})"));
}

TEST(LanRate, SixtyPerFixedWindowOfSixtySecondsRefusedOnesCounted) {
  clock::Manual manual;
  lan::Rate rate;
  for (int i = 0; i < 60; ++i)
    EXPECT_TRUE(rate.take("10.0.0.1")) << i;
  EXPECT_FALSE(rate.take("10.0.0.1"));  // the 61st
  EXPECT_TRUE(rate.take("10.0.0.2"));   // another address has its own window
  EXPECT_TRUE(rate.take("fe80::1"));
  manual.advance(60s);
  EXPECT_FALSE(rate.take("10.0.0.1"));  // exactly 60 s: still the same window
  EXPECT_EQ(rate.count("10.0.0.1"), 62u);
  manual.advance(1ns);
  EXPECT_TRUE(rate.take("10.0.0.1"));  // a new window
  EXPECT_EQ(rate.count("10.0.0.1"), 1u);
}

TEST(LanRate, ManyAddressesArePrunedOfEndedWindows) {
  clock::Manual manual;
  lan::Rate rate;
  for (int i = 0; i < 1001; ++i)
    ASSERT_TRUE(rate.take("10.1." + std::to_string(i / 256) + "." + std::to_string(i % 256)));
  manual.advance(30s);
  ASSERT_TRUE(rate.take("10.2.0.1"));  // 1002 entries now, none old enough
  EXPECT_EQ(rate.size(), 1002u);
  manual.advance(30s);
  ASSERT_TRUE(rate.take("10.2.0.2"));  // the first 1001 began 60 s ago: gone
  EXPECT_EQ(rate.size(), 2u);
  EXPECT_EQ(rate.count("10.2.0.1"), 1u);
}

// One engine visible on the fake network, on the manual clock, and a second
// one whose identity signs the signals sent to it.
struct Links : ::testing::Test {
  clock::Manual manual;
  std::shared_ptr<test::FakeLan> fake = test::FakeLan::make();
  TestEngine alpha{"Alpha", nullptr, [&](EngineConfig& c) { c.lan_daemon = fake->starter(); }};
  TestEngine beta{"Beta"};
  TestEngine gamma{"Gamma"};
  std::uint16_t port = 0;

  void SetUp() override {
    ASSERT_TRUE(test::wait_until([&] { return !fake->registrations().empty(); }));
    port = fake->registrations()[0].port;
    ASSERT_TRUE(alpha->add_trusted(beta->my_info(), "code"));
    ASSERT_TRUE(alpha->add_trusted(gamma->my_info(), "code"));
  }

  // A "signal" message from `from` that alpha opens (a poke for no transfer).
  std::string signal_from(TestEngine& from) {
    std::string sealed = protocol::seal_signal(from->identity, alpha.id(), "-", "poke",
                                               *json::parse(R"({"id":"none"})"));
    return json::dump(json::SortedValue{{"payload", sealed}, {"t", "signal"}});
  }
  std::optional<LinkQueue> link_of(const std::string& id) {
    return alpha->links.with([&](IdMap<LinkQueue>& m) -> std::optional<LinkQueue> {
      auto it = m.find(id);
      if (it == m.end()) return std::nullopt;
      return it->second;
    });
  }
  std::unique_ptr<RawWebSocket> open() {
    auto ws = std::make_unique<RawWebSocket>(port);
    EXPECT_TRUE(ws->handshake());
    return ws;
  }
  // Lets the link loop arm its next 30-second timer before the clock moves:
  // a timer armed after an advance counts from the advanced time.
  static void settle() { std::this_thread::sleep_for(50ms); }
  std::uint32_t counted() {
    return alpha->lan_accepts.with([](lan::Rate& r) { return r.count("127.0.0.1"); });
  }
};

TEST_F(Links, SilentConnectionsDropAfterFiveSecondsAndThe33rdClosesAtOnce) {
  std::vector<std::unique_ptr<RawWebSocket>> silent;
  for (int i = 0; i < 32; ++i)
    silent.push_back(std::make_unique<RawWebSocket>(port));
  ASSERT_TRUE(test::wait_until([&] { return counted() == 32; }));
  RawWebSocket extra(port);
  EXPECT_TRUE(extra.closed());
  EXPECT_EQ(counted(), 32u);  // closed before the limiter was asked

  EXPECT_FALSE(silent[0]->closed(50ms));
  test::advance_in_steps(manual, 5s);
  for (auto& s : silent)
    EXPECT_TRUE(s->closed());
  // Every handled connection was let go: a new one is served.
  std::unique_ptr<RawWebSocket> ws = open();
  EXPECT_EQ(counted(), 33u);
}

TEST_F(Links, TextThatIsNotJsonEndsTheLinkAndItsEntriesGo) {
  std::unique_ptr<RawWebSocket> ws = open();
  ws->text(signal_from(beta));
  ws->text(signal_from(gamma));
  ASSERT_TRUE(test::wait_until([&] { return link_of(beta.id()) && link_of(gamma.id()); }));
  EXPECT_TRUE(link_of(beta.id())->same_channel(*link_of(gamma.id())));

  // Texts pushed onto the link's queue go out in order.
  ASSERT_TRUE(link_of(beta.id())->try_send(R"({"t":"a"})"));
  ASSERT_TRUE(link_of(gamma.id())->try_send(R"({"t":"b"})"));
  std::optional<RawWebSocket::Frame> a = ws->next(), b = ws->next();
  ASSERT_TRUE(a && b);
  EXPECT_EQ(a->payload, R"({"t":"a"})");
  EXPECT_EQ(b->payload, R"({"t":"b"})");

  LinkQueue held = *link_of(beta.id());
  ws->text("hello");
  EXPECT_TRUE(ws->closed());
  EXPECT_TRUE(test::wait_until([&] { return !link_of(beta.id()) && !link_of(gamma.id()); }));
  EXPECT_TRUE(held.is_closed());
}

TEST_F(Links, UnknownAndIncompleteMessagesLeaveTheLinkUp) {
  std::unique_ptr<RawWebSocket> ws = open();
  ws->text(R"({"t":"ping"})");
  ws->text(R"({"t":"signal"})");               // the dispatch gets "" and drops it
  ws->text(R"({"t":"signal","payload":{}})");  // not a string: "" as well
  ws->text(R"({"t":"pair-"})");                // handed to pairing
  ws->text(R"(["t","signal"])");               // no "t" member
  ws->send(2, std::string("\x01\x02", 2));     // binary: nothing
  ws->send(9, "");                             // a ping: answered
  std::optional<RawWebSocket::Frame> pong = ws->next();
  ASSERT_TRUE(pong);
  EXPECT_EQ(pong->opcode, 10);
  ws->text(signal_from(beta));
  EXPECT_TRUE(test::wait_until([&] { return link_of(beta.id()).has_value(); }));
  EXPECT_FALSE(ws->closed(50ms));
}

TEST_F(Links, MessagesUpTo131072BytesPassOneByteMoreEndsTheLink) {
  auto padded = [](std::size_t total) {
    std::string head = R"({"t":"x","p":")";
    std::string s = head + std::string(total - head.size() - 2, 'a') + "\"}";
    EXPECT_EQ(s.size(), total);
    return s;
  };
  std::unique_ptr<RawWebSocket> ws = open();
  ws->text(padded(131072));
  ws->text(signal_from(beta));
  ASSERT_TRUE(test::wait_until([&] { return link_of(beta.id()).has_value(); }));
  ws->text(padded(131073));
  EXPECT_TRUE(ws->closed());

  // A client frame without its mask is refused as well.
  std::unique_ptr<RawWebSocket> plain = open();
  plain->send(1, R"({"t":"ping"})", false);
  EXPECT_TRUE(plain->closed());
}

TEST_F(Links, QuietLinksArePingedAndSilentOnesEndAfterFiveMinutes) {
  std::unique_ptr<RawWebSocket> ws = open();
  ws->text(signal_from(beta));
  ASSERT_TRUE(test::wait_until([&] { return link_of(beta.id()).has_value(); }));
  // The loop's last event was the signal, at the current time.
  for (int i = 1; i <= 10; ++i) {
    settle();
    test::advance_in_steps(manual, 30s);
    std::optional<RawWebSocket::Frame> ping = ws->next();
    ASSERT_TRUE(ping) << "ping " << i;
    EXPECT_EQ(ping->opcode, 9);
  }
  // 300 s without anything received: still allowed; the next mark ends it.
  EXPECT_FALSE(ws->closed(20ms));
  settle();
  test::advance_in_steps(manual, 30s);
  EXPECT_TRUE(ws->closed());
  EXPECT_TRUE(test::wait_until([&] { return !link_of(beta.id()); }));
}

TEST_F(Links, HidingTheDeviceClosesTheListenerButNotItsLinks) {
  std::unique_ptr<RawWebSocket> ws = open();
  ASSERT_TRUE(alpha.engine().update_settings(*json::parse(R"({"visible":false})")));
  ASSERT_TRUE(test::wait_until([&] { return fake->starts() == 2 && alpha->lan_state() == "on"; }));
  EXPECT_THROW(RawWebSocket{port}, std::runtime_error);  // nothing listens there now
  ws->text(signal_from(beta));
  EXPECT_TRUE(test::wait_until([&] { return link_of(beta.id()).has_value(); }));
}

TEST_F(Links, PongsKeepAQuietLinkUp) {
  std::unique_ptr<RawWebSocket> ws = open();
  for (int i = 1; i <= 14; ++i) {
    settle();
    test::advance_in_steps(manual, 30s);
    std::optional<RawWebSocket::Frame> ping = ws->next();
    ASSERT_TRUE(ping) << "ping " << i;
    ASSERT_EQ(ping->opcode, 9);
    ws->send(10, ping->payload);
  }
  ws->text(signal_from(beta));
  EXPECT_TRUE(test::wait_until([&] { return link_of(beta.id()).has_value(); }));
}

}  // namespace
}  // namespace korvexa
