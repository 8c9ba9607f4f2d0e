// Peer sessions over real WebRTC connections between two engines of one
// process, inside a network namespace whose only interface is loopback:
// transfers over a session and its reuse, idle reaping, a lost connection
// and its grace period, "bye", the stream limit, relay-only through coturn,
// and local candidates that wait for the offer.

#include <fstream>
#include <random>

#include <gtest/gtest.h>

#include "base/clock.hpp"
#include "base/log.hpp"
#include "engine/inner.hpp"
#include "protocol/control.hpp"
#include "protocol/envelope.hpp"
#include "rt/runtime.hpp"
#include "rt/time.hpp"
#include "session/candidate.hpp"
#include "session/rtc_connector.hpp"
#include "session/session.hpp"
#include "support/engine_fixture.hpp"
#include "support/loopback_netns.hpp"
#include "support/rtc_session_fixture.hpp"
#include "support/session_fixture.hpp"
#include "support/temp_dir.hpp"
#include "support/turn_server.hpp"
#include "support/udp_pipe.hpp"
#include "support/wait.hpp"
#include "transfer/sender.hpp"

namespace korvexa {
namespace {

[[maybe_unused]] const bool kInNamespace = test::enter_loopback_netns();

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using session::ChannelSessionPtr;
using session::Link;
using test::read_file;
using test::TestEngine;
using test::write_random_file;
using transfer::Status;

std::vector<SessionPtr> sessions_of(Inner& e) {
  return e.sessions.with([](IdMap<SessionPtr>& m) {
    std::vector<SessionPtr> out;
    for (auto& [id, s] : m)
      out.push_back(s);
    return out;
  });
}

Result<ChannelSessionPtr> connect(const std::shared_ptr<Inner>& from, const std::string& to) {
  return rt::block_on(session::connect(from, to));
}

bool gone(Inner& e, const std::string& sid) {
  return !e.sessions.with([&](IdMap<SessionPtr>& m) { return m.contains(sid); });
}

// Quick to notice a lost path, slow to give it up, so the grace period
// alone decides.
session::WebRtcOptions patient(
    std::function<std::optional<rtc::IceCandidateInit>(rtc::IceCandidateInit)> filter = nullptr) {
  session::WebRtcOptions o = test::loopback_options();
  o.ice_disconnected_timeout = 1s;
  o.ice_failed_timeout = 1h;
  o.ice_keepalive_interval = 200ms;
  o.candidate_filter = std::move(filter);
  return o;
}

TEST(RtcSessionConfig, IceServersFollowTheInternetAndRelaySettings) {
  const IceServer stun{{"stun:s.example:3478"}, "", ""};
  const IceServer both{{"stun:s.example:3478", "turn:t.example:3478"}, "u", "p"};
  const IceServer secure{{"turns:t.example:5349"}, "u", "p"};
  const IceServer upper{{"TURN:t.example:3478"}, "u", "p"};
  const IceServer none{{}, "", ""};
  const std::vector<IceServer> list{stun, both, secure, upper, none};
  struct Case {
    bool internet, relay;
    std::vector<std::vector<std::string>> urls;
  };
  for (const Case& c : std::vector<Case>{
           {false, true, {}},
           {true, true, {stun.urls, both.urls, secure.urls, upper.urls, none.urls}},
           // A scheme in capitals is a relay too: it used to pass with relays off.
           {true, false, {stun.urls, none.urls}},
       }) {
    Settings s = Settings::defaults();
    s.internet_transfer = c.internet;
    s.allow_relay = c.relay;
    std::vector<std::vector<std::string>> got;
    for (const rtc::IceServer& e : session::select_ice_servers(s, list))
      got.push_back(e.urls);
    EXPECT_EQ(got, c.urls) << c.internet << c.relay;
  }
}

TEST(RtcSessionConfig, CandidateBodiesHaveFourKeysAndAreReadStrictly) {
  rtc::IceCandidateInit full{"candidate:1 1 udp 1 127.0.0.1 5000 typ host", "0", 0, "uf"};
  EXPECT_EQ(json::dump(session::candidate_body(full)),
            R"({"candidate":"candidate:1 1 udp 1 127.0.0.1 5000 typ host","sdpMLineIndex":0,)"
            R"("sdpMid":"0","usernameFragment":"uf"})");
  EXPECT_EQ(json::dump(session::candidate_body({"c", std::nullopt, std::nullopt, std::nullopt})),
            R"({"candidate":"c","sdpMLineIndex":null,"sdpMid":null,"usernameFragment":null})");
  struct Case {
    std::string body;
    bool ok;
  };
  for (const Case& c : std::vector<Case>{
           {R"({"candidate":"c","sdpMid":"0","sdpMLineIndex":65535,"usernameFragment":"u"})", true},
           {R"({"candidate":"c","extra":1})", true},
           {R"({"candidate":"c","sdpMid":null,"sdpMLineIndex":null})", true},
           {R"(["c","0",0,"u"])", true},
           {R"(["c",null,null,null])", true},
           // An array holds exactly the four values.
           {R"(["c"])", false},
           {R"(["c","0",0])", false},
           {R"(["c","0",0,"u","x"])", false},
           {R"({"sdpMid":"0"})", false},
           {R"({"candidate":5})", false},
           {R"({"candidate":"c","sdpMLineIndex":65536})", false},
           {R"({"candidate":"c","sdpMLineIndex":-1})", false},
           {R"({"candidate":"c","sdpMLineIndex":"0"})", false},
           {R"({"candidate":"c","sdpMid":0})", false},
           {R"("c")", false},
       }) {
    Result<rtc::IceCandidateInit> r = session::read_candidate(*json::parse(c.body));
    EXPECT_EQ(r.has_value(), c.ok) << c.body;
  }
  Result<rtc::IceCandidateInit> read = session::read_candidate(session::candidate_body(full));
  ASSERT_TRUE(read);
  EXPECT_EQ(read->candidate, full.candidate);
  EXPECT_EQ(read->sdp_mid, full.sdp_mid);
  EXPECT_EQ(read->sdp_mline_index, full.sdp_mline_index);
  EXPECT_EQ(read->username_fragment, full.username_fragment);
}

struct Peers {
  explicit Peers(session::WebRtcOptions a = test::loopback_options(),
                 session::WebRtcOptions b = test::loopback_options(),
                 const std::function<void(EngineConfig&)>& configure = {})
      : alpha("Alpha", {}, configure), beta("Beta", {}, configure), joined(alpha, beta, a, b) {}

  ChannelSessionPtr up() {
    Result<ChannelSessionPtr> s = connect(joined.a, beta.id());
    if (!s) ADD_FAILURE() << "connect: " << s.error().code;
    return s ? *s : nullptr;
  }
  ChannelSessionPtr answered(const std::string& sid) {
    ChannelSessionPtr found;
    (void)test::wait_until([&] {
      found = beta->sessions.with([&](IdMap<SessionPtr>& m) -> ChannelSessionPtr {
        auto it = m.find(sid);
        return it == m.end() ? nullptr
                             : std::dynamic_pointer_cast<session::ChannelSession>(it->second);
      });
      return found && found->link() == Link::up;
    });
    return found;
  }

  TestEngine alpha;
  TestEngine beta;
  test::RtcJoined joined;
};

TEST(RtcSession, TransfersRunToCompletionAndASecondOneReusesTheSession) {
  Peers p;
  ASSERT_TRUE(p.alpha.engine().update_settings(*json::parse(R"({"chunkSizeKb":64})")));
  test::TempDir src;
  auto send_and_wait = [&](const fs::path& file) {
    TransferPtr t = test::make_send(p.alpha.inner(), p.beta.id(), {file});
    sender::start(p.joined.a, t);
    EXPECT_TRUE(test::wait_until(
        [&] {
          TransferPtr r = p.beta->transfer(t->id);
          return t->status() == Status::Completed && r && r->status() == Status::Completed &&
                 !t->started.load() && !r->started.load();
        },
        20s))
        << "status " << t->status().word();
    fs::path got = fs::path(p.beta->settings().receive_dir) / file.filename();
    EXPECT_EQ(read_file(got), read_file(file));
  };

  write_random_file(src / "first.bin", 3 * 1024 * 1024 + 17, 1);
  send_and_wait(src / "first.bin");
  std::vector<SessionPtr> offered = sessions_of(p.alpha.inner());
  ASSERT_EQ(offered.size(), 1u);
  EXPECT_TRUE(offered[0]->offered());
  EXPECT_EQ(offered[0]->link(), Link::up);
  EXPECT_FALSE(offered[0]->relay());
  std::vector<SessionPtr> answered = sessions_of(p.beta.inner());
  ASSERT_EQ(answered.size(), 1u);
  EXPECT_EQ(answered[0]->id(), offered[0]->id());
  EXPECT_FALSE(answered[0]->offered());

  write_random_file(src / "second.bin", 200000, 2);
  send_and_wait(src / "second.bin");
  std::vector<SessionPtr> after = sessions_of(p.alpha.inner());
  ASSERT_EQ(after.size(), 1u);
  EXPECT_EQ(after[0], offered[0]);
  EXPECT_EQ(sessions_of(p.beta.inner()).size(), 1u);
}

TEST(RtcSession, ByeShutsThePeersSessionAndTheConnectionEndsOnBothSides) {
  Peers p;
  ChannelSessionPtr s = p.up();
  ASSERT_TRUE(s);
  ASSERT_TRUE(p.answered(s->id()));
  ASSERT_TRUE(
      rt::block_on(p.joined.a->send_signal(p.beta.id(), s->id(), "bye", json::Value::object())));
  EXPECT_TRUE(test::wait_until([&] { return gone(p.beta.inner(), s->id()); }));
  // The answering side's close reaches the offering side through the channel.
  EXPECT_TRUE(test::wait_until([&] { return s->link() == Link::closed; }));
  EXPECT_TRUE(gone(p.alpha.inner(), s->id()));
}

// An offer whose SDP could not be read made a session for a moment and
// raised change signals as it came and went; it is now read first.
TEST(RtcSession, AnUnreadableOfferMakesNoSession) {
  Peers p;
  // The engine's own start raises change signals for a moment (its tasks'
  // first status words); on a slow machine some come after the fixture is
  // built, so the count is taken once it has stood still for a while.
  std::uint64_t changes = p.beta->changes.value();
  for (int i = 0; i < 50; ++i) {
    std::this_thread::sleep_for(100ms);
    const std::uint64_t now = p.beta->changes.value();
    if (now == changes) break;
    changes = now;
  }
  protocol::Envelope offer;
  offer.sid = session::new_session_id();
  offer.kind = "offer";
  offer.from = p.alpha.id();
  offer.to = p.beta.id();
  offer.body = R"({"sdp":"v=0
not a description
"})";
  Result<> r = rt::block_on(session::on_signal(p.joined.b, offer));
  EXPECT_FALSE(r);
  EXPECT_TRUE(sessions_of(p.beta.inner()).empty());
  EXPECT_EQ(p.beta->changes.value(), changes);
}

// Candidates that trickled in after the remote description had no cap, so
// a peer could make this device check any number of addresses. A session
// now takes 64 remote candidates in all, early and late together.
TEST(RtcSession, RemoteCandidatesAreCappedPerSession) {
  Peers p;
  ChannelSessionPtr s = p.up();
  ASSERT_TRUE(s);
  ChannelSessionPtr answered = p.answered(s->id());
  ASSERT_TRUE(answered);
  auto connector = std::dynamic_pointer_cast<session::WebRtcConnector>(p.beta->connector.copy());
  ASSERT_TRUE(connector);
  for (int i = 0; i < 200; ++i) {
    const std::string line = "candidate:" + std::to_string(i) + " 1 udp 1 127.9." +
                             std::to_string(i / 250) + "." + std::to_string(i % 250 + 1) +
                             " 9 typ host";
    json::Value body = session::candidate_body({line, "0", 0, std::nullopt});
    ASSERT_TRUE(rt::block_on(connector->signal(answered, "ice", std::move(body))));
  }
  EXPECT_EQ(connector->remote_candidates(*answered), session::kMaxEarlyCandidates);
  EXPECT_EQ(s->link(), Link::up) << "the session itself goes on";
}

TEST(RtcSession, IdleOfferedSessionIsShutAfterAMinuteOnly) {
  clock::Manual manual;
  session::WebRtcOptions o = patient();
  o.ice_disconnected_timeout = 1h;  // the clock jumps: only idleness may end it
  o.ice_failed_timeout = 2h;
  Peers p(o, o);
  ChannelSessionPtr s = p.up();
  ASSERT_TRUE(s);
  ChannelSessionPtr theirs = p.answered(s->id());
  ASSERT_TRUE(theirs);
  // In steps, so the scheduler does not take a jump for a sleep of the machine.
  for (int i = 0; i < 6; ++i) {
    manual.advance(10s);
    std::this_thread::sleep_for(20ms);
  }
  std::this_thread::sleep_for(100ms);
  EXPECT_EQ(s->link(), Link::up) << "exactly 60 s idle is not idle";
  manual.advance(501ms);
  EXPECT_TRUE(test::wait_until([&] { return s->link() == Link::closed; }));
  EXPECT_TRUE(gone(p.alpha.inner(), s->id()));
  // The answered side is not reaped: it ends with the offering side's close.
  EXPECT_TRUE(test::wait_until([&] { return theirs->link() == Link::closed; }));
}

// A path that is cut is reported lost after a second; the session is shut 4 s
// later unless the path came back within them.
TEST(RtcSession, LostConnectionIsShutAfterItsGracePeriodUnlessItComesBack) {
  for (bool comes_back : {false, true}) {
    SCOPED_TRACE(comes_back ? "comes back" : "stays lost");
    log::Capture states("korvexa_core::session", spdlog::level::debug);
    clock::Manual manual;
    test::UdpPipe pipe;
    Peers p(patient([&](rtc::IceCandidateInit c) { return pipe.a_to_b(std::move(c)); }),
            patient([&](rtc::IceCandidateInit c) { return pipe.b_to_a(std::move(c)); }));
    ChannelSessionPtr s = p.up();
    ASSERT_TRUE(s);
    ChannelSessionPtr theirs = p.answered(s->id());
    ASSERT_TRUE(theirs);
    const std::string lost = "session " + s->id().substr(0, 6) + " disconnected";
    auto lost_count = [&] {
      int n = 0;
      for (const log::Line& l : states.lines())
        n += l.text == lost ? 1 : 0;
      return n;
    };

    auto connected_count = [&] {
      int n = 0;
      for (const log::Line& l : states.lines())
        n += l.text == "session " + s->id().substr(0, 6) + " connected" ? 1 : 0;
      return n;
    };
    // Time passes in small steps, as it does, so keep-alives keep flowing.
    auto pass = [&](std::chrono::milliseconds total) {
      for (auto t = 0ms; t < total; t += 20ms) {
        manual.advance(20ms);
        std::this_thread::sleep_for(5ms);
      }
    };

    pipe.set_open(false);
    // Datagrams already on their way arrive before time moves on, or the
    // jump would count from them.
    std::this_thread::sleep_for(100ms);
    manual.advance(1500ms);
    ASSERT_TRUE(test::wait_until([&] { return lost_count() == 2; }, 3s)) << [&] {
      std::string all;
      for (const log::Line& l : states.lines())
        all += l.text + "\n";
      return all;
    }();  // both ends
    if (comes_back) {
      pipe.set_open(true);
      const int before = connected_count();
      ASSERT_TRUE(test::wait_until([&] {
        pass(20ms);
        return connected_count() >= before + 2;
      }));
      pass(4100ms);
      EXPECT_EQ(s->link(), Link::up);
      EXPECT_EQ(theirs->link(), Link::up);
    } else {
      manual.advance(3900ms);
      std::this_thread::sleep_for(50ms);
      EXPECT_EQ(s->link(), Link::up);
      manual.advance(200ms);
      EXPECT_TRUE(test::wait_until([&] { return s->link() == Link::closed; }));
      EXPECT_TRUE(test::wait_until([&] { return theirs->link() == Link::closed; }));
      EXPECT_TRUE(gone(p.alpha.inner(), s->id()));
      EXPECT_TRUE(gone(p.beta.inner(), s->id()));
    }
  }
}

TEST(RtcSession, AnsweredSessionTakesAtMost32StreamsAtOnce) {
  Peers p;
  ChannelSessionPtr s = p.up();
  ASSERT_TRUE(s);
  ChannelSessionPtr theirs = p.answered(s->id());
  ASSERT_TRUE(theirs);
  std::vector<rt::Receiver<session::Incoming>> replies;
  auto offer = [&] {
    auto [n, rx] = s->open_stream();
    replies.push_back(std::move(rx));
    protocol::Control::Offer o;
    o.s = n;
    o.id = std::string(31, '0') + std::to_string(n % 10);
    o.name = "f";
    o.kind = "file";
    o.size = 1;
    o.files = 1;
    o.chunk = 65536;
    EXPECT_TRUE(rt::block_on(s->send_control(o)));
    return n;
  };
  for (int i = 0; i < 32; ++i)
    offer();
  ASSERT_TRUE(test::wait_until([&] { return theirs->stream_count() == 32; }));
  EXPECT_EQ(offer(), 33u);
  // Handled in order: once stream 1 has gone, the 33rd offer was dropped
  // (had it been taken, 32 would remain).
  ASSERT_TRUE(rt::block_on(s->send_control(protocol::Control::Cancel{1})));
  EXPECT_TRUE(test::wait_until([&] { return theirs->stream_count() == 31; }));
  offer();
  EXPECT_TRUE(test::wait_until([&] { return theirs->stream_count() == 32; }));
}

TEST(RtcSession, RelayOnlyEngineMakesARelayedSession) {
  test::TurnServer turn;
  Peers p(test::loopback_options(), test::loopback_options(),
          [](EngineConfig& c) { c.relay_only = true; });
  for (Inner* e : {&p.alpha.inner(), &p.beta.inner()})
    e->ice_list.with([&](std::vector<IceServer>& list) {
      list = {IceServer{{turn.url()}, turn.username(), turn.password()}};
    });
  ChannelSessionPtr s = p.up();
  ASSERT_TRUE(s);
  EXPECT_TRUE(s->relay());
  ChannelSessionPtr theirs = p.answered(s->id());
  ASSERT_TRUE(theirs);
  EXPECT_TRUE(theirs->relay());
  // The snapshot shows the link as relayed.
  StateView view = p.alpha.engine().state();
  ASSERT_EQ(view.devices.size(), 1u);
  EXPECT_EQ(view.devices[0].link, LinkWord::relay);
}

// The offering side's checks through its relay can reach the peer before
// its relay candidate does: the answering side first knows the remote end
// as peer-reflexive only. When the candidate comes, after the channel
// opened, that session and the snapshot say relayed from then on.
TEST(RtcSession, AnsweredSessionIsRelayedOnceTheRelayCandidateComesAfterTheOpen) {
  test::TurnServer turn;
  auto mutex = std::make_shared<std::mutex>();
  auto held = std::make_shared<std::vector<rtc::IceCandidateInit>>();
  session::WebRtcOptions withholding = test::loopback_options();
  withholding.candidate_filter = [mutex, held](rtc::IceCandidateInit c) {
    std::lock_guard lock(*mutex);
    held->push_back(std::move(c));
    return std::optional<rtc::IceCandidateInit>();
  };
  TestEngine alpha("Alpha", {}, [](EngineConfig& c) { c.relay_only = true; });
  TestEngine beta("Beta");
  test::RtcJoined joined(alpha, beta, withholding, test::loopback_options());
  alpha->ice_list.with([&](std::vector<IceServer>& list) {
    list = {IceServer{{turn.url()}, turn.username(), turn.password()}};
  });
  Result<ChannelSessionPtr> s = connect(joined.a, beta.id());
  ASSERT_TRUE(s) << s.error().code;
  EXPECT_TRUE((*s)->relay());
  ChannelSessionPtr theirs;
  ASSERT_TRUE(test::wait_until([&] {
    theirs = beta->sessions.with([&](IdMap<SessionPtr>& m) -> ChannelSessionPtr {
      auto it = m.find((*s)->id());
      return it == m.end() ? nullptr
                           : std::dynamic_pointer_cast<session::ChannelSession>(it->second);
    });
    return theirs && theirs->link() == Link::up;
  }));
  EXPECT_FALSE(theirs->relay());

  std::vector<rtc::IceCandidateInit> late;
  {
    std::lock_guard lock(*mutex);
    late = *held;
  }
  ASSERT_FALSE(late.empty());
  for (const rtc::IceCandidateInit& c : late) {
    std::optional<protocol::Envelope> env = beta->open_signal(protocol::seal_signal(
        alpha->identity, beta.id(), (*s)->id(), "ice", session::candidate_body(c)));
    ASSERT_TRUE(env);
    EXPECT_TRUE(rt::block_on(session::on_signal(joined.b, std::move(*env))));
  }
  EXPECT_TRUE(test::wait_until([&] { return theirs->relay(); }));
  StateView view = beta.engine().state();
  ASSERT_EQ(view.devices.size(), 1u);
  EXPECT_EQ(view.devices[0].link, LinkWord::relay);
}

// The first signal of a session that reaches the peer is its offer, even
// when handing the offer over takes a while (a new LAN link, say): the
// candidates gathered meanwhile wait for it.
class SlowFirstDial final : public LanDialer {
 public:
  explicit SlowFirstDial(LinkQueue queue) : queue_(std::move(queue)) {}
  boost::asio::awaitable<std::optional<LinkQueue>> connect(std::shared_ptr<Inner>,
                                                           std::string) override {
    if (!first_.exchange(true)) co_await rt::sleep(300ms);
    co_return queue_;
  }

 private:
  LinkQueue queue_;
  std::atomic<bool> first_{false};
};

rt::awaitable<void> carry_recording(rt::Receiver<std::string> rx, std::weak_ptr<Inner> to,
                                    std::shared_ptr<std::vector<std::string>> kinds,
                                    std::shared_ptr<std::mutex> mutex) {
  while (std::optional<std::string> text = co_await rx.recv()) {
    std::shared_ptr<Inner> target = to.lock();
    if (!target) co_return;
    Result<json::Value> message = json::parse(*text);
    if (!message) continue;
    std::optional<protocol::Envelope> env =
        target->open_signal(json::text_field(*message, "payload"));
    if (!env) continue;
    {
      std::lock_guard lock(*mutex);
      kinds->push_back(env->kind);
    }
    (void)co_await session::on_signal(target, std::move(*env));
  }
}

TEST(RtcSession, LocalCandidatesFollowTheOfferEvenWhenItIsSlowToGoOut) {
  Peers p;
  auto kinds = std::make_shared<std::vector<std::string>>();
  auto mutex = std::make_shared<std::mutex>();
  auto [tx, rx] = rt::unbounded_channel<std::string>();
  rt::spawn(carry_recording(std::move(rx), p.joined.b, kinds, mutex));
  p.alpha->links.with([](IdMap<LinkQueue>& m) { m.clear(); });
  p.alpha->lan_dialer.with([&](auto& d) { d = std::make_shared<SlowFirstDial>(tx); });

  ChannelSessionPtr s = p.up();
  ASSERT_TRUE(s);
  std::lock_guard lock(*mutex);
  ASSERT_FALSE(kinds->empty());
  EXPECT_EQ(kinds->front(), "offer");
  EXPECT_EQ(std::count(kinds->begin(), kinds->end(), "offer"), 1);
  EXPECT_GE(std::count(kinds->begin(), kinds->end(), "ice"), 1);
}

}  // namespace
}  // namespace korvexa
