// End-to-end transfer between two engines of one process over in-memory
// sessions, files on a tmpfs: one 1 GiB file, then 20000 small files.
// Prints MB/s, files/s, CPU seconds and peak memory, and OpenSSL's
// single-core SHA-256 speed measured in the same run for comparison (the
// data of a file is hashed three times: by the sender's reader, by the
// receiver's chunk check and by its final pass).
//
// Usage: transfer_bench [folder on a tmpfs, default /dev/shm] [MiB, default 1024]

#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <stdexcept>
#include <string>
#include <vector>

#include <openssl/evp.h>

#include "engine/engine.hpp"
#include "engine/inner.hpp"
#include "session/connector.hpp"
#include "session/session.hpp"
#include "support/bench_support.hpp"

namespace fs = std::filesystem;
using namespace korvexa;
using namespace korvexa::bench;

namespace {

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

    Engine a = start_engine(root, "Alpha");
    Engine b = start_engine(root, "Beta");
    join(a, b);
    auto exchange = std::make_shared<session::MemoryExchange>();
    a.inner().connector.with([&](auto& c) { c = exchange; });
    b.inner().connector.with([&](auto& c) { c = exchange; });
    const std::string& to = b.inner().identity.device_id();

    Figures big = timed_send(a, to, root / "src" / "big.bin");
    double mb = static_cast<double>(mib << 20) / 1e6;
    std::printf(
        "%llu MiB file: %.2f s, %.0f MB/s, %.2f CPU s, peak memory %.0f MiB (%.0f MiB before the "
        "engines)\n",
        static_cast<unsigned long long>(mib), big.seconds, mb / big.seconds, big.cpu, peak_mib(),
        rss_before);

    Figures small = timed_send(a, to, root / "src" / "small");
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
