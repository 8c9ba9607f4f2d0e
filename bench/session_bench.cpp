// File transfers between engines of one process over real WebRTC sessions
// on loopback (inside a network namespace of its own), each round:
//   - one file over a session, beside the raw data channel of the same run
//     (two peer connections pushing the same bytes as data-frame-sized
//     messages with the session's send-buffer marks and nothing else);
//   - the same file to four engines at once (four associations on the one
//     SCTP stack of the process), beside the one session;
//   - a folder of small files over a session, in files per second.
// Prints MB/s, CPU milliseconds per MB and peak memory of each, then the
// median and spread of the rounds.
//
// The machine's other load moves the figures: compare them within a run, and
// take several rounds when it is busy.
//
// Usage: session_bench [folder on a tmpfs, default /dev/shm] [MiB, default 1024]
//        [rounds, default 1] [small files, default 20000]

#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "engine/engine.hpp"
#include "engine/inner.hpp"
#include "rtc/peer_connection.hpp"
#include "session/rtc_connector.hpp"
#include "session/session.hpp"
#include "support/bench_support.hpp"
#include "support/loopback_netns.hpp"

namespace fs = std::filesystem;
using namespace korvexa;
using namespace korvexa::bench;
using namespace std::chrono_literals;

namespace {

[[maybe_unused]] const bool kInNamespace = test::enter_loopback_netns();

// The raw channel: what the WebRTC layer moves with the session's marks,
// in messages of a full data frame.
constexpr Pump kRaw{32768 + 17, session::kHighWater, session::kLowWater, std::chrono::seconds(300)};

constexpr std::size_t kSmallFile = 2048;
constexpr int kReceivers = 4;

double mbps(std::uint64_t bytes, const Figures& f) {
  return static_cast<double>(bytes) / 1e6 / f.seconds;
}

void print(const char* what, std::uint64_t bytes, const Figures& f) {
  std::printf("%-24s %6.1f MB/s in %6.2f s, CPU %5.1f ms/MB (%.2f cores), peak memory %.0f MiB\n",
              what, mbps(bytes, f), f.seconds, f.cpu * 1000 / (static_cast<double>(bytes) / 1e6),
              f.cpu / f.seconds, peak_mib());
  std::fflush(stdout);
}

double median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v.size() % 2 ? v[v.size() / 2] : (v[v.size() / 2 - 1] + v[v.size() / 2]) / 2;
}

void summary(const char* what, const std::vector<double>& v, const char* unit) {
  if (v.empty()) return;
  std::printf("%-24s median %8.1f %s (%.1f to %.1f)\n", what, median(v), unit,
              *std::min_element(v.begin(), v.end()), *std::max_element(v.begin(), v.end()));
}

// Sends `source` from `a` to each of `to` at once; the figures cover all of
// them, from the first start to the last end.
Figures timed_send_all(Engine& a, const std::vector<std::string>& to, const fs::path& source) {
  std::vector<TransferPtr> ts;
  for (const auto& id : to)
    ts.push_back(test::make_send(a.inner(), id, {source}));
  const double cpu0 = cpu_seconds();
  const auto t0 = Clock::now();
  for (auto& t : ts)
    sender::start(a.shared(), t);
  for (auto& t : ts)
    while (!t->status().finished() || t->started.load())
      std::this_thread::sleep_for(2ms);
  Figures f{std::chrono::duration<double>(Clock::now() - t0).count(), cpu_seconds() - cpu0};
  for (auto& t : ts)
    if (t->status() != transfer::Status::Completed)
      throw std::runtime_error("transfer ended " + std::string(t->status().word()));
  return f;
}

void use_webrtc(Engine& e) {
  session::WebRtcOptions options;
  options.host_addresses = {"127.0.0.1"};
  e.inner().connector.with(
      [&](auto& c) { c = std::make_shared<session::WebRtcConnector>(e.shared(), options); });
}

void end_sessions(std::vector<Engine*> engines) {
  for (Engine* e : engines) {
    e->inner().drop_sessions();
    fs::remove_all(fs::path(e->inner().settings().receive_dir));
  }
  wait_connections_gone();
}

}  // namespace

int main(int argc, char** argv) {
  fs::path base = argc > 1 ? fs::path(argv[1]) : fs::path("/dev/shm");
  std::uint64_t mib = argc > 2 ? std::strtoull(argv[2], nullptr, 10) : 1024;
  int rounds = argc > 3 ? std::max(1, std::atoi(argv[3])) : 1;
  int small = argc > 4 ? std::max(1, std::atoi(argv[4])) : 20000;
  std::uint64_t bytes = mib << 20;
  fs::path root = base / ("korvexa-session-bench-" + std::to_string(::getpid()));
  fs::create_directories(root / "src" / "small");
  std::vector<double> session_mbps, raw_mbps, ratio, one_mbps, four_mbps, scale, files_per_s;
  try {
    write_random(root / "src" / "big.bin", bytes);
    for (int i = 0; i < small; ++i) {
      fs::path dir = root / "src" / "small" / ("d" + std::to_string(i / 1000));
      fs::create_directories(dir);
      write_random(dir / ("f" + std::to_string(i)), kSmallFile);
    }
    std::printf("%llu MiB file, %d files of %zu bytes, %d rounds\n",
                static_cast<unsigned long long>(mib), small, kSmallFile, rounds);

    Engine a = start_engine(root, "Alpha");
    std::vector<Engine> bs;
    for (int i = 0; i < kReceivers; ++i)
      bs.push_back(start_engine(root, "Beta" + std::to_string(i)));
    use_webrtc(a);
    std::vector<std::string> ids;
    std::vector<Engine*> all{&a};
    for (auto& b : bs) {
      join(a, b);
      use_webrtc(b);
      ids.push_back(b.inner().identity.device_id());
      all.push_back(&b);
    }

    for (int round = 1; round <= rounds; ++round) {
      std::printf("round %d\n", round);
      Figures session = timed_send(a, ids[0], root / "src" / "big.bin");
      end_sessions(all);
      print("file over a session", bytes, session);
      Figures raw = pump_raw_channel(bytes, kRaw);
      print("raw data channel", bytes, raw);
      session_mbps.push_back(mbps(bytes, session));
      raw_mbps.push_back(mbps(bytes, raw));
      ratio.push_back(raw.seconds / session.seconds);

      Figures four = timed_send_all(a, ids, root / "src" / "big.bin");
      end_sessions(all);
      print("four sessions at once", bytes * kReceivers, four);
      one_mbps.push_back(mbps(bytes, session));
      four_mbps.push_back(mbps(bytes * kReceivers, four));
      scale.push_back(four_mbps.back() / one_mbps.back());

      Figures files = timed_send(a, ids[0], root / "src" / "small");
      end_sessions(all);
      files_per_s.push_back(small / files.seconds);
      std::printf("%-24s %6.0f files/s in %6.2f s, CPU %.2f s (%.2f cores)\n", "small files",
                  files_per_s.back(), files.seconds, files.cpu, files.cpu / files.seconds);
      std::fflush(stdout);
    }
  } catch (const std::exception& e) {
    std::fprintf(stderr, "session_bench: %s\n", e.what());
    fs::remove_all(root);
    return 1;
  }
  std::printf("summary over %d rounds\n", rounds);
  summary("file over a session", session_mbps, "MB/s");
  summary("raw data channel", raw_mbps, "MB/s");
  summary("session / raw channel", ratio, "x");
  summary("four sessions at once", four_mbps, "MB/s");
  summary("four sessions / one", scale, "x");
  summary("small files", files_per_s, "files/s");
  fs::remove_all(root);
  return 0;
}
