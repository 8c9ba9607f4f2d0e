// How fast the store records and lists verified chunk digests, the two
// statements a receive runs once per chunk (kept prepared in the cache),
// against a statement prepared for each call (recording a finished file).

#include <stdlib.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <string>

#include "db/db.hpp"

using namespace korvexa;
using Clock = std::chrono::steady_clock;

int main() {
  std::string tmpl = "/tmp/korvexa-bench-XXXXXX";
  // mkdtemp replaces the X characters in place, so tmpl holds the real directory name only after
  // this call.
  if (!mkdtemp(tmpl.data())) return 1;
  const std::filesystem::path dir = tmpl;
  {
    // The inner block destroys the database handle before the directory is removed.
    auto db = Db::open(dir / "korvexa.db");
    if (!db) return std::fprintf(stderr, "open: %s\n", db.error().code.c_str()), 1;
    StoredTransfer t;
    t.view.id = "bench";
    t.view.direction = "receive";
    t.view.kind = "file";
    std::vector<StoredFile> files(1000);
    for (std::uint32_t i = 0; i < files.size(); ++i) {
      files[i].idx = i;
      files[i].item.p = "f" + std::to_string(i);
      files[i].status = "pending";
    }
    // The transfer and its files are stored before the clock starts, so the figures below leave
    // this setup out.
    if (!db->insert_transfer(t, files)) return 1;

    constexpr std::uint32_t kChunks = 50'000;
    ChunkDigest digest{};
    auto start = Clock::now();
    for (std::uint32_t c = 0; c < kChunks; ++c) {
      // Varies the first byte so that neighbouring digests differ; it wraps, so chunk 256 has 0
      // again.
      digest[0] = static_cast<std::uint8_t>(c);
      // c % 4 spreads the chunks over files 0 to 3, 12,500 each; file 1 gets chunks 1, 5, 9 and so
      // on.
      if (!db->add_chunk("bench", c % 4, c, digest)) return 1;
    }
    double s = std::chrono::duration<double>(Clock::now() - start).count();
    std::printf("add_chunk: %u digests in %.3f s, %.0f per second\n", kChunks, s, kChunks / s);

    start = Clock::now();
    std::size_t listed = 0;
    // Each of the four lists is read 25 times. 100 lists of 12,500 make listed 1,250,000, and
    // listed / 100 prints the length of one.
    for (int i = 0; i < 100; ++i)
      listed += db->chunks("bench", i % 4)->size();
    s = std::chrono::duration<double>(Clock::now() - start).count();
    std::printf("chunks: 100 lists of %zu digests in %.3f s, %.0f digests per second\n",
                listed / 100, s, listed / s);

    // Finishes each of the 1000 files once.
    start = Clock::now();
    for (std::uint32_t i = 0; i < files.size(); ++i)
      if (!db->file_done("bench", i, "done", "/in/f")) return 1;
    s = std::chrono::duration<double>(Clock::now() - start).count();
    std::printf(
        "file_done (prepared per call, 2 statements in a transaction): %zu in %.3f s, "
        "%.0f per second\n",
        files.size(), s, files.size() / s);
  }
  std::filesystem::remove_all(dir);
}
