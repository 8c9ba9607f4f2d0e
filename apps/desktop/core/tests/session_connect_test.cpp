// Setting up peer sessions between two engines through their signals:
// reuse and serialised set-up, the 30 s wait, an unreachable peer, streams
// and shut, and the idle rule.

#include <gtest/gtest.h>

#include "base/clock.hpp"
#include "engine/inner.hpp"
#include "rt/runtime.hpp"
#include "session/session.hpp"
#include "support/engine_fixture.hpp"
#include "support/session_fixture.hpp"
#include "support/wait.hpp"

namespace korvexa {
namespace {

using namespace std::chrono_literals;
using session::ChannelSessionPtr;
using session::Link;
using test::TestEngine;

std::size_t sessions(Inner& e) {
  return e.sessions.with([](IdMap<SessionPtr>& m) { return m.size(); });
}

struct Peers : ::testing::Test {
  TestEngine alpha{"Alpha"};
  TestEngine beta{"Beta"};
  std::optional<test::Joined> joined;
  void SetUp() override { joined.emplace(alpha, beta); }
  void TearDown() override { joined.reset(); }

  Result<ChannelSessionPtr> connect() {
    return rt::block_on(session::connect(alpha.engine().shared(), beta.id()));
  }
};

TEST_F(Peers, ConcurrentConnectsShareOneSessionAndItsStreams) {
  std::optional<Result<ChannelSessionPtr>> first;
  std::optional<Result<ChannelSessionPtr>> second;
  std::thread other([&] { second.emplace(connect()); });
  first.emplace(connect());
  other.join();
  ASSERT_TRUE(first->has_value() && second->has_value());
  EXPECT_EQ(**first, **second);
  EXPECT_EQ((**first)->link(), Link::up);
  EXPECT_TRUE((**first)->offered());
  EXPECT_EQ(sessions(alpha.inner()), 1u);
  ASSERT_TRUE(test::wait_until([&] { return sessions(beta.inner()) == 1; }));

  auto s1 = (**first)->open_stream();
  auto s2 = (**first)->open_stream();
  EXPECT_EQ(s1.first, 1u);
  EXPECT_EQ(s2.first, 2u);
  EXPECT_EQ((**first)->idle_for(), 0ns);

  // Shutting one side ends its streams and, through the channel, the peer's
  // session too.
  (**first)->shut();
  EXPECT_EQ((**first)->link(), Link::closed);
  EXPECT_EQ(sessions(alpha.inner()), 0u);
  EXPECT_FALSE(rt::block_on(s1.second.recv()).has_value());
  ASSERT_TRUE(test::wait_until([&] { return sessions(beta.inner()) == 0; }));
  Result<> sent = rt::block_on((**first)->send_control(protocol::Control::End{1}));
  ASSERT_FALSE(sent.has_value());
  EXPECT_EQ(sent.error().code, "closed");

  // A closed session is not reused.
  Result<ChannelSessionPtr> again = connect();
  ASSERT_TRUE(again.has_value());
  EXPECT_NE(*again, **first);
}

TEST_F(Peers, SilentPeerTimesOutAfterThirtySeconds) {
  joined->exchange->set_mute(true);
  clock::Manual manual(now_ms());
  std::atomic<bool> done{false};
  std::optional<Result<ChannelSessionPtr>> result;
  std::thread waiter([&] {
    result.emplace(connect());
    done = true;
  });
  std::uint64_t before = beta->changes.value();
  ASSERT_TRUE(test::wait_until([&] { return sessions(alpha.inner()) == 1; }));
  // The offer reached the peer, which could not answer it: the wait runs.
  ASSERT_TRUE(test::wait_until([&] { return beta->changes.value() != before; }));
  std::this_thread::sleep_for(20ms);
  test::advance_in_steps(manual, 29s);
  EXPECT_FALSE(test::wait_until([&] { return done.load(); }, 50ms));
  test::advance_in_steps(manual, 1s);
  ASSERT_TRUE(test::wait_until([&] { return done.load(); }));
  waiter.join();
  ASSERT_FALSE(result->has_value());
  EXPECT_EQ(result->error().code, "timeout");
  EXPECT_EQ(sessions(alpha.inner()), 0u);
}

TEST_F(Peers, NoRouteToThePeerIsUnreachable) {
  alpha->links.with([](IdMap<LinkQueue>& m) { m.clear(); });
  Result<ChannelSessionPtr> r = connect();
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().code, "peer unreachable");
  EXPECT_EQ(sessions(alpha.inner()), 0u);
}

// Answered sessions were never reaped, so a peer could keep any number of
// them open without a stream; they go after twice the offering side's time.
TEST_F(Peers, IdleRuleCountsSessionsWithoutStreams) {
  clock::Manual manual(now_ms());
  Result<ChannelSessionPtr> s = connect();
  ASSERT_TRUE(s.has_value());
  auto stream = (*s)->open_stream();
  (*s)->close_stream(stream.first);
  auto idle = [&](Inner& e) {
    return e.sessions.with([](IdMap<SessionPtr>& m) { return session::idle_sessions(m).size(); });
  };
  test::advance_in_steps(manual, 60s);
  EXPECT_EQ(idle(alpha.inner()), 0u);
  manual.advance(1ns);
  EXPECT_EQ(idle(alpha.inner()), 1u);
  EXPECT_EQ(idle(beta.inner()), 0u);
  // A stream this side keeps (the peer never hears of it) keeps alpha's
  // scheduler from shutting the session while beta's end stays idle.
  auto busy = (*s)->open_stream();
  EXPECT_EQ(idle(alpha.inner()), 0u);
  test::advance_in_steps(manual, 59s);
  EXPECT_EQ(idle(beta.inner()), 0u) << "answered: not before 120 s";
  EXPECT_EQ(sessions(beta.inner()), 1u);
  // Beta's own scheduler reaps it once its 120 s are over.
  test::advance_in_steps(manual, 2s);
  EXPECT_TRUE(test::wait_until([&] { return sessions(beta.inner()) == 0; }));
}

}  // namespace
}  // namespace korvexa
