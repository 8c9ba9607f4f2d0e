// A file transfer between two engines of one process over a real WebRTC
// session on loopback (inside a network namespace of its own), beside the
// raw data channel of the same run: two peer connections pushing the same
// bytes as data-frame-sized messages with the session's send-buffer marks
// and nothing else. Prints MB/s, CPU seconds and peak memory of each.
//
// The machine's other load moves both figures: compare them within a run, and
// take several rounds (each a transfer, then the raw channel) when it is busy.
//
// Usage: session_bench [folder on a tmpfs, default /dev/shm] [MiB, default 1024] [rounds, default
// 1]

#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <stdexcept>
#include <string>
#include <thread>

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

void print(const char* what, std::uint64_t bytes, const Figures& f) {
  std::printf(
      "%-22s %llu MiB in %6.2f s: %6.1f MB/s, CPU %6.2f s (%.2f cores), peak memory %.0f MiB\n",
      what, static_cast<unsigned long long>(bytes >> 20), f.seconds,
      static_cast<double>(bytes) / 1e6 / f.seconds, f.cpu, f.cpu / f.seconds, peak_mib());
  std::fflush(stdout);
}

}  // namespace

int main(int argc, char** argv) {
  fs::path base = argc > 1 ? fs::path(argv[1]) : fs::path("/dev/shm");
  std::uint64_t mib = argc > 2 ? std::strtoull(argv[2], nullptr, 10) : 1024;
  int rounds = argc > 3 ? std::max(1, std::atoi(argv[3])) : 1;
  std::uint64_t bytes = mib << 20;
  fs::path root = base / ("korvexa-session-bench-" + std::to_string(::getpid()));
  fs::create_directories(root / "src");
  try {
    write_random(root / "src" / "big.bin", bytes);

    Engine a = start_engine(root, "Alpha");
    Engine b = start_engine(root, "Beta");
    join(a, b);
    session::WebRtcOptions options;
    options.host_addresses = {"127.0.0.1"};
    a.inner().connector.with(
        [&](auto& c) { c = std::make_shared<session::WebRtcConnector>(a.shared(), options); });
    b.inner().connector.with(
        [&](auto& c) { c = std::make_shared<session::WebRtcConnector>(b.shared(), options); });

    for (int round = 1; round <= rounds; ++round) {
      Figures session = timed_send(a, b.inner().identity.device_id(), root / "src" / "big.bin");
      a.inner().drop_sessions();
      b.inner().drop_sessions();
      for (int i = 0; i < 500 && rtc::live_connections() > 0; ++i)
        std::this_thread::sleep_for(10ms);
      fs::remove_all(fs::path(b.inner().settings().receive_dir));
      print("file over a session", bytes, session);

      Figures raw = pump_raw_channel(bytes, kRaw);
      print("raw data channel", bytes, raw);
      std::printf("round %d: file transfer / raw channel: %.2f\n", round,
                  raw.seconds / session.seconds);
    }
  } catch (const std::exception& e) {
    std::fprintf(stderr, "session_bench: %s\n", e.what());
    fs::remove_all(root);
    return 1;
  }
  fs::remove_all(root);
  return 0;
}
