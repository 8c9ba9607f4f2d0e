// Staging a folder of 200000 small files: the scan of the whole tree into
// manifest items, as Engine::stage runs it. Prints the seconds of the stage
// and the peak resident memory of the process.

#include <fcntl.h>
#include <sys/resource.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>

#include "engine/engine.hpp"
#include "engine/inner.hpp"
#include "rt/runtime.hpp"

namespace fs = std::filesystem;
using namespace korvexa;

namespace {

constexpr int kFolders = 200;
constexpr int kPerFolder = 1000;  // 200000 files in all

// On Linux ru_maxrss is in KiB and is a high-water mark that does not fall when memory is freed.
long peak_rss_kb() {
  rusage usage{};
  getrusage(RUSAGE_SELF, &usage);
  return usage.ru_maxrss;
}

double since(std::chrono::steady_clock::time_point t) {
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - t).count();
}

}  // namespace

int main() {
  const char* base = std::getenv("TMPDIR");
  fs::path root = fs::path(base != nullptr ? base : "/tmp") /
                  ("korvexa-scan-bench-" + std::to_string(::getpid()));
  fs::path tree = root / "tree";
  auto made = std::chrono::steady_clock::now();
  for (int d = 0; d < kFolders; ++d) {
    fs::path folder = tree / ("folder-" + std::to_string(d));
    fs::create_directories(folder);
    for (int f = 0; f < kPerFolder; ++f) {
      std::string p = folder.native() + "/file-" + std::to_string(f) + ".txt";
      int fd = ::open(p.c_str(), O_CREAT | O_WRONLY | O_CLOEXEC, 0644);
      // A short write counts as a failure too, so the tree cannot silently hold fewer than 200 x
      // 1000 x 8 = 1600000 bytes.
      if (fd < 0 || ::write(fd, "korvexa\n", 8) != 8) {
        std::perror(p.c_str());
        return 1;
      }
      ::close(fd);
    }
  }
  std::printf("tree: %d files of 8 bytes made in %.2f s\n", kFolders * kPerFolder, since(made));

  EngineConfig config;
  config.data_dir = root / "data";
  config.default_receive_dir = root / "received";
  config.default_name = "Bench";
  config.signaling_client = false;  // no service: the benchmark stays on this machine
  // The configuration goes in as a parameter, not a capture, so the coroutine frame holds its own
  // copy, which is then moved into Engine::start.
  Result<Engine> engine = rt::block_on([](EngineConfig c) -> rt::awaitable<Result<Engine>> {
    co_return Engine::start(std::move(c));
  }(config));
  if (!engine) {
    std::fprintf(stderr, "engine: %s\n", engine.error().code.c_str());
    return 1;
  }
  // Read after the tree is made and the engine has started, so the peak printed later exceeds this
  // only if staging went past both.
  const long before_kb = peak_rss_kb();
  auto start = std::chrono::steady_clock::now();
  Result<> staged = rt::block_on(engine->stage({tree}));
  const double seconds = since(start);
  if (!staged) {
    std::fprintf(stderr, "stage: %s\n", staged.error().code.c_str());
    return 1;
  }
  // The whole folder was passed as one path, so its totals are read from the first item; at()
  // throws if nothing was staged.
  StagedItem item = engine->inner().staged.lock()->at(0);
  std::printf("stage: %u files, %llu bytes in %.3f s\n", item.files,
              static_cast<unsigned long long>(item.size), seconds);
  std::printf("peak memory: %.1f MiB (%.1f MiB before staging)\n", peak_rss_kb() / 1024.0,
              before_kb / 1024.0);

  // With an error_code the removal does not throw, so a failed cleanup leaves the finished
  // benchmark's exit status at 0.
  std::error_code ec;
  fs::remove_all(root, ec);
  return 0;
}
