// Our peer connection against independent implementations: headless
// Chromium, and headless Firefox ESR (its own SCTP stack, a limit of 1 GiB
// advertised), on 127.0.0.1 inside a loopback network namespace of the
// test's own, with either side offering (which also gives either side each
// DTLS role) and the payloads up to each side's limit checked at both ends.

#include <gtest/gtest.h>

#include <mutex>

#include "support/chromium.hpp"
#include "support/firefox.hpp"
#include "support/loopback_netns.hpp"
#include "support/rtc_harness.hpp"
#include "support/wait.hpp"

namespace korvexa {
namespace {

using namespace std::chrono_literals;
using Json = nlohmann::json;

[[maybe_unused]] const bool kInNamespace = test::enter_loopback_netns();

// The page's side: one connection, one channel, and a record of what it got
// (texts whole, binary messages as size and FNV-1a digest).
constexpr const char* kPage = R"js(
(() => {
  const kx = window.kx = {cands: [], got: [], open: false, closed: false};
  kx.make = () => {
    const pc = kx.pc = new RTCPeerConnection();
    pc.onicecandidate = e => kx.cands.push(e.candidate ? e.candidate.toJSON() : null);
    return pc;
  };
  kx.fnv = b => {
    let h = 2166136261;
    for (const x of b) { h ^= x; h = Math.imul(h, 16777619) >>> 0; }
    return h;
  };
  kx.watch = dc => {
    kx.dc = dc;
    dc.binaryType = 'arraybuffer';
    if (dc.readyState === 'open') kx.open = true;
    dc.onopen = () => { kx.open = true; };
    dc.onclose = () => { kx.closed = true; };
    dc.onmessage = e => {
      if (typeof e.data === 'string') { kx.got.push({binary: false, text: e.data}); return; }
      const b = new Uint8Array(e.data);
      kx.got.push({binary: true, size: b.length, fnv: kx.fnv(b)});
    };
  };
  kx.offer = async () => {
    const pc = kx.make();
    kx.watch(pc.createDataChannel('korvexa/1'));
    await pc.setLocalDescription();
    return pc.localDescription.sdp;
  };
  kx.answer = async sdp => {
    const pc = kx.make();
    pc.ondatachannel = e => {
      kx.label = e.channel.label;
      kx.protocol = e.channel.protocol;
      kx.watch(e.channel);
    };
    await pc.setRemoteDescription({type: 'offer', sdp});
    await pc.setLocalDescription();
    return pc.localDescription.sdp;
  };
  kx.accept = async sdp => { await kx.pc.setRemoteDescription({type: 'answer', sdp}); };
  kx.add = async c => { await kx.pc.addIceCandidate(c); };
  kx.take = () => kx.cands.splice(0);
  kx.pattern = (n, seed) => {
    const b = new Uint8Array(n);
    for (let i = 0; i < n; i++) b[i] = (seed + i * 7 + (i >> 9)) & 255;
    return b;
  };
  kx.send = largest => {
    kx.dc.send('hello from the browser');
    kx.dc.send(kx.pattern(1000, 5));
    kx.dc.send('');
    kx.dc.send(new Uint8Array(0));
    kx.dc.send(kx.pattern(largest, 6));
  };
  kx.status = () => ({open: kx.open, closed: kx.closed, got: kx.got.length,
                      state: kx.pc ? kx.pc.connectionState : 'none'});
  return true;
})()
)js";

std::vector<std::uint8_t> pattern(std::size_t n, std::uint8_t seed) {
  std::vector<std::uint8_t> v(n);
  for (std::size_t i = 0; i < n; ++i)
    v[i] = static_cast<std::uint8_t>(seed + i * 7 + (i >> 9));
  return v;
}

std::uint32_t fnv(const std::vector<std::uint8_t>& b) {
  std::uint32_t h = 2166136261u;
  for (auto x : b) {
    h ^= x;
    h *= 16777619u;
  }
  return h;
}

enum class Offerer { us, browser };

class RtcBrowser : public ::testing::TestWithParam<Offerer> {
 protected:
  void TearDown() override {
    if (pc) pc->close();
    pc.reset();
    EXPECT_TRUE(test::wait_until([] { return rtc::live_connections() == 0; }, 3s));
  }

  // Our candidates to the page, the page's to us, until both channels are
  // open or the time is up.
  template <class Browser>
  void exchange_until_open(Browser& browser) {
    const auto end = std::chrono::steady_clock::now() + 10s;
    std::size_t pushed = 0;
    for (;;) {
      for (const Json& c : browser.eval("kx.take()")) {
        rtc::IceCandidateInit init;
        if (!c.is_null()) {
          init.candidate = c.value("candidate", "");
          if (c.contains("sdpMid") && c["sdpMid"].is_string()) init.sdp_mid = c["sdpMid"];
          if (c.contains("sdpMLineIndex") && c["sdpMLineIndex"].is_number())
            init.sdp_mline_index = c["sdpMLineIndex"].get<std::uint16_t>();
          if (c.contains("usernameFragment") && c["usernameFragment"].is_string())
            init.username_fragment = c["usernameFragment"];
        } else {
          init.sdp_mid = "0";
        }
        auto ok = pc->add_ice_candidate(init);
        EXPECT_TRUE(ok) << init.candidate << ": " << ok.error().code;
      }
      std::vector<rtc::IceCandidateInit> ours;
      {
        std::lock_guard lock(ev->w.mutex);
        ours.assign(local.begin() + static_cast<std::ptrdiff_t>(pushed), local.end());
        pushed = local.size();
      }
      for (const auto& c : ours) {
        Json j = {{"candidate", c.candidate},
                  {"sdpMid", c.sdp_mid ? Json(*c.sdp_mid) : Json()},
                  {"sdpMLineIndex", c.sdp_mline_index ? Json(*c.sdp_mline_index) : Json()}};
        browser.eval("kx.add(" + j.dump() + ")");
      }
      bool ours_open = false;
      {
        std::lock_guard lock(ev->w.mutex);
        ours_open = ev->opens > 0;
      }
      if (ours_open && Json(browser.eval("kx.open")).get<bool>()) return;
      ASSERT_LT(std::chrono::steady_clock::now(), end)
          << "not open; page: " << browser.eval("kx.status()").dump();
      std::this_thread::sleep_for(10ms);
    }
  }

  // The whole exchange with one browser; `theirs` is the largest message
  // the page sends us, and ours the largest we send it.
  template <class Browser>
  void opens_and_carries_payloads_both_ways(Browser& browser, std::size_t ours, std::size_t theirs);

  std::shared_ptr<rtc::PeerConnection> pc;
  std::shared_ptr<test::PeerEvents> ev = std::make_shared<test::PeerEvents>();
  std::vector<rtc::IceCandidateInit> local;  // guarded by ev->w.mutex
};

template <class Browser>
void RtcBrowser::opens_and_carries_payloads_both_ways(Browser& browser, std::size_t ours,
                                                      std::size_t theirs) {
  ASSERT_TRUE(Json(browser.eval(kPage)).get<bool>());
  auto made = rtc::PeerConnection::create(rt::runtime().executor(), test::loopback_config());
  ASSERT_TRUE(made) << made.error().code;
  pc = *made;
  test::watch_connection(pc, ev);
  std::weak_ptr<test::PeerEvents> w = ev;
  pc->on_ice_candidate([this, w](std::optional<rtc::IceCandidateInit> c) {
    auto e = w.lock();
    if (!e || !c) return;
    std::lock_guard lock(e->w.mutex);
    local.push_back(*c);
  });

  if (GetParam() == Offerer::us) {
    auto ch = pc->create_data_channel("korvexa/1");
    ASSERT_TRUE(ch);
    test::watch_channel(*ch, ev);
    auto offer = pc->create_offer();
    ASSERT_TRUE(offer);
    ASSERT_TRUE(pc->set_local_description(*offer));
    std::string answer = browser.eval("kx.answer(" + Json(offer->sdp).dump() + ")");
    auto remote = rtc::SessionDescription::answer(answer);
    ASSERT_TRUE(remote) << remote.error().code << "\n" << answer;
    // The browser takes the DTLS client's part, we the server's.
    EXPECT_NE(answer.find("a=setup:active"), std::string::npos);
    ASSERT_TRUE(pc->set_remote_description(*remote));
  } else {
    pc->on_data_channel([w](std::shared_ptr<rtc::DataChannel> ch) {
      if (auto e = w.lock()) test::watch_channel(ch, e);
    });
    std::string offer = browser.eval("kx.offer()");
    auto remote = rtc::SessionDescription::offer(offer);
    ASSERT_TRUE(remote) << remote.error().code << "\n" << offer;
    ASSERT_TRUE(pc->set_remote_description(*remote));
    auto answer = pc->create_answer();
    ASSERT_TRUE(answer);
    // We take the DTLS client's part, the browser the server's.
    EXPECT_NE(answer->sdp.find("a=setup:active"), std::string::npos);
    ASSERT_TRUE(pc->set_local_description(*answer));
    browser.eval("kx.accept(" + Json(answer->sdp).dump() + ")");
  }
  ASSERT_NO_FATAL_FAILURE(exchange_until_open(browser));
  if (GetParam() == Offerer::us) {
    EXPECT_EQ(Json(browser.eval("kx.label")).get<std::string>(), "korvexa/1");
    EXPECT_EQ(Json(browser.eval("kx.protocol")).get<std::string>(), "");
  } else {
    std::lock_guard lock(ev->w.mutex);
    EXPECT_EQ(ev->channel->label(), "korvexa/1");
  }
  // The channel's opener is the DTLS server in both directions (we when we
  // offer, the browser when it does), so its stream id is odd.
  {
    std::lock_guard lock(ev->w.mutex);
    ASSERT_TRUE(ev->channel->id());
    EXPECT_EQ(*ev->channel->id() % 2, 1);
  }
  auto pair = pc->selected_candidate_pair();
  ASSERT_TRUE(pair);
  EXPECT_EQ(pair->local.address, "127.0.0.1");

  // Ours to the page: text, binary, both empty, and the browser's largest.
  auto& ch = ev->channel;
  ASSERT_TRUE(ch->send(std::string("hello from korvexa")));
  ASSERT_TRUE(ch->send(pattern(1000, 7)));
  ASSERT_TRUE(ch->send(std::string()));
  ASSERT_TRUE(ch->send(std::vector<std::uint8_t>()));
  EXPECT_EQ(pc->max_message_size(), ours);
  ASSERT_TRUE(ch->send(pattern(ours, 8)));
  auto too_big = ch->send(pattern(ours + 1, 8));
  ASSERT_FALSE(too_big);
  EXPECT_EQ(too_big.error().code, "message too large");
  browser.eval("kx.send(" + std::to_string(theirs) + ")");

  ASSERT_TRUE(ev->wait_messages(5, 10s));
  Json got;
  for (auto end = std::chrono::steady_clock::now() + 10s;;) {
    got = browser.eval("kx.got");
    if (got.size() >= 5 || std::chrono::steady_clock::now() > end) break;
    std::this_thread::sleep_for(10ms);
  }
  ASSERT_EQ(got.size(), 5u) << got.dump();
  EXPECT_EQ(got[0], (Json{{"binary", false}, {"text", "hello from korvexa"}}));
  EXPECT_EQ(got[1], (Json{{"binary", true}, {"size", 1000}, {"fnv", fnv(pattern(1000, 7))}}));
  EXPECT_EQ(got[2], (Json{{"binary", false}, {"text", ""}}));
  EXPECT_EQ(got[3], (Json{{"binary", true}, {"size", 0}, {"fnv", fnv({})}}));
  EXPECT_EQ(got[4], (Json{{"binary", true}, {"size", ours}, {"fnv", fnv(pattern(ours, 8))}}));
  {
    std::lock_guard lock(ev->w.mutex);
    ASSERT_EQ(ev->messages.size(), 5u);
    EXPECT_FALSE(ev->messages[0].binary);
    EXPECT_EQ(ev->messages[0].text(), "hello from the browser");
    EXPECT_TRUE(ev->messages[1].binary);
    EXPECT_EQ(ev->messages[1].data, pattern(1000, 5));
    EXPECT_FALSE(ev->messages[2].binary);
    EXPECT_TRUE(ev->messages[2].data.empty());
    EXPECT_TRUE(ev->messages[3].binary);
    EXPECT_TRUE(ev->messages[3].data.empty());
    EXPECT_EQ(ev->messages[4].data, pattern(theirs, 6));
  }
  // All of it went over our batched UDP path to the browser's socket.
  EXPECT_TRUE(pc->transport_stats().offload);

  // Our close reaches the page as the channel's close.
  pc->close();
  ASSERT_TRUE(ev->wait_closed(5s));
  bool page_closed = false;
  for (auto end = std::chrono::steady_clock::now() + 5s;
       !page_closed && std::chrono::steady_clock::now() < end; std::this_thread::sleep_for(10ms))
    page_closed = Json(browser.eval("kx.closed")).get<bool>();
  EXPECT_TRUE(page_closed) << browser.eval("kx.status()").dump();
}

// Chromium's limit is 262144 bytes each way.
class RtcChromium : public RtcBrowser {};

TEST_P(RtcChromium, OpensAndCarriesPayloadsBothWays) {
  test::Chromium browser;
  opens_and_carries_payloads_both_ways(browser, 262144, 262144);
}

// Firefox advertises 1073741823 bytes: we send what our own layer allows,
// and it sends what we advertise.
class RtcFirefox : public RtcBrowser {};

TEST_P(RtcFirefox, OpensAndCarriesPayloadsBothWays) {
  test::Firefox browser;
  opens_and_carries_payloads_both_ways(browser, rtc::kMaxSendMessageSize,
                                       test::loopback_config().max_message_size);
}

// The same against the other SCTP stack Firefox carries.
TEST_P(RtcFirefox, OpensAndCarriesPayloadsBothWaysOverItsUsrsctp) {
  test::Firefox browser(test::Firefox::Sctp::usrsctp);
  opens_and_carries_payloads_both_ways(browser, rtc::kMaxSendMessageSize,
                                       test::loopback_config().max_message_size);
}

const auto kOfferers = ::testing::Values(Offerer::us, Offerer::browser);
std::string offerer_name(const ::testing::TestParamInfo<Offerer>& info) {
  return info.param == Offerer::us ? "WeOffer" : "BrowserOffers";
}
INSTANTIATE_TEST_SUITE_P(Interop, RtcChromium, kOfferers, offerer_name);
INSTANTIATE_TEST_SUITE_P(Interop, RtcFirefox, kOfferers, offerer_name);

}  // namespace
}  // namespace korvexa
