// Two of our peer connections in one process, over loopback inside a network
// namespace of the test's own.

#include <gtest/gtest.h>

#include <atomic>
#include <cstring>

#include "rt/notify.hpp"
#include "rtc/dtls_transport.hpp"
#include "support/loopback_netns.hpp"
#include "support/packet_loss.hpp"
#include "support/rtc_harness.hpp"
#include "support/turn_server.hpp"
#include "support/udp_pipe.hpp"
#include "support/wait.hpp"

namespace korvexa {
namespace {

using namespace std::chrono_literals;
using rtc::DataChannelState;
using rtc::PeerConnectionState;
using test::PeerPair;

[[maybe_unused]] const bool kInNamespace = test::enter_loopback_netns();

constexpr std::size_t kMaxMessage = 4194304;

std::vector<std::uint8_t> pattern(std::size_t n, std::uint8_t seed) {
  std::vector<std::uint8_t> v(n);
  for (std::size_t i = 0; i < n; ++i)
    v[i] = static_cast<std::uint8_t>(seed + i * 7 + (i >> 9));
  return v;
}

std::string replace_line(std::string sdp, std::string_view prefix, std::string_view with) {
  auto at = sdp.find(prefix);
  if (at == std::string::npos) return sdp;
  auto end = sdp.find("\r\n", at);
  sdp.replace(at, end - at, with);
  return sdp;
}

class RtcPair : public ::testing::Test {
 protected:
  void make(rtc::Configuration ca = test::loopback_config(),
            rtc::Configuration cb = test::loopback_config()) {
    auto a = rtc::PeerConnection::create(rt::runtime().executor(), std::move(ca));
    auto b = rtc::PeerConnection::create(rt::runtime().executor(), std::move(cb));
    ASSERT_TRUE(a) << a.error().code;
    ASSERT_TRUE(b) << b.error().code;
    p.a = *a;
    p.b = *b;
  }
  void open(rtc::Configuration ca = test::loopback_config(),
            rtc::Configuration cb = test::loopback_config()) {
    make(std::move(ca), std::move(cb));
    ASSERT_EQ(p.connect(), "");
    ASSERT_TRUE(p.wait_open());
  }
  void TearDown() override {
    if (p.a) p.a->close();
    if (p.b) p.b->close();
    p.a.reset();
    p.b.reset();
    // Every connection ends its threads within its linger time.
    EXPECT_TRUE(test::wait_until([] { return rtc::live_connections() == 0; }, 3s));
  }

  PeerPair p;
};

// Both DTLS roles: the answer's setup makes the answering side the DTLS
// client (active) or the server (passive).
class RtcRoles : public RtcPair, public ::testing::WithParamInterface<rtc::DtlsSetup> {};

TEST_P(RtcRoles, CarriesTextAndBinaryOfEverySizeBothWays) {
  rtc::Configuration cb = test::loopback_config();
  cb.answer_setup = GetParam();
  open(test::loopback_config(), cb);
  ASSERT_TRUE(p.ea->wait_state(PeerConnectionState::connected, 5s));
  ASSERT_TRUE(p.eb->wait_state(PeerConnectionState::connected, 5s));
  EXPECT_EQ(p.eb->channel->label(), "korvexa/1");
  EXPECT_EQ(p.eb->channel->protocol(), "");
  EXPECT_TRUE(p.eb->channel->ordered());
  // RFC 8832: the DTLS client's channels use even stream ids, the server's odd.
  ASSERT_TRUE(p.ea->channel->id());
  EXPECT_EQ(*p.ea->channel->id() % 2, GetParam() == rtc::DtlsSetup::active ? 1 : 0);
  EXPECT_EQ(p.eb->channel->id(), p.ea->channel->id());

  auto pair = p.a->selected_candidate_pair();
  ASSERT_TRUE(pair);
  EXPECT_EQ(pair->local.type, rtc::CandidateType::host);
  EXPECT_EQ(pair->local.address, "127.0.0.1");

  struct Case {
    bool binary;
    std::size_t size;
  };
  const Case cases[] = {{false, 5},    {true, 1000},        {false, 0}, {true, 0},
                        {true, 70000}, {true, kMaxMessage}, {false, 1}};
  auto payload = [](const Case& c, std::uint8_t seed) { return pattern(c.size, seed); };
  for (auto* side : {&p.ea, &p.eb}) {
    auto& ch = (*side)->channel;
    std::uint8_t seed = side == &p.ea ? 10 : 20;
    for (const auto& c : cases) {
      auto bytes = payload(c, seed++);
      auto sent =
          c.binary ? ch->send(std::move(bytes)) : ch->send(std::string(bytes.begin(), bytes.end()));
      ASSERT_TRUE(sent) << sent.error().code;
    }
  }
  const std::size_t n = std::size(cases);
  ASSERT_TRUE(p.eb->wait_messages(n, 10s));
  ASSERT_TRUE(p.ea->wait_messages(n, 10s));
  for (auto* side : {&p.eb, &p.ea}) {
    std::uint8_t seed = side == &p.eb ? 10 : 20;
    std::lock_guard lock((*side)->w.mutex);
    ASSERT_EQ((*side)->messages.size(), n);
    for (std::size_t i = 0; i < n; ++i) {
      const auto& m = (*side)->messages[i];
      EXPECT_EQ(m.binary, cases[i].binary) << i;
      EXPECT_EQ(m.data, payload(cases[i], seed++)) << i;
    }
  }
}

INSTANTIATE_TEST_SUITE_P(Dtls, RtcRoles,
                         ::testing::Values(rtc::DtlsSetup::active, rtc::DtlsSetup::passive),
                         [](const auto& info) {
                           return info.param == rtc::DtlsSetup::active ? "AnswerIsClient"
                                                                       : "AnswerIsServer";
                         });

TEST_F(RtcPair, RefusesMessagesBeyondThePeersLimitAndSendsBeforeOpen) {
  make();
  auto early = p.a->create_data_channel("early");
  ASSERT_TRUE(early);
  auto r = (*early)->send(std::string("x"));
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().code, "not open");

  rtc::Configuration small = test::loopback_config();
  small.max_message_size = 65536;
  p = PeerPair{};
  make(test::loopback_config(), small);
  ASSERT_EQ(p.connect(), "");
  ASSERT_TRUE(p.wait_open());
  r = p.ea->channel->send(std::vector<std::uint8_t>(65537));
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().code, "message too large");
  EXPECT_TRUE(p.ea->channel->send(std::vector<std::uint8_t>(65536)));
  r = p.eb->channel->send(std::vector<std::uint8_t>(kMaxMessage + 1));
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().code, "message too large");
  ASSERT_TRUE(p.eb->wait_messages(1, 5s));
}

// The limit a sender sees is the peer's a=max-message-size, but never more
// than this layer sends in one message: a peer advertising 1 GiB (as one
// browser does) used to get a limit that send() then refused.
TEST_F(RtcPair, MaxMessageSizeIsThePeersLimitCappedByTheLayersOwn) {
  struct Case {
    const char* line;  // the answer's attribute line, or "" for none
    std::size_t expected;
  };
  const Case cases[] = {{"a=max-message-size:1073741823", rtc::kMaxSendMessageSize},
                        {"a=max-message-size:0", rtc::kMaxSendMessageSize},
                        {"a=max-message-size:65536", 65536},
                        {"", 65536}};  // RFC 8841 §6.1: absent means 64 KiB
  for (const auto& c : cases) {
    SCOPED_TRACE(c.line);
    if (p.a) p.a->close();
    if (p.b) p.b->close();
    p = PeerPair{};
    make();
    EXPECT_EQ(p.a->max_message_size(), rtc::kMaxSendMessageSize);
    ASSERT_EQ(p.connect("korvexa/1",
                        [&](std::string& sdp) {
                          sdp = replace_line(sdp, "a=max-message-size:", c.line);
                          if (*c.line == 0) {
                            auto at = sdp.find("\r\n\r\n");
                            if (at != std::string::npos) sdp.erase(at, 2);
                          }
                        }),
              "");
    EXPECT_EQ(p.a->max_message_size(), c.expected);
  }
  ASSERT_TRUE(p.wait_open());
  auto r = p.ea->channel->send(std::vector<std::uint8_t>(65537));
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().code, "message too large");
}

// Who closes, and what: the channel alone or the whole connection.
struct CloseCase {
  bool by_answerer;
  bool whole_connection;
};

class RtcClose : public RtcPair, public ::testing::WithParamInterface<CloseCase> {};

TEST_P(RtcClose, BothEndsSeeTheClose) {
  open();
  const CloseCase c = GetParam();
  auto& closer = c.by_answerer ? p.b : p.a;
  auto& closer_ev = c.by_answerer ? p.eb : p.ea;
  auto& other_ev = c.by_answerer ? p.ea : p.eb;
  // Something in flight when the close comes still arrives.
  ASSERT_TRUE(closer_ev->channel->send(std::string("last words")));
  if (c.whole_connection) {
    closer->close();
    EXPECT_EQ(closer->connection_state(), PeerConnectionState::closed);
  } else {
    closer_ev->channel->close();
  }
  ASSERT_TRUE(closer_ev->wait_closed(5s));
  ASSERT_TRUE(other_ev->wait_closed(5s));
  ASSERT_TRUE(other_ev->wait_messages(1, 5s));
  EXPECT_EQ(other_ev->messages[0].text(), "last words");
  EXPECT_EQ(closer_ev->channel->ready_state(), DataChannelState::closed);
  EXPECT_EQ(other_ev->channel->ready_state(), DataChannelState::closed);
  EXPECT_FALSE(other_ev->channel->send(std::string("late")));
  if (c.whole_connection) {
    // A graceful SCTP SHUTDOWN reaches the peer as a close, an abort or a
    // silent end as a failure.
    ASSERT_TRUE(other_ev->wait_state(PeerConnectionState::closed, 5s));
    std::lock_guard lock(other_ev->w.mutex);
    EXPECT_FALSE(other_ev->saw(PeerConnectionState::failed));
  } else {
    // Only the channel ended; the connection stays up.
    std::this_thread::sleep_for(100ms);
    EXPECT_EQ(p.a->connection_state(), PeerConnectionState::connected);
    EXPECT_EQ(p.b->connection_state(), PeerConnectionState::connected);
  }
  std::lock_guard lock(closer_ev->w.mutex);
  EXPECT_EQ(closer_ev->closes, 1);
}

INSTANTIATE_TEST_SUITE_P(Close, RtcClose,
                         ::testing::Values(CloseCase{false, false}, CloseCase{true, false},
                                           CloseCase{false, true}, CloseCase{true, true}),
                         [](const auto& info) {
                           return std::string(info.param.by_answerer ? "Answerer" : "Offerer") +
                                  (info.param.whole_connection ? "ClosesConnection"
                                                               : "ClosesChannel");
                         });

// A consumer that stalls on its first message: nothing else is handed over
// meanwhile, the sender's buffered amount rises and stays up, and once the
// consumer goes on the low-threshold callback lets the sender finish.
TEST_F(RtcPair, StallingConsumerHoldsTheSenderBack) {
  constexpr std::size_t kSize = 32 * 1024;
  constexpr std::size_t kCount = 1024;  // 32 MiB: more than every buffer on the way
  constexpr std::size_t kHigh = 1024 * 1024;
  constexpr std::size_t kLow = 256 * 1024;

  auto gate = std::make_shared<rt::Notify>();
  auto inside = std::make_shared<std::atomic<int>>(0);
  auto most_inside = std::make_shared<std::atomic<int>>(0);
  make();
  std::weak_ptr<test::PeerEvents> wb = p.eb;
  p.b_consumer = [=](rtc::Message m) -> rt::awaitable<void> {
    int now = inside->fetch_add(1) + 1;
    if (now > most_inside->load()) most_inside->store(now);
    std::size_t index = 0;
    if (auto ev = wb.lock()) {
      std::lock_guard lock(ev->w.mutex);
      index = ev->messages.size();
      ev->messages.push_back(std::move(m));
      ev->w.notify();
    }
    if (index == 0) co_await gate->wait();
    inside->fetch_sub(1);
  };
  ASSERT_EQ(p.connect(), "");
  ASSERT_TRUE(p.wait_open());
  auto& ch = p.ea->channel;
  ch->set_buffered_amount_low_threshold(kLow);
  EXPECT_EQ(ch->buffered_amount_low_threshold(), kLow);

  auto message = [](std::size_t i) {
    std::vector<std::uint8_t> m(kSize, static_cast<std::uint8_t>(i));
    std::memcpy(m.data(), &i, sizeof i);
    return m;
  };
  std::size_t sent = 0;
  bool released = false;
  std::size_t most_buffered = 0;
  while (sent < kCount) {
    if (ch->buffered_amount() <= kHigh) {
      ASSERT_TRUE(ch->send(message(sent)));
      ++sent;
      most_buffered = std::max(most_buffered, ch->buffered_amount());
      continue;
    }
    int lows = 0;
    {
      std::lock_guard lock(p.ea->w.mutex);
      lows = p.ea->lows;
    }
    bool woke = p.ea->w.wait_for([&] { return p.ea->lows > lows; }, released ? 5000ms : 300ms);
    if (woke) continue;
    ASSERT_FALSE(released) << "no low-threshold callback after the consumer went on";
    // Stalled: the consumer holds one message, and only one was handed over.
    {
      std::lock_guard lock(p.eb->w.mutex);
      EXPECT_EQ(p.eb->messages.size(), 1u);
    }
    // Held back above the low threshold, with what is in flight bounded by
    // the SCTP buffers on both sides (9 MiB, and a window of at most 8 MiB)
    // and the high mark.
    EXPECT_GT(ch->buffered_amount(), kLow);
    EXPECT_LT(sent * kSize, 19u * 1024 * 1024);
    released = true;
    gate->notify_one();
  }
  ASSERT_TRUE(released) << "the sender was never held back";
  EXPECT_LE(most_buffered, kHigh + kSize);
  ASSERT_TRUE(p.eb->wait_messages(kCount, 20s));
  EXPECT_EQ(most_inside->load(), 1);
  std::lock_guard lock(p.eb->w.mutex);
  for (std::size_t i = 0; i < kCount; ++i)
    ASSERT_EQ(p.eb->messages[i].data, message(i)) << i;
}

// --- loss -----------------------------------------------------------------------

// Message i of a bulk exchange: sizes from one byte to 1 MiB, each holding
// its index so that a loss, a duplicate or a reordering shows.
std::vector<std::uint8_t> bulk_message(std::size_t i, std::uint8_t seed) {
  static constexpr std::size_t kSizes[] = {32768, 1, 100000, 1200, 32768, 1048576, 1188, 65536};
  std::vector<std::uint8_t> m = pattern(kSizes[i % std::size(kSizes)], seed);
  std::memcpy(m.data(), &i, std::min(sizeof i, m.size()));
  return m;
}

// Sends `count` bulk messages from each end at once, with back-pressure as
// the sessions apply it, and checks that both ends got all of them in order.
void exchange_both_ways(PeerPair& p, std::size_t count) {
  constexpr std::size_t kHigh = 1024 * 1024;
  std::size_t sent_a = 0, sent_b = 0;
  const auto end = std::chrono::steady_clock::now() + 60s;
  while (sent_a < count || sent_b < count) {
    ASSERT_LT(std::chrono::steady_clock::now(), end) << "sends stalled";
    bool progress = false;
    if (sent_a < count && p.ea->channel->buffered_amount() <= kHigh) {
      ASSERT_TRUE(p.ea->channel->send(bulk_message(sent_a++, 1)));
      progress = true;
    }
    if (sent_b < count && p.eb->channel->buffered_amount() <= kHigh) {
      ASSERT_TRUE(p.eb->channel->send(bulk_message(sent_b++, 2)));
      progress = true;
    }
    if (!progress) std::this_thread::sleep_for(1ms);
  }
  ASSERT_TRUE(p.eb->wait_messages(count, 60s));
  ASSERT_TRUE(p.ea->wait_messages(count, 60s));
  for (auto [side, seed] : {std::pair{&p.eb, 1}, std::pair{&p.ea, 2}}) {
    std::lock_guard lock((*side)->w.mutex);
    ASSERT_EQ((*side)->messages.size(), count);
    for (std::size_t i = 0; i < count; ++i)
      ASSERT_EQ((*side)->messages[i].data, bulk_message(i, static_cast<std::uint8_t>(seed))) << i;
  }
}

// The batched UDP path, and every datagram through libnice (what a kernel
// without GSO gets, and a relayed pair).
class RtcPath : public RtcPair, public ::testing::WithParamInterface<bool> {
 protected:
  void open_path() {
    rtc::Configuration c = test::loopback_config();
    c.udp_offload = GetParam();
    open(c, c);
  }
  // Each end sent through the path it was configured for.
  void expect_path() {
    for (auto* pc : {&p.a, &p.b}) {
      rtc::TransportStats s = (*pc)->transport_stats();
      EXPECT_EQ(s.offload, GetParam());
      // Nothing of ours ever looks like a foreign read.
      EXPECT_EQ(s.coalescing, GetParam());
      EXPECT_GT(s.datagrams_received, 1000u);
      if (GetParam()) {
        EXPECT_LT(s.send_calls * 2, s.datagrams_sent);  // batches, not one call a datagram
      } else {
        EXPECT_EQ(s.send_calls, s.datagrams_sent);
      }
    }
  }
};

// One datagram in a hundred lost on the way, in both directions at once:
// SCTP's retransmissions still deliver every message, in order.
TEST_P(RtcPath, LossOnThePathStillDeliversEveryMessageInOrder) {
  open_path();
  test::PacketLoss loss(1);
  exchange_both_ways(p, 96);  // about 15 MB each way
  EXPECT_GT(loss.dropped(), 0u);
  expect_path();
}

// Without loss, and with the path switched off as a kernel without GSO
// would have it: the same exchange, then a close both ends see.
TEST_P(RtcPath, BulkBothWaysThenClose) {
  open_path();
  exchange_both_ways(p, 64);
  expect_path();
  p.a->close();
  EXPECT_TRUE(p.eb->wait_closed(3s));
}

INSTANTIATE_TEST_SUITE_P(Udp, RtcPath, ::testing::Values(true, false), [](const auto& info) {
  return info.param ? "Batched" : "ThroughLibnice";
});

// --- errors -------------------------------------------------------------------

// Short ICE timings, so that losing the peer takes a second, not 12.
rtc::Configuration quick_config() {
  rtc::Configuration c = test::loopback_config();
  c.ice_disconnected_timeout = 400ms;
  c.ice_failed_timeout = 1000ms;
  c.ice_keepalive_interval = 100ms;
  return c;
}

// A peer that ignores this side's a=max-message-size: a message of exactly
// the maximum arrives, one byte more ends the association. That byte more
// was let through before.
TEST_F(RtcPair, AMessageOneByteOverTheLimitIsRefused) {
  rtc::Configuration small = test::loopback_config();
  small.max_message_size = 65536;
  make(test::loopback_config(), small);
  ASSERT_EQ(p.connect("korvexa/1",
                      [](std::string& answer) {
                        answer = replace_line(answer,
                                              "a=max-message-size:", "a=max-message-size:262144");
                      }),
            "");
  ASSERT_TRUE(p.wait_open());
  ASSERT_TRUE(p.ea->channel->send(std::vector<std::uint8_t>(65536)));
  ASSERT_TRUE(p.eb->wait_messages(1, 5s));
  ASSERT_TRUE(p.ea->channel->send(std::vector<std::uint8_t>(65537)));
  EXPECT_TRUE(p.eb->wait_closed(5s));
  EXPECT_EQ(p.eb->messages.size(), 1u);
}

TEST_F(RtcPair, RefusesDescriptionsThatDoNotParse) {
  make();
  auto offer = p.a->create_offer();
  ASSERT_TRUE(offer);
  const std::string good = offer->sdp;
  const std::string fp = "a=fingerprint:sha-256 ";
  struct Case {
    const char* what;
    std::string sdp;
  };
  const Case cases[] = {
      {"empty", ""},
      {"not sdp", "hello\r\n"},
      {"no version", good.substr(5)},
      {"audio section", replace_line(good, "m=application", "m=audio 9 UDP/TLS/RTP/SAVPF 111")},
      {"second section", good + "m=application 9 UDP/DTLS/SCTP webrtc-datachannel\r\n"},
      {"no fingerprint", replace_line(good, fp, "a=x-none")},
      {"short fingerprint", replace_line(good, fp, fp + "AB:CD")},
      {"fingerprint not hex", replace_line(good, fp, fp + std::string(95, 'Z'))},
      {"no ice-pwd", replace_line(good, "a=ice-pwd:", "a=x-none")},
      {"short ice-pwd", replace_line(good, "a=ice-pwd:", "a=ice-pwd:abc")},
      {"bad setup", replace_line(good, "a=setup:", "a=setup:sideways")},
      {"bad sctp-port", replace_line(good, "a=sctp-port:", "a=sctp-port:70000")},
      {"bad inline candidate", replace_line(good, "a=mid:", "a=candidate:x")},
      {"malformed line", replace_line(good, "a=mid:", "garbage")},
      {"rejected section",
       replace_line(good, "m=application", "m=application 0 UDP/DTLS/SCTP webrtc-datachannel")},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    EXPECT_FALSE(rtc::SessionDescription::offer(c.sdp));
    EXPECT_FALSE(rtc::SessionDescription::answer(c.sdp));
    auto r = p.b->set_remote_description({rtc::SdpType::offer, c.sdp});
    ASSERT_FALSE(r);
    EXPECT_TRUE(r.error().code.starts_with("sdp: ")) << r.error().code;
  }
  // An answer must pick a DTLS role.
  EXPECT_FALSE(rtc::SessionDescription::answer(good));
  // None of this left a mark: the good offer is still taken.
  ASSERT_TRUE(rtc::SessionDescription::offer(good));
  EXPECT_TRUE(p.b->set_remote_description({rtc::SdpType::offer, good}));
}

TEST_F(RtcPair, RefusesCandidatesThatDoNotParse) {
  make();
  const std::string good = "candidate:1 1 UDP 2015363327 127.0.0.1 40000 typ host";
  auto r = p.b->add_ice_candidate({good, "0", 0, std::nullopt});
  ASSERT_FALSE(r) << "a candidate before the remote description";
  auto offer = p.a->create_offer();
  ASSERT_TRUE(offer);
  ASSERT_TRUE(p.b->set_remote_description(*offer));
  const std::string ufrag = offer->sdp.substr(offer->sdp.find("a=ice-ufrag:") + 12, 4);

  struct Case {
    const char* what;
    rtc::IceCandidateInit c;
  };
  const Case bad[] = {
      {"garbage", {"hello", "0", 0, std::nullopt}},
      {"no prefix", {good.substr(10), "0", 0, std::nullopt}},
      {"too few fields", {"candidate:1 1 UDP 2015363327 127.0.0.1 40000", "0", 0, std::nullopt}},
      {"bad port", {"candidate:1 1 UDP 2015363327 127.0.0.1 70000 typ host", "0", 0, std::nullopt}},
      {"bad type", {"candidate:1 1 UDP 2015363327 127.0.0.1 40000 typ nope", "0", 0, std::nullopt}},
      {"bad address", {"candidate:1 1 UDP 2015363327 a/b 40000 typ host", "0", 0, std::nullopt}},
      {"bad priority", {"candidate:1 1 UDP -5 127.0.0.1 40000 typ host", "0", 0, std::nullopt}},
      {"odd extension", {good + " generation", "0", 0, std::nullopt}},
      {"unknown mid", {good, "7", std::nullopt, std::nullopt}},
      {"unknown m-line", {good, std::nullopt, 3, std::nullopt}},
      {"neither mid nor index", {good, std::nullopt, std::nullopt, std::nullopt}},
      {"other ufrag", {good, "0", 0, std::string("zzzzzz")}},
  };
  for (const auto& c : bad) {
    SCOPED_TRACE(c.what);
    EXPECT_FALSE(p.b->add_ice_candidate(c.c));
  }
  const Case fine[] = {
      {"udp host", {good, "0", 0, ufrag}},
      {"by index", {good, std::nullopt, 0, std::nullopt}},
      {"tcp, not used",
       {"candidate:2 1 TCP 1518280447 127.0.0.1 9 typ host tcptype active", "0", 0, std::nullopt}},
      {"mdns name, not used",
       {"candidate:3 1 udp 2122260223 0a1b2c3d.local 5000 typ host", "0", 0, std::nullopt}},
      {"end of candidates", {"", "0", 0, std::nullopt}},
  };
  for (const auto& c : fine) {
    SCOPED_TRACE(c.what);
    auto ok = p.b->add_ice_candidate(c.c);
    EXPECT_TRUE(ok) << ok.error().code;
  }
}

TEST_F(RtcPair, WrongFingerprintFailsTheConnection) {
  make(quick_config(), quick_config());
  // Another valid sha-256 fingerprint in place of the answerer's own.
  ASSERT_EQ(p.connect("korvexa/1",
                      [](std::string& sdp) {
                        auto at = sdp.find("a=fingerprint:sha-256 ") + 22;
                        sdp[at] = sdp[at] == 'A' ? 'B' : 'A';
                      }),
            "");
  ASSERT_TRUE(p.ea->wait_state(PeerConnectionState::failed, 5s));
  EXPECT_TRUE(p.eb->wait_state(PeerConnectionState::failed, 5s));
  std::lock_guard la(p.ea->w.mutex);
  std::lock_guard lb(p.eb->w.mutex);
  EXPECT_FALSE(p.ea->saw(PeerConnectionState::connected));
  EXPECT_EQ(p.ea->opens, 0);
  EXPECT_EQ(p.eb->opens, 0);
  EXPECT_TRUE(p.ea->messages.empty());
}

TEST_F(RtcPair, NoWorkingCandidatePairFailsWithinTheFailedTimeout) {
  make(quick_config(), quick_config());
  auto drop = [](rtc::IceCandidateInit c) -> std::optional<rtc::IceCandidateInit> {
    if (c.candidate.empty()) return c;  // end of candidates still comes
    return std::nullopt;
  };
  p.to_a_filter = drop;
  p.to_b_filter = drop;
  auto start = std::chrono::steady_clock::now();
  ASSERT_EQ(p.connect(), "");
  ASSERT_TRUE(p.ea->wait_state(PeerConnectionState::failed, 5s));
  auto took = std::chrono::steady_clock::now() - start;
  EXPECT_TRUE(p.eb->wait_state(PeerConnectionState::failed, 5s));
  EXPECT_LT(took, 3s);
  EXPECT_TRUE(p.ea->wait_closed(1s));  // the channel that never opened ends too
  std::lock_guard lock(p.ea->w.mutex);
  EXPECT_EQ(p.ea->opens, 0);
}

TEST_F(RtcPair, VanishedPeerFailsWithinTheFailedTimeout) {
  // Wider margins than quick_config: the keep-alives and both time-outs must
  // hold when the machine is busy running other tests.
  rtc::Configuration config = quick_config();
  config.ice_disconnected_timeout = 600ms;
  config.ice_failed_timeout = 1200ms;
  test::UdpPipe pipe;
  p.to_a_filter = [&](rtc::IceCandidateInit c) { return pipe.b_to_a(std::move(c)); };
  p.to_b_filter = [&](rtc::IceCandidateInit c) { return pipe.a_to_b(std::move(c)); };
  open(config, config);
  // Idle for more than the disconnected time-out: the keep-alives hold the
  // connection up.
  std::this_thread::sleep_for(900ms);
  {
    std::lock_guard lock(p.ea->w.mutex);
    EXPECT_FALSE(p.ea->saw(PeerConnectionState::disconnected));
  }
  EXPECT_EQ(p.a->connection_state(), PeerConnectionState::connected);

  pipe.set_open(false);
  auto cut = std::chrono::steady_clock::now();
  ASSERT_TRUE(p.ea->wait_state(PeerConnectionState::disconnected, 5s));
  ASSERT_TRUE(p.ea->wait_state(PeerConnectionState::failed, 5s));
  auto took = std::chrono::steady_clock::now() - cut;
  EXPECT_GE(took, 900ms);  // not at the disconnected time-out already
  EXPECT_LT(took, 5s);     // bounded: without its own time-out ICE never fails
  EXPECT_TRUE(p.eb->wait_state(PeerConnectionState::failed, 5s));
  EXPECT_TRUE(p.ea->wait_closed(1s));
  EXPECT_TRUE(p.eb->wait_closed(1s));
  EXPECT_EQ(p.a->connection_state(), PeerConnectionState::failed);
}

TEST_F(RtcPair, LostPeerThatComesBackInTimeReconnects) {
  test::UdpPipe pipe;
  p.to_a_filter = [&](rtc::IceCandidateInit c) { return pipe.b_to_a(std::move(c)); };
  p.to_b_filter = [&](rtc::IceCandidateInit c) { return pipe.a_to_b(std::move(c)); };
  open(quick_config(), quick_config());
  pipe.set_open(false);
  ASSERT_TRUE(p.ea->wait_state(PeerConnectionState::disconnected, 3s));
  // Sent while the path is down; SCTP carries it over once it is back.
  ASSERT_TRUE(p.ea->channel->send(std::string("still here")));
  pipe.set_open(true);
  ASSERT_TRUE(p.eb->wait_messages(1, 3s));
  EXPECT_EQ(p.eb->messages[0].text(), "still here");
  ASSERT_TRUE(
      p.ea->w.wait_for([&] { return p.ea->states.back() == PeerConnectionState::connected; }, 3s));
  std::lock_guard lock(p.ea->w.mutex);
  EXPECT_FALSE(p.ea->saw(PeerConnectionState::failed));
  EXPECT_EQ(p.ea->closes, 0);
}

// --- relay ----------------------------------------------------------------------

TEST_F(RtcPair, RelayOnlyGoesThroughTheTurnServer) {
  test::TurnServer turn;
  auto relay_config = [&] {
    rtc::Configuration c = test::loopback_config();
    c.ice_servers = {{{turn.url()}, turn.username(), turn.password()},
                     {{"stun:127.0.0.1:3478"}, "", ""}};
    c.ice_transport_policy = rtc::IceTransportPolicy::relay;
    return c;
  };
  std::vector<std::string> offered;
  std::mutex offered_mutex;
  p.to_b_filter = [&](rtc::IceCandidateInit c) -> std::optional<rtc::IceCandidateInit> {
    std::lock_guard lock(offered_mutex);
    if (!c.candidate.empty()) offered.push_back(c.candidate);
    return c;
  };
  open(relay_config(), relay_config());
  for (auto* pc : {&p.a, &p.b}) {
    auto pair = (*pc)->selected_candidate_pair();
    ASSERT_TRUE(pair);
    EXPECT_EQ(pair->local.type, rtc::CandidateType::relay);
    EXPECT_EQ(pair->remote.type, rtc::CandidateType::relay);
    EXPECT_EQ(pair->local.address, "127.0.0.1");
  }
  {
    std::lock_guard lock(offered_mutex);
    ASSERT_FALSE(offered.empty());
    for (const auto& c : offered)
      EXPECT_NE(c.find(" typ relay"), std::string::npos) << c;
  }
  ASSERT_TRUE(p.ea->channel->send(pattern(100000, 3)));
  ASSERT_TRUE(p.eb->channel->send(std::string("back")));
  ASSERT_TRUE(p.eb->wait_messages(1, 5s));
  ASSERT_TRUE(p.ea->wait_messages(1, 5s));
  EXPECT_EQ(p.eb->messages[0].data, pattern(100000, 3));
  EXPECT_EQ(p.ea->messages[0].text(), "back");
  // TURN frames the datagrams of a relayed pair: libnice sends them all.
  EXPECT_FALSE(p.a->transport_stats().offload);
  EXPECT_FALSE(p.b->transport_stats().offload);
}

// The peer's checks can come through its relay before its relay candidate
// does: the pair is then selected with a peer-reflexive remote. The
// candidate that comes later names that remote a relay, for the pair and for
// whoever watches it.
TEST_F(RtcPair, ARelayCandidateAfterTheChecksNamesTheSelectedRemoteARelay) {
  test::TurnServer turn;
  rtc::Configuration ca = test::loopback_config();
  ca.ice_servers = {{{turn.url()}, turn.username(), turn.password()}};
  ca.ice_transport_policy = rtc::IceTransportPolicy::relay;
  std::mutex mutex;
  std::vector<rtc::IceCandidateInit> withheld;
  p.to_b_filter = [&](rtc::IceCandidateInit c) -> std::optional<rtc::IceCandidateInit> {
    std::lock_guard lock(mutex);
    if (!c.candidate.empty()) withheld.push_back(std::move(c));
    return std::nullopt;
  };
  make(ca);
  std::vector<rtc::CandidateType> watched;
  p.b->on_selected_pair_change([&](rtc::CandidatePair pair) {
    std::lock_guard lock(mutex);
    watched.push_back(pair.remote.type);
  });
  ASSERT_EQ(p.connect(), "");
  ASSERT_TRUE(p.wait_open());
  auto before = p.b->selected_candidate_pair();
  ASSERT_TRUE(before);
  ASSERT_EQ(before->remote.type, rtc::CandidateType::prflx);
  EXPECT_EQ(p.a->selected_candidate_pair()->local.type, rtc::CandidateType::relay);

  std::vector<rtc::IceCandidateInit> late;
  {
    std::lock_guard lock(mutex);
    late = withheld;
  }
  ASSERT_FALSE(late.empty());
  for (const auto& c : late)
    ASSERT_TRUE(p.b->add_ice_candidate(c)) << c.candidate;
  EXPECT_TRUE(test::wait_until(
      [&] { return p.b->selected_candidate_pair()->remote.type == rtc::CandidateType::relay; },
      5s));
  auto after = p.b->selected_candidate_pair();
  EXPECT_EQ(after->remote.address, before->remote.address);
  EXPECT_EQ(after->remote.port, before->remote.port);
  EXPECT_TRUE(test::wait_until(
      [&] {
        std::lock_guard lock(mutex);
        return !watched.empty() && watched.back() == rtc::CandidateType::relay;
      },
      5s));
  // The channel goes on as before.
  ASSERT_TRUE(p.ea->channel->send(std::string("still here")));
  ASSERT_TRUE(p.eb->wait_messages(1, 5s));
}

TEST_F(RtcPair, WrongTurnPasswordGathersNothingAndFails) {
  test::TurnServer turn;
  rtc::Configuration c = quick_config();
  c.ice_servers = {{{turn.url()}, turn.username(), "not-" + turn.password()}};
  c.ice_transport_policy = rtc::IceTransportPolicy::relay;
  make(c, c);
  ASSERT_EQ(p.connect(), "");
  ASSERT_TRUE(p.ea->wait_state(PeerConnectionState::failed, 5s));
  std::lock_guard lock(p.ea->w.mutex);
  EXPECT_EQ(p.ea->opens, 0);
}

// The kernel may coalesce the peer's datagrams into one read, a STUN message
// (a consent check) behind its DTLS records among them: libnice never sees
// such a STUN message, so a read holding anything but whole records must be
// noticed (the connection then stops coalescing).
TEST(RtcDtlsInput, ReadsHoldingAnythingButWholeRecordsAreNoticed) {
  auto record = [](std::size_t body) {
    std::vector<std::uint8_t> r = {23, 0xfe, 0xfd, 0, 1, 0, 0, 0, 0, 0, 7};
    r.push_back(static_cast<std::uint8_t>(body >> 8));
    r.push_back(static_cast<std::uint8_t>(body));
    r.resize(r.size() + body, 0x5a);
    return r;
  };
  const std::vector<std::uint8_t> stun = {0, 1, 0, 0, 0x21, 0x12, 0xa4, 0x42, 1,  2,
                                          3, 4, 5, 6, 7,    8,    9,    10,   11, 12};
  auto join = [](std::initializer_list<std::vector<std::uint8_t>> parts) {
    std::vector<std::uint8_t> out;
    for (const auto& p : parts)
      out.insert(out.end(), p.begin(), p.end());
    return out;
  };
  std::vector<std::uint8_t> lying = record(100);
  lying[12] = 200;  // says 200 bytes, holds 100
  struct Case {
    const char* what;
    std::vector<std::uint8_t> read;
    bool foreign;
  };
  const Case cases[] = {
      {"one record", record(1216), false},
      {"records of many datagrams", join({record(1216), record(1216), record(1216), record(40)}),
       false},
      {"a STUN message behind the records", join({record(1216), record(1216), stun}), true},
      {"a STUN message behind one small record", join({record(40), stun}), true},
      {"a STUN message first", join({stun, record(40)}), true},
      {"a record whose length runs past the end", lying, true},
      {"a few stray bytes behind", join({record(1216), {23, 1, 2}}), true},
  };
  auto cert = rtc::Certificate::generate();
  ASSERT_TRUE(cert);
  for (const auto& c : cases) {
    auto dtls = rtc::DtlsTransport::create(*cert, {});
    ASSERT_TRUE(dtls);
    EXPECT_EQ((*dtls)->input(c.read).foreign, c.foreign) << c.what;
  }
}

TEST(RtcConfig, RefusesUnusableIceServers) {
  struct Case {
    const char* what;
    rtc::IceServer server;
  };
  const Case cases[] = {
      {"no urls", {{}, "", ""}},
      {"unknown scheme", {{"http://127.0.0.1"}, "", ""}},
      {"turn without credential", {{"turn:127.0.0.1:3478"}, "user", ""}},
      {"bad port", {{"stun:127.0.0.1:99999"}, "", ""}},
      {"stun with a query", {{"stun:127.0.0.1?transport=udp"}, "", ""}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    rtc::Configuration config = test::loopback_config();
    config.ice_servers = {c.server};
    EXPECT_FALSE(rtc::PeerConnection::create(rt::runtime().executor(), config));
  }
  // TLS and TCP transports are valid but not spoken: left out, not refused.
  rtc::Configuration config = test::loopback_config();
  config.ice_servers = {{{"turns:127.0.0.1:5349", "turn:127.0.0.1:3478?transport=tcp"}, "u", "p"}};
  auto pc = rtc::PeerConnection::create(rt::runtime().executor(), config);
  ASSERT_TRUE(pc) << pc.error().code;
  (*pc)->close();
}

}  // namespace
}  // namespace korvexa
