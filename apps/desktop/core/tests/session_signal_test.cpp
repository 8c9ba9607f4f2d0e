// Session signals as the answering side handles them, over in-memory
// channels: refused and ignored signals, a session id that another device
// holds, the per-peer limit of answered sessions and the watchdog of an
// answered session whose channel never opens.

#include <gtest/gtest.h>

#include "base/clock.hpp"
#include "engine/inner.hpp"
#include "rt/runtime.hpp"
#include "session/connector.hpp"
#include "session/memory_channel.hpp"
#include "session/session.hpp"
#include "support/engine_fixture.hpp"
#include "support/session_fixture.hpp"
#include "support/wait.hpp"

namespace korvexa {
namespace {

using namespace std::chrono_literals;
using session::ChannelSessionPtr;
using session::Link;

const std::string kOther(32, 'c');  // a device that is not the session's peer

Result<> signal(const std::shared_ptr<Inner>& to, std::string from, std::string sid,
                std::string kind, std::string body) {
  protocol::Envelope e;
  e.sid = std::move(sid);
  e.kind = std::move(kind);
  e.from = std::move(from);
  e.to = to->identity.device_id();
  e.body = std::move(body);
  return rt::block_on(session::on_signal(to, std::move(e)));
}

SessionPtr at(Inner& e, const std::string& sid) {
  return e.sessions.with([&](IdMap<SessionPtr>& m) -> SessionPtr {
    auto it = m.find(sid);
    return it == m.end() ? nullptr : it->second;
  });
}

// Answers every offer with a channel that never opens.
class SilentConnector final : public session::Connector {
 public:
  rt::awaitable<Result<session::OfferedChannel>> offer(ChannelSessionPtr) override {
    co_return fail("not here");
  }
  rt::awaitable<Result<std::shared_ptr<session::DataChannel>>> answer(ChannelSessionPtr,
                                                                      json::Value) override {
    session::MemoryChannelOptions o;
    o.open = false;
    session::MemoryChannelPair pair = session::memory_channel_pair(o);
    std::lock_guard lock(mutex_);
    kept_.push_back(pair.a);
    co_return pair.b;
  }

 private:
  std::mutex mutex_;
  std::vector<std::shared_ptr<session::DataChannel>> kept_;
};

TEST(SessionSignal, AnotherDevicesSessionIdIsRefusedAndItsSessionStaysAsItIs) {
  test::TestEngine alpha("Alpha"), beta("Beta");
  test::Joined joined(alpha, beta);
  Result<ChannelSessionPtr> mine = rt::block_on(session::connect(joined.a, beta.id()));
  ASSERT_TRUE(mine) << mine.error().code;
  const std::string sid = (*mine)->id();
  SessionPtr theirs;
  ASSERT_TRUE(test::wait_until([&] { return (theirs = at(beta.inner(), sid)) != nullptr; }));
  ASSERT_TRUE(test::wait_until([&] { return theirs->link() == Link::up; }));

  struct Case {
    std::string kind, body, error;
  };
  for (const Case& c : std::vector<Case>{{"offer", R"({"sdp":"memory"})", "session id in use"},
                                         {"answer", R"({"sdp":"memory"})", ""},
                                         {"ice", R"({"candidate":"x"})", ""},
                                         {"bye", "{}", ""}}) {
    SCOPED_TRACE(c.kind);
    Result<> r = signal(joined.b, kOther, sid, c.kind, c.body);
    EXPECT_EQ(r ? "" : r.error().code, c.error);
    EXPECT_EQ(at(beta.inner(), sid), theirs);
    EXPECT_EQ(theirs->link(), Link::up);
  }

  // A session of the same id that is not the map's entry leaves the entry
  // alone when it is shut.
  auto stray = std::make_shared<session::ChannelSession>(joined.b, sid, kOther, false);
  stray->shut();
  EXPECT_EQ(at(beta.inner(), sid), theirs);

  // The session's own peer is heard.
  ASSERT_TRUE(signal(joined.b, alpha.id(), sid, "bye", "{}"));
  EXPECT_EQ(at(beta.inner(), sid), nullptr);
  EXPECT_EQ(theirs->link(), Link::closed);
}

TEST(SessionSignal, RefusedAndIgnoredSignalsChangeNothing) {
  test::BareEngine e("Beta");
  e->connector.with([](auto& c) { c = std::make_shared<SilentConnector>(); });
  struct Case {
    std::string kind, body;
    bool ok;
    std::string error;  // when refused; empty: any reader error
  };
  for (const Case& c : std::vector<Case>{
           {"offer", "{}", false, "no sdp"},
           {"offer", R"({"sdp":5})", false, "no sdp"},
           {"offer", "[1]", false, "no sdp"},
           {"offer", "{", false, ""},
           {"hello", "not json", false, ""},
           {"hello", "{}", true, ""},
           {"answer", R"({"sdp":"x"})", true, ""},
           {"ice", R"({"candidate":"x"})", true, ""},
           {"bye", "{}", true, ""},
       }) {
    SCOPED_TRACE(c.kind + " " + c.body);
    Result<> r = signal(e.shared(), kOther, "s1", c.kind, c.body);
    EXPECT_EQ(r.has_value(), c.ok);
    if (!r && !c.error.empty()) {
      EXPECT_EQ(r.error().code, c.error);
    }
    EXPECT_EQ(at(e.inner(), "s1"), nullptr);
  }
}

TEST(SessionSignal, FourAnsweredSessionsPerPeerAndAWatchdogForEach) {
  clock::Manual manual;
  test::BareEngine e("Beta");
  e->connector.with([](auto& c) { c = std::make_shared<SilentConnector>(); });
  const std::string peer(32, 'a');
  const std::string body = R"({"sdp":"memory"})";
  // An offered session to the peer and an answered one of another device
  // do not count.
  auto offered = session::open(e.shared(), "mine", peer, true);
  ASSERT_TRUE(offered);
  ASSERT_TRUE(signal(e.shared(), kOther, "other", "offer", body));
  for (int i = 0; i < 4; ++i)
    ASSERT_TRUE(signal(e.shared(), peer, "s" + std::to_string(i), "offer", body)) << i;
  Result<> fifth = signal(e.shared(), peer, "s4", "offer", body);
  EXPECT_EQ(fifth ? "" : fifth.error().code, "too many sessions");
  EXPECT_EQ(at(e.inner(), "s4"), nullptr);
  // A repeated offer for a known session is ignored.
  SessionPtr first = at(e.inner(), "s0");
  EXPECT_TRUE(signal(e.shared(), peer, "s0", "offer", body));
  EXPECT_EQ(at(e.inner(), "s0"), first);

  // None of their channels opens: 30 s after its set-up each is given up.
  manual.advance(29900ms);
  std::this_thread::sleep_for(30ms);
  EXPECT_EQ(e->sessions.lock()->size(), 6u);
  manual.advance(100ms);
  EXPECT_TRUE(test::wait_until([&] { return e->sessions.lock()->size() == 1; }));
  EXPECT_NE(at(e.inner(), "mine"), nullptr);
  offered->shut();
}

}  // namespace
}  // namespace korvexa
