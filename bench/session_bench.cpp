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

#include <sys/resource.h>
#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <random>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "base/crypto.hpp"
#include "engine/engine.hpp"
#include "engine/inner.hpp"
#include "rt/runtime.hpp"
#include "rtc/peer_connection.hpp"
#include "session/rtc_connector.hpp"
#include "session/session.hpp"
#include "support/loopback_netns.hpp"
#include "support/rtc_harness.hpp"
#include "transfer/chunker.hpp"
#include "transfer/manager.hpp"
#include "transfer/sender.hpp"

namespace fs = std::filesystem;
using namespace korvexa;
using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

namespace {

[[maybe_unused]] const bool kInNamespace = test::enter_loopback_netns();

constexpr std::size_t kMessage = 32768 + 17;  // a full data frame
constexpr std::size_t kHigh = session::kHighWater;
constexpr std::size_t kLow = session::kLowWater;

double cpu_seconds() {
  rusage u{};
  getrusage(RUSAGE_SELF, &u);
  return static_cast<double>(u.ru_utime.tv_sec + u.ru_stime.tv_sec) +
         static_cast<double>(u.ru_utime.tv_usec + u.ru_stime.tv_usec) / 1e6;
}

double peak_mib() {
  rusage u{};
  getrusage(RUSAGE_SELF, &u);
  return static_cast<double>(u.ru_maxrss) / 1024.0;
}

struct Figures {
  double seconds = 0;
  double cpu = 0;
};

void print(const char* what, std::uint64_t bytes, const Figures& f) {
  std::printf(
      "%-22s %llu MiB in %6.2f s: %6.1f MB/s, CPU %6.2f s (%.2f cores), peak memory %.0f MiB\n",
      what, static_cast<unsigned long long>(bytes >> 20), f.seconds,
      static_cast<double>(bytes) / 1e6 / f.seconds, f.cpu, f.cpu / f.seconds, peak_mib());
  std::fflush(stdout);
}

// The raw channel: what the WebRTC layer moves with the session's marks.
Figures raw_channel(std::uint64_t total) {
  test::PeerPair p;
  p.a = *rtc::PeerConnection::create(rt::runtime().executor(), test::loopback_config());
  p.b = *rtc::PeerConnection::create(rt::runtime().executor(), test::loopback_config());
  std::mutex m;
  std::condition_variable cv;
  std::uint64_t received = 0;
  p.b_consumer = [&](rtc::Message msg) -> rt::awaitable<void> {
    std::lock_guard lock(m);
    received += msg.data.size();
    if (received >= total) cv.notify_all();
    co_return;
  };
  if (std::string e = p.connect(); !e.empty()) throw std::runtime_error("connect: " + e);
  if (!p.wait_open()) throw std::runtime_error("the raw channel did not open");
  auto ch = p.ea->channel;
  ch->set_buffered_amount_low_threshold(kLow);
  ch->on_buffered_amount_low([&] {
    std::lock_guard lock(m);
    cv.notify_all();
  });

  const double cpu0 = cpu_seconds();
  const auto t0 = Clock::now();
  std::uint64_t sent = 0;
  while (sent < total) {
    {
      std::unique_lock lock(m);
      cv.wait_for(lock, 200ms, [&] { return ch->buffered_amount() <= kHigh; });
    }
    while (sent < total && ch->buffered_amount() <= kHigh) {
      std::vector<std::uint8_t> msg(kMessage, static_cast<std::uint8_t>(sent));
      if (auto r = ch->send(std::move(msg)); !r)
        throw std::runtime_error("send: " + r.error().code);
      sent += kMessage;
    }
  }
  {
    std::unique_lock lock(m);
    if (!cv.wait_for(lock, 300s, [&] { return received >= total; }))
      throw std::runtime_error("the raw channel lost bytes");
  }
  Figures f{std::chrono::duration<double>(Clock::now() - t0).count(), cpu_seconds() - cpu0};
  p.a->close();
  p.b->close();
  p.a.reset();
  p.b.reset();
  for (int i = 0; i < 500 && rtc::live_connections() > 0; ++i)
    std::this_thread::sleep_for(10ms);
  return f;
}

void write_random(const fs::path& p, std::uint64_t size) {
  std::ofstream out(p, std::ios::binary);
  std::vector<std::uint64_t> block(1 << 17);  // 1 MiB
  std::mt19937_64 gen(size);
  for (std::uint64_t done = 0; done < size;) {
    for (auto& w : block)
      w = gen();
    std::uint64_t n = std::min<std::uint64_t>(size - done, block.size() * 8);
    out.write(reinterpret_cast<const char*>(block.data()), static_cast<std::streamsize>(n));
    done += n;
  }
}

// Signals from one engine to the other, as a LAN link would carry them.
rt::awaitable<void> carry(rt::Receiver<std::string> rx, std::weak_ptr<Inner> to) {
  while (std::optional<std::string> text = co_await rx.recv()) {
    std::shared_ptr<Inner> target = to.lock();
    if (!target) co_return;
    Result<json::Value> message = json::parse(*text);
    if (!message) continue;
    if (auto env = target->open_signal(json::text_field(*message, "payload")))
      (void)co_await session::on_signal(target, std::move(*env));
  }
}

void link(Inner& from, const std::shared_ptr<Inner>& to) {
  auto ends = rt::unbounded_channel<std::string>();
  from.links.with(
      [&](auto& m) { m.insert_or_assign(to->identity.device_id(), std::move(ends.first)); });
  rt::spawn(carry(std::move(ends.second), to));
}

Engine start(const fs::path& root, const std::string& name) {
  EngineConfig c;
  c.data_dir = root / name / "data";
  c.default_receive_dir = root / name / "received";
  c.default_name = name;
  c.pair_base = "https://korvexa.example/p";
  Result<Engine> e = rt::block_on([](EngineConfig cfg) -> rt::awaitable<Result<Engine>> {
    co_return Engine::start(std::move(cfg));
  }(std::move(c)));
  if (!e) throw std::runtime_error("engine: " + e.error().code);
  return std::move(*e);
}

TransferPtr make_send(Inner& from, const std::string& to, const fs::path& source) {
  std::vector<fs::path> sources{source};
  Result<chunker::Scan> scan = chunker::scan(sources);
  if (!scan) throw std::runtime_error("scan: " + scan.error().code);
  TransferView v;
  v.id = crypto::hex(*crypto::random_bytes(16));
  v.direction = "send";
  v.peer_id = to;
  v.peer_name = "Beta";
  v.name = source.filename().string();
  v.kind = "file";
  v.total_size = scan->total;
  v.file_count = scan->files;
  v.chunk_size = from.settings().chunk_size_kb * 1024;
  for (const auto& item : scan->items)
    v.chunk_count += chunker::chunk_count(item.s, v.chunk_size);
  v.created_at = now_ms();
  std::vector<StoredFile> files;
  for (std::size_t i = 0; i < scan->items.size(); ++i)
    files.push_back(StoredFile{scan->items[i], scan->paths[i].string(), "pending", std::nullopt,
                               static_cast<std::uint32_t>(i)});
  StoredTransfer row{v, protocol::manifest_hash(scan->items), "", "rename", false};
  if (!from.db.with([&](Db& d) { return d.insert_transfer(row, files); }))
    throw std::runtime_error("store");
  TransferPtr t = transfer::Transfer::make(v, false, true);
  from.transfers.with([&](auto& m) { m.insert_or_assign(t->id, t); });
  return t;
}

Figures session_transfer(Engine& a, const std::string& to, const fs::path& source) {
  TransferPtr t = make_send(a.inner(), to, source);
  const double cpu0 = cpu_seconds();
  const auto t0 = Clock::now();
  sender::start(a.shared(), t);
  while (!t->status().finished() || t->started.load())
    std::this_thread::sleep_for(2ms);
  Figures f{std::chrono::duration<double>(Clock::now() - t0).count(), cpu_seconds() - cpu0};
  if (t->status() != transfer::Status::Completed)
    throw std::runtime_error("transfer ended " + std::string(t->status().word()));
  return f;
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

    Engine a = start(root, "Alpha");
    Engine b = start(root, "Beta");
    if (!a.inner().add_trusted(b.inner().my_info(), "sas") ||
        !b.inner().add_trusted(a.inner().my_info(), "sas"))
      throw std::runtime_error("pairing");
    session::WebRtcOptions options;
    options.host_addresses = {"127.0.0.1"};
    a.inner().connector.with(
        [&](auto& c) { c = std::make_shared<session::WebRtcConnector>(a.shared(), options); });
    b.inner().connector.with(
        [&](auto& c) { c = std::make_shared<session::WebRtcConnector>(b.shared(), options); });
    link(a.inner(), b.shared());
    link(b.inner(), a.shared());

    for (int round = 1; round <= rounds; ++round) {
      Figures session =
          session_transfer(a, b.inner().identity.device_id(), root / "src" / "big.bin");
      a.inner().drop_sessions();
      b.inner().drop_sessions();
      for (int i = 0; i < 500 && rtc::live_connections() > 0; ++i)
        std::this_thread::sleep_for(10ms);
      fs::remove_all(fs::path(b.inner().settings().receive_dir));
      print("file over a session", bytes, session);

      Figures raw = raw_channel(bytes);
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
