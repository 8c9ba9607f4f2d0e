// End-to-end transfer between two engines of one process over in-memory
// sessions, files on a tmpfs: one 1 GiB file, then 20000 small files.
// Prints MB/s, files/s, CPU seconds and peak memory, and OpenSSL's
// single-core SHA-256 speed measured in the same run for comparison (the
// data of a file is hashed three times: by the sender's reader, by the
// receiver's chunk check and by its final pass).
//
// Usage: transfer_bench [folder on a tmpfs, default /dev/shm] [MiB, default 1024]

#include <sys/resource.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <random>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include <openssl/evp.h>

#include "base/crypto.hpp"
#include "engine/engine.hpp"
#include "engine/inner.hpp"
#include "protocol/control.hpp"
#include "rt/runtime.hpp"
#include "session/connector.hpp"
#include "session/session.hpp"
#include "transfer/chunker.hpp"
#include "transfer/manager.hpp"
#include "transfer/sender.hpp"

namespace fs = std::filesystem;
using namespace korvexa;
using Clock = std::chrono::steady_clock;

namespace {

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

double sha256_mbps() {
  std::vector<unsigned char> buf(1 << 20, 0x5a);
  unsigned char out[32];
  EVP_MD_CTX* ctx = EVP_MD_CTX_new();
  EVP_DigestInit_ex(ctx, EVP_sha256(), nullptr);
  std::size_t total = 0;
  auto start = Clock::now();
  while (Clock::now() - start < std::chrono::milliseconds(1500)) {
    for (int i = 0; i < 64; ++i)
      EVP_DigestUpdate(ctx, buf.data(), buf.size());
    total += 64 * buf.size();
  }
  EVP_DigestFinal_ex(ctx, out, nullptr);
  EVP_MD_CTX_free(ctx);
  double s = std::chrono::duration<double>(Clock::now() - start).count();
  return static_cast<double>(total) / s / 1e6;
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
  v.kind = scan->items.size() == 1 ? "file" : "folder";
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

struct Run {
  double seconds = 0;
  double cpu = 0;
};

Run run_send(Engine& a, const std::string& to, const fs::path& source) {
  TransferPtr t = make_send(a.inner(), to, source);
  double cpu0 = cpu_seconds();
  auto t0 = Clock::now();
  sender::start(a.shared(), t);
  while (!t->status().finished() || t->started.load())
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  Run r{std::chrono::duration<double>(Clock::now() - t0).count(), cpu_seconds() - cpu0};
  if (t->status() != transfer::Status::Completed)
    throw std::runtime_error("transfer ended " + std::string(t->status().word()));
  return r;
}

}  // namespace

int main(int argc, char** argv) {
  fs::path base = argc > 1 ? fs::path(argv[1]) : fs::path("/dev/shm");
  std::uint64_t mib = argc > 2 ? std::strtoull(argv[2], nullptr, 10) : 1024;
  fs::path root = base / ("korvexa-bench-" + std::to_string(::getpid()));
  fs::create_directories(root / "src" / "small");
  try {
    std::printf("sha256 (OpenSSL, one core): %.0f MB/s\n", sha256_mbps());

    write_random(root / "src" / "big.bin", mib << 20);
    for (int i = 0; i < 20000; ++i) {
      fs::path p = root / "src" / "small" / ("d" + std::to_string(i / 500)) /
                   ("f" + std::to_string(i) + ".txt");
      fs::create_directories(p.parent_path());
      std::ofstream(p) << "small file " << i << '\n';
    }
    double rss_before = peak_mib();

    Engine a = start(root, "Alpha");
    Engine b = start(root, "Beta");
    if (!a.inner().add_trusted(b.inner().my_info(), "sas") ||
        !b.inner().add_trusted(a.inner().my_info(), "sas"))
      throw std::runtime_error("pairing");
    auto exchange = std::make_shared<session::MemoryExchange>();
    a.inner().connector.with([&](auto& c) { c = exchange; });
    b.inner().connector.with([&](auto& c) { c = exchange; });
    link(a.inner(), b.shared());
    link(b.inner(), a.shared());
    const std::string& to = b.inner().identity.device_id();

    Run big = run_send(a, to, root / "src" / "big.bin");
    double mb = static_cast<double>(mib << 20) / 1e6;
    std::printf(
        "%llu MiB file: %.2f s, %.0f MB/s, %.2f CPU s, peak memory %.0f MiB (%.0f MiB before the "
        "engines)\n",
        static_cast<unsigned long long>(mib), big.seconds, mb / big.seconds, big.cpu, peak_mib(),
        rss_before);

    Run small = run_send(a, to, root / "src" / "small");
    std::printf("20000 small files: %.2f s, %.0f files/s, %.2f CPU s, peak memory %.0f MiB\n",
                small.seconds, 20000 / small.seconds, small.cpu, peak_mib());

    a.inner().drop_sessions();
    b.inner().drop_sessions();
  } catch (const std::exception& e) {
    std::fprintf(stderr, "transfer_bench: %s\n", e.what());
    fs::remove_all(root);
    return 1;
  }
  fs::remove_all(root);
  return 0;
}
