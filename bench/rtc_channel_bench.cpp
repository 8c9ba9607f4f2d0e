// Data-channel throughput: 256 MiB as 32 KiB binary messages from one peer
// connection to another with back-pressure (send while the buffered amount
// is at most 2 MiB, wait for the low-threshold callback at 512 KiB, as the
// sessions do), printing MB/s and CPU seconds. In the same run the same
// transfer goes between two RTCPeerConnections inside one headless Chromium
// page, for comparison. Everything runs in a network namespace whose only
// interface is loopback.
//
// Our channel runs three times a round: with the batched UDP path, with
// every datagram through libnice, and both ways at once (the two-way run's
// CPU time split evenly between its directions). Each row gives MB/s, CPU milliseconds per MB of
// the whole process (both peers) and, for ours, datagrams per kernel call.
//
// "firefox" instead runs only both ways at once between our connection and
// one in headless Firefox ESR (each direction's MB/s; CPU is ours alone).
//
// Usage: rtc_channel_bench [MiB] [rounds] [both|ours|chromium|firefox]
// (defaults: 256 MiB, 1 round, both)

#include <unistd.h>

#include <dirent.h>
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <map>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include "support/bench_support.hpp"
#include "support/chromium.hpp"
#include "support/firefox.hpp"
#include "support/loopback_netns.hpp"

using namespace korvexa;
using namespace korvexa::bench;
using namespace std::chrono_literals;

namespace {

// Turns each data-channel run into elapsed seconds and CPU seconds, collects them in one series
// per kind of run and prints medians at the end. The third argument picks the runs; our own peers
// are driven by shared pump helpers, while browser peers are driven by scripts passed to eval. CPU
// time is the difference between two samples, taken for Chromium over its whole process tree. This
// initializer enters the namespace during static initialization, so the call has been made before
// main starts a browser or opens a connection.
[[maybe_unused]] const bool kInNamespace = test::enter_loopback_netns();

constexpr std::size_t kMessage = 32 * 1024;
// The send loops test this limit before a send, not after it, so a buffer at exactly 2 MiB still
// takes one more message and can reach 2 MiB + 32 KiB.
constexpr std::size_t kHigh = 2 * 1024 * 1024;
// Between the two marks lie 1.5 MiB, or 48 messages, so a sender woken at the low mark refills in
// a batch instead of waking for each message.
constexpr std::size_t kLow = 512 * 1024;

// CPU time of a process and all its descendants, from /proc.
double cpu_seconds_tree(pid_t root) {
  // Both maps are filled from one pass over /proc before any summing, because a child may be
  // listed before its parent.
  std::map<pid_t, pid_t> parent;
  std::map<pid_t, double> cpu;
  const double tick = static_cast<double>(sysconf(_SC_CLK_TCK));
  DIR* d = opendir("/proc");
  if (d == nullptr) return 0;
  while (dirent* e = readdir(d)) {
    // Names that are not numbers, such as "self" or "meminfo", give 0 here and are skipped.
    pid_t pid = std::atoi(e->d_name);
    if (pid <= 0) continue;
    std::ifstream in("/proc/" + std::string(e->d_name) + "/stat");
    std::string all((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    // The command name in parentheses may itself hold spaces or parentheses, so fields are counted
    // from the last closing one. A process that ended since the directory was read gives an empty
    // text, finds none and is skipped.
    auto close = all.rfind(')');
    if (close == std::string::npos) continue;
    std::istringstream rest(all.substr(close + 2));
    std::string field;
    std::vector<std::string> f;
    while (rest >> field)
      f.push_back(field);
    // f[0] is field 3 of the stat line, so field n sits at f[n - 3]; field 15, the last one
    // needed, is f[12] and takes 13 entries.
    if (f.size() < 13) continue;
    parent[pid] = std::atoi(f[1].c_str());                                    // field 4: ppid
    // User and system time are in clock ticks: at 100 ticks per second, 250 and 50 make 3.0
    // seconds.
    cpu[pid] = (std::atof(f[11].c_str()) + std::atof(f[12].c_str())) / tick;  // 14, 15
  }
  closedir(d);
  double sum = 0;
  for (const auto& [pid, c] : cpu) {
    // Climbs from each process through its parents and counts its time if the climb meets root,
    // root itself included. A parent absent from the map turns p into 0 and ends the climb, as
    // does reaching process 1.
    for (pid_t p = pid; p > 1; p = parent.count(p) ? parent[p] : 0) {
      if (p == root) {
        sum += c;
        break;
      }
    }
  }
  return sum;
}

// offload true takes the batched UDP path, false sends every datagram through libnice. A failed
// run ends the whole program with status 1, so no summary is printed from incomplete rounds.
Figures run_ours(std::size_t total, bool offload) {
  try {
    return pump_raw_channel(total, Pump{kMessage, kHigh, kLow, 120s, offload});
  } catch (const std::exception& e) {
    std::fprintf(stderr, "ours: %s\n", e.what());
    std::exit(1);
  }
}

// The page records its progress in window.kxb, which run_chromium reads back after a failure.
// Media permission is asked for first because browsers otherwise tend to hide host addresses
// behind mDNS names in their candidates; a refusal is only noted in gum. The clock runs from the
// first send until the receiver has counted total bytes, so draining the buffer is included.
// Setting the low-buffer handler after the filling loop loses no event, since page script is not
// interrupted between the two.
constexpr const char* kBrowserBench = R"js(
async (total, size, high, low) => {
  const st = window.kxb = {step: 'start'};
  try {
    const s = await navigator.mediaDevices.getUserMedia({audio: true});
    s.getTracks().forEach(t => t.stop());
    st.gum = 'ok';
  } catch (e) { st.gum = String(e); }
  const a = new RTCPeerConnection(), b = new RTCPeerConnection();
  // Whole descriptions, candidates included, once gathering is done.
  const gathered = pc => new Promise(r => {
    if (pc.iceGatheringState === 'complete') r();
    pc.onicegatheringstatechange = () => { if (pc.iceGatheringState === 'complete') r(); };
  });
  const dc = a.createDataChannel('bench');
  let resolveGot;
  const got = new Promise(r => { resolveGot = r; });
  b.ondatachannel = e => {
    let n = 0;
    e.channel.binaryType = 'arraybuffer';
    e.channel.onmessage = m => { n += m.data.byteLength; if (n >= total) resolveGot(); };
  };
  const opened = new Promise(r => { dc.onopen = r; });
  st.step = 'offer';
  await a.setLocalDescription();
  await gathered(a);
  st.step = 'answer';
  st.sdp = a.localDescription.sdp;
  await b.setRemoteDescription(a.localDescription);
  await b.setLocalDescription();
  await gathered(b);
  await a.setRemoteDescription(b.localDescription);
  st.step = 'open';
  st.states = () => [a.connectionState, b.connectionState, a.iceConnectionState];
  await opened;
  st.step = 'sending';
  const buf = new Uint8Array(size);
  dc.bufferedAmountLowThreshold = low;
  const t0 = performance.now();
  let sent = 0;
  while (sent < total) {
    while (sent < total && dc.bufferedAmount <= high) { dc.send(buf); sent += size; }
    st.sent = sent;
    if (sent < total) await new Promise(r => { dc.onbufferedamountlow = r; });
  }
  st.step = 'draining';
  await got;
  const ms = performance.now() - t0;
  a.close();
  b.close();
  return ms;
}
)js";

Figures run_chromium(test::Chromium& browser, pid_t browser_pid, std::size_t total) {
  // Sampled before the page sets up its connections, so the CPU figure includes that set-up, while
  // the seconds come from the page's own clock and cover the transfer alone.
  const double cpu0 = cpu_seconds_tree(browser_pid);
  std::string call = "(" + std::string(kBrowserBench) + ")(" + std::to_string(total) + ", " +
                     std::to_string(kMessage) + ", " + std::to_string(kHigh) + ", " +
                     std::to_string(kLow) + ")";
  double ms = 0;
  try {
    ms = browser.eval(call, 300s).get<double>();
  } catch (const std::exception& e) {
    // The second eval fetches the state the script left behind, which shows the step it stopped
    // at; the original exception then goes on to main, which ends the program.
    std::fprintf(stderr, "chromium: %s; page: %s\n", e.what(),
                 browser
                     .eval("JSON.stringify({step: kxb.step, gum: kxb.gum, secure: isSecureContext, "
                           "sdp: kxb.sdp, sent: kxb.sent, states: kxb.states && kxb.states()})")
                     .dump()
                     .c_str());
    throw;
  }
  Figures f;
  f.seconds = ms / 1000;
  f.cpu = cpu_seconds_tree(browser_pid) - cpu0;
  return f;
}

// Both ways at once between our connection and one in headless Firefox:
// Firefox's small receive socket drops datagrams under such a load, and the
// question is whether either direction starves.
constexpr const char* kFirefoxPage = R"js(
(() => {
  const st = window.kxf = {got: 0, sent: 0, open: false};
  st.answer = async (offer, cands) => {
    try {
      const s = await navigator.mediaDevices.getUserMedia({audio: true});
      s.getTracks().forEach(t => t.stop());
    } catch (e) {}
    const pc = st.pc = new RTCPeerConnection();
    pc.ondatachannel = e => {
      const dc = st.dc = e.channel;
      dc.binaryType = 'arraybuffer';
      dc.onmessage = m => { st.got += m.data.byteLength; };
      if (dc.readyState === 'open') st.open = true;
      dc.onopen = () => { st.open = true; };
    };
    await pc.setRemoteDescription({type: 'offer', sdp: offer});
    for (const c of cands) await pc.addIceCandidate(c);
    await pc.setLocalDescription();
    await new Promise(r => {
      if (pc.iceGatheringState === 'complete') r();
      pc.onicegatheringstatechange = () => { if (pc.iceGatheringState === 'complete') r(); };
    });
    return pc.localDescription.sdp;
  };
  st.start = (total, size, high, low) => {
    const dc = st.dc, buf = new Uint8Array(size);
    dc.bufferedAmountLowThreshold = low;
    const pump = () => {
      while (st.sent < total && dc.bufferedAmount <= high) { dc.send(buf); st.sent += size; }
    };
    dc.onbufferedamountlow = pump;
    pump();
    return true;
  };
  return true;
})()
)js";

// Installs the page script, connects the two sides, then sends total bytes each way at once and
// returns when both directions have arrived in full. Any failed step or expired wait throws.
TwoWay run_firefox_two_way(test::Firefox& browser, std::size_t total) {
  if (!browser.eval(kFirefoxPage).get<bool>()) throw std::runtime_error("firefox: page");
  // Guards candidates, gathered, received and received_all, which the callbacks below share with
  // this thread.
  std::mutex m;
  std::condition_variable cv;
  std::vector<std::string> candidates;
  bool gathered = false;
  std::uint64_t received = 0;
  Clock::time_point received_all{};
  auto pc = *rtc::PeerConnection::create(rt::runtime().executor(), test::loopback_config());
  pc->on_ice_candidate([&](std::optional<rtc::IceCandidateInit> c) {
    std::lock_guard lock(m);
    // An empty optional marks the end of gathering.
    if (c)
      candidates.push_back(c->candidate);
    else
      gathered = true;
    cv.notify_all();
  });
  auto ch = *pc->create_data_channel("bench");
  ch->on_message([&](rtc::Message msg) -> rt::awaitable<void> {
    std::lock_guard lock(m);
    received += msg.data.size();
    // A default time_point means "not yet", so only the message that crosses total sets the finish
    // time; later ones leave it alone.
    if (received >= total && received_all == Clock::time_point{}) {
      received_all = Clock::now();
      cv.notify_all();
    }
    co_return;
  });
  ch->set_buffered_amount_low_threshold(kLow);
  ch->on_buffered_amount_low([&] {
    std::lock_guard lock(m);
    cv.notify_all();
  });
  auto offer = *pc->create_offer();
  if (!pc->set_local_description(offer)) throw std::runtime_error("firefox: local description");
  // The offer text was made before gathering, so the candidates travel beside it and the page adds
  // them one by one. The answer needs no such list, as the page returns its description after its
  // own gathering is complete.
  nlohmann::json cands = nlohmann::json::array();
  {
    std::unique_lock lock(m);
    if (!cv.wait_for(lock, 10s, [&] { return gathered; }))
      throw std::runtime_error("firefox: gathering");
    for (const auto& c : candidates)
      cands.push_back({{"candidate", c}, {"sdpMid", "0"}});
  }
  // Dumping the SDP as JSON yields a quoted JavaScript string literal with its line breaks
  // escaped, so it can stand inside the call.
  std::string answer =
      browser
          .eval("kxf.answer(" + nlohmann::json(offer.sdp).dump() + ", " + cands.dump() + ")", 20s)
          .get<std::string>();
  auto remote = rtc::SessionDescription::answer(answer);
  if (!remote || !pc->set_remote_description(*remote)) throw std::runtime_error("firefox: answer");
  // Both ends must report open: ours before it sends, and the page's because kxf.start uses the
  // channel object that its ondatachannel handler stores.
  for (auto end = Clock::now() + 10s;
       ch->ready_state() != rtc::DataChannelState::open || !browser.eval("kxf.open").get<bool>();
       std::this_thread::sleep_for(10ms))
    if (Clock::now() > end) throw std::runtime_error("firefox: the channel did not open");

  // Sampled once the channel is open, so connection set-up stays out of this CPU figure.
  const double cpu0 = cpu_seconds();
  const auto t0 = Clock::now();
  // Returns after the page has filled its buffer once; from then on its low-buffer event continues
  // the sending without further calls.
  browser.eval("kxf.start(" + std::to_string(total) + ", " + std::to_string(kMessage) + ", " +
               std::to_string(kHigh) + ", " + std::to_string(kLow) + ")");
  std::uint64_t sent = 0;
  Clock::time_point they_got_all{};
  const auto deadline = t0 + 300s;
  // Ends once our side has sent everything and the page has counted total bytes. Each pass tops up
  // our buffer, waits briefly, then polls the page.
  while (they_got_all == Clock::time_point{} || sent < total) {
    if (Clock::now() > deadline) throw std::runtime_error("firefox: two-way stalled");
    while (sent < total && ch->buffered_amount() <= kHigh) {
      if (auto r = ch->send(std::vector<std::uint8_t>(kMessage, 1)); !r)
        throw std::runtime_error("send: " + r.error().code);
      sent += kMessage;
    }
    {
      std::unique_lock lock(m);
      // The 20 ms limit keeps the page polled even while our buffer stays full. Once everything is
      // sent the condition stays false, so this becomes the pause between polls, and they_got_all
      // is late by up to about that pause plus the eval call.
      cv.wait_for(lock, 20ms, [&] { return sent < total && ch->buffered_amount() <= kHigh; });
    }
    if (they_got_all == Clock::time_point{} &&
        browser.eval("kxf.got").get<std::uint64_t>() >= total)
      they_got_all = Clock::now();
  }
  {
    // The direction from Firefox may still be running when the loop ends, so its remaining bytes
    // are awaited here.
    std::unique_lock lock(m);
    if (!cv.wait_for(lock, 300s, [&] { return received >= total; }))
      throw std::runtime_error("firefox: bytes lost");
  }
  const double cpu = cpu_seconds() - cpu0;
  TwoWay out;
  out.a_to_b = {std::chrono::duration<double>(they_got_all - t0).count(), cpu / 2};
  // Readable without the lock: received_all is written once, in the same locked section that
  // brought received up to total, which the wait above has seen.
  out.b_to_a = {std::chrono::duration<double>(received_all - t0).count(), cpu / 2};
  pc->close();
  wait_connections_gone();
  return out;
}

}  // namespace

// Figures of several rounds of one kind of run.
struct Series {
  const char* who;
  // Parallel lists with one entry per add call, that is, one per round.
  std::vector<double> mbps, cpu_ms_per_mb, per_send, per_read;

  void add(std::size_t bytes, const Figures& f) {
    // Decimal megabytes, though the size is given in MiB: 256 MiB is 268.4 MB, so 2 s gives 134.2
    // MB/s, and 3 s of CPU gives 11.2 ms/MB and 1.50 cores.
    const double mb = static_cast<double>(bytes) / 1e6;
    mbps.push_back(mb / f.seconds);
    cpu_ms_per_mb.push_back(f.cpu * 1000 / mb);
    per_send.push_back(f.per_send);
    per_read.push_back(f.per_read);
    std::printf("%-16s %7.1f MB/s, CPU %5.1f ms/MB (%.2f cores)", who, mb / f.seconds,
                f.cpu * 1000 / mb, f.cpu / f.seconds);
    // Runs without datagram counts, such as the browser ones, leave this part out.
    if (f.per_send > 0)
      std::printf(", %.1f datagrams per send call, %.1f per read", f.per_send, f.per_read);
    std::printf("\n");
    std::fflush(stdout);
  }
  [[nodiscard]] double median_mbps() const { return median(mbps); }
  void summary() const {
    // A kind that was not chosen has no entries and prints no line; this also keeps min_element
    // and max_element below from dereferencing an empty range.
    if (mbps.empty()) return;
    std::printf("%-16s median %7.1f MB/s (%.1f to %.1f), CPU %5.1f ms/MB", who, median(mbps),
                *std::min_element(mbps.begin(), mbps.end()),
                *std::max_element(mbps.begin(), mbps.end()), median(cpu_ms_per_mb));
    if (median(per_send) > 0)
      std::printf(", %.1f datagrams per send call, %.1f per read", median(per_send),
                  median(per_read));
    std::printf("\n");
  }
  // Takes a copy because sorting would reorder the caller's rounds. An even count averages the
  // middle pair: 10, 40, 20, 30 gives 25. An empty list gives 0.
  static double median(std::vector<double> v) {
    if (v.empty()) return 0;
    std::sort(v.begin(), v.end());
    return v.size() % 2 ? v[v.size() / 2] : (v[v.size() / 2 - 1] + v[v.size() / 2]) / 2;
  }
};

int main(int argc, char** argv) {
  std::size_t mib = argc > 1 ? std::strtoul(argv[1], nullptr, 10) : 256;
  // Text that is not a number, zero and negative values all become one round.
  int rounds = argc > 2 ? std::max(1, std::atoi(argv[2])) : 1;
  const std::string which = argc > 3 ? argv[3] : "both";
  // 256 becomes 268435456 bytes, or 8192 messages; every whole MiB is exactly 32 messages, so no
  // run sends past total.
  const std::size_t total = mib << 20;
  std::printf("%zu MiB as %zu KiB binary messages, buffered amount at most %zu KiB, %d rounds\n",
              mib, kMessage >> 10, kHigh >> 10, rounds);
  Series batched{"korvexa", {}, {}, {}, {}}, plain{"korvexa libnice", {}, {}, {}, {}},
      browser{"chromium", {}, {}, {}, {}};
  // Both ways at once: each direction's rate, and the slower's share of the faster.
  Series forth{"two-way, a to b", {}, {}, {}, {}}, back{"two-way, b to a", {}, {}, {}, {}};
  std::vector<double> slower;
  Series to_firefox{"to firefox", {}, {}, {}, {}}, from_firefox{"from firefox", {}, {}, {}, {}};
  std::vector<double> firefox_slower;
  if (which == "firefox") {
    // Both ways at once against Firefox, alone: a browser per round.
    for (int round = 1; round <= rounds; ++round) {
      std::printf("round %d (both ways at once)\n", round);
      try {
        test::Firefox browser;
        TwoWay both = run_firefox_two_way(browser, total);
        to_firefox.add(total, both.a_to_b);
        from_firefox.add(total, both.b_to_a);
        // Both directions carry the same number of bytes, so the ratio of rates is the inverse
        // ratio of times: 4 s against 5 s gives 0.80, and 1.00 means an even split.
        firefox_slower.push_back(std::min(both.a_to_b.seconds, both.b_to_a.seconds) /
                                 std::max(both.a_to_b.seconds, both.b_to_a.seconds));
      } catch (const std::exception& e) {
        std::printf("firefox: %s\n", e.what());
        return 1;
      }
    }
    std::printf("summary over %d rounds\n", rounds);
    to_firefox.summary();
    from_firefox.summary();
    std::printf("two-way          the slower direction at %.2f of the faster's rate (median)\n",
                Series::median(firefox_slower));
    return 0;
  }
  // Stays empty for "ours", which the round loop tests to skip the browser. One browser serves all
  // rounds, unlike the Firefox runs above.
  std::optional<test::Chromium> chromium;
  if (which != "ours") {
    try {
      chromium.emplace();
    } catch (const std::exception& e) {
      std::printf("chromium: %s\n", e.what());
      return 1;
    }
  }
  // Each round runs every kind once, so that a busy moment of the machine
  // weighs on all of them alike.
  for (int round = 1; round <= rounds; ++round) {
    std::printf("round %d\n", round);
    if (which != "chromium") {
      batched.add(total, run_ours(total, true));
      plain.add(total, run_ours(total, false));
      // total is sent in each direction, so each one's rate is worked out from the full size.
      TwoWay both = pump_two_way(total, Pump{kMessage, kHigh, kLow, 120s, true});
      forth.add(total, both.a_to_b);
      back.add(total, both.b_to_a);
      slower.push_back(std::min(both.a_to_b.seconds, both.b_to_a.seconds) /
                       std::max(both.a_to_b.seconds, both.b_to_a.seconds));
    }
    if (chromium) {
      try {
        browser.add(total, run_chromium(*chromium, chromium->pid(), total));
      } catch (const std::exception& e) {
        std::printf("chromium: %s\n", e.what());
        return 1;
      }
    }
  }
  std::printf("summary over %d rounds\n", rounds);
  batched.summary();
  plain.summary();
  browser.summary();
  forth.summary();
  back.summary();
  if (!slower.empty())
    std::printf("two-way          the slower direction at %.2f of the faster's rate (median)\n",
                Series::median(slower));
  // Only "both" is sure to have filled the three series whose medians are divided here; an empty
  // one would put 0 in the ratio.
  if (which == "both")
    std::printf("ratio            %.2f x chromium (medians), batched path %.2f x libnice sends\n",
                batched.median_mbps() / browser.median_mbps(),
                batched.median_mbps() / plain.median_mbps());
  return 0;
}
