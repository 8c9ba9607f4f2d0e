// Peak memory of one engine under the most streams a peer may open, at the
// largest chunk size: a hub engine receives from and sends to four peer
// engines at once, one session each way per peer, every session carrying 32
// streams (so 128 receives and 128 sends at the hub). Prints the process's
// peak resident memory beside the chunk budgets of the engines in it, first
// for one stream, then for all of them: the difference between the two runs
// is what the streams themselves add on top of the budget.
//
// All engines share one process, so the figures cover five engines (five
// budgets). The runtime gets a blocking pool large enough for one reader per
// send: each send's chunk reader holds a pool thread for its whole length.
//
// Usage: memory_bench [folder, default /tmp] [peers, default 4] [streams, default 32]

#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

#include "engine/engine.hpp"
#include "engine/inner.hpp"
#include "session/connector.hpp"
#include "support/bench_support.hpp"
#include "transfer/chunk_budget.hpp"

namespace fs = std::filesystem;
using namespace korvexa;
using namespace korvexa::bench;

namespace {

constexpr std::uint64_t kChunk = 8388608;  // the largest chunk size a receiver takes
constexpr double kMiB = 1048576.0;

Engine start_on(rt::Runtime& runtime, const fs::path& root, const std::string& name) {
  EngineConfig c;
  c.data_dir = root / name / "data";
  c.default_receive_dir = root / name / "received";
  c.default_name = name;
  c.pair_base = "https://korvexa.example/p";
  Result<Engine> e = runtime.block_on([](EngineConfig cfg) -> rt::awaitable<Result<Engine>> {
    co_return Engine::start(std::move(cfg));
  }(std::move(c)));
  if (!e) throw std::runtime_error("engine: " + e.error().code);
  Result<> s = e->update_settings(*json::parse(R"({"chunkSizeKb":8192})"));
  if (!s) throw std::runtime_error("settings: " + s.error().code);
  return std::move(*e);
}

// Starts every send at once on the runtime and waits until all have ended.
double run_all(rt::Runtime& runtime, std::vector<std::pair<Engine*, TransferPtr>> sends) {
  const auto t0 = Clock::now();
  runtime.block_on([](std::vector<std::pair<Engine*, TransferPtr>>& all) -> rt::awaitable<void> {
    for (auto& [from, t] : all)
      sender::start(from->shared(), t);
    co_return;
  }(sends));
  for (auto& [from, t] : sends) {
    while (!t->status().finished() || t->started.load())
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    if (t->status() != transfer::Status::Completed)
      throw std::runtime_error("transfer ended " + std::string(t->status().word()));
  }
  return std::chrono::duration<double>(Clock::now() - t0).count();
}

}  // namespace

int main(int argc, char** argv) {
  fs::path base = argc > 1 ? fs::path(argv[1]) : fs::path("/tmp");
  const int peers = argc > 2 ? std::atoi(argv[2]) : 4;
  const int streams = argc > 3 ? std::atoi(argv[3]) : 32;
  fs::path root = base / ("korvexa-memory-bench-" + std::to_string(::getpid()));
  fs::create_directories(root / "src");
  try {
    rt::Runtime runtime(rt::Runtime::Options{4, static_cast<unsigned>(2 * peers * streams + 16)});
    const fs::path file = root / "src" / "one-chunk.bin";
    write_random(file, kChunk);
    const double before = peak_mib();

    Engine hub = start_on(runtime, root, "Hub");
    std::vector<std::unique_ptr<Engine>> others;
    auto exchange = std::make_shared<session::MemoryExchange>();
    hub.inner().connector.with([&](auto& c) { c = exchange; });
    for (int i = 0; i < peers; ++i) {
      others.push_back(
          std::make_unique<Engine>(start_on(runtime, root, "Peer" + std::to_string(i))));
      others.back()->inner().connector.with([&](auto& c) { c = exchange; });
      runtime.block_on([](Engine& a, Engine& b) -> rt::awaitable<void> {
        join(a, b);
        co_return;
      }(hub, *others.back()));
    }
    const double engines = peak_mib();
    const double budgets = static_cast<double>(transfer::kChunkBudget) * (peers + 1) / kMiB;
    std::printf(
        "chunk size %.0f MiB; chunk budget %.0f MiB per engine (%.0f MiB for the %d engines)\n",
        kChunk / kMiB, transfer::kChunkBudget / kMiB, budgets, peers + 1);
    std::printf("peak memory before the engines %.0f MiB, with them idle %.0f MiB\n", before,
                engines);

    auto round = [&](int per_peer) {
      std::vector<std::pair<Engine*, TransferPtr>> sends;
      for (auto& peer : others) {
        const std::string& to = peer->inner().identity.device_id();
        const std::string& back = hub.inner().identity.device_id();
        for (int s = 0; s < per_peer; ++s) {
          sends.emplace_back(&hub, test::make_send(hub.inner(), to, {file}));
          sends.emplace_back(peer.get(), test::make_send(peer->inner(), back, {file}));
        }
      }
      const double seconds = run_all(runtime, std::move(sends));
      const auto& pools = hub.inner().chunk_budget;
      std::printf(
          "%d session(s) each way x %d stream(s): %.1f s; peak memory %.0f MiB; hub's chunk "
          "buffers at most %.0f MiB sending, %.0f MiB receiving\n",
          peers, per_peer, seconds, peak_mib(), pools.sends->peak() / kMiB,
          pools.receives->peak() / kMiB);
    };
    round(1);
    round(streams);
    std::printf("target: peak within %.0f MiB (the budgets) plus a fixed overhead\n", budgets);

    hub.inner().drop_sessions();
    for (auto& peer : others)
      peer->inner().drop_sessions();
  } catch (const std::exception& e) {
    std::fprintf(stderr, "memory_bench: %s\n", e.what());
    fs::remove_all(root);
    return 1;
  }
  fs::remove_all(root);
  return 0;
}
