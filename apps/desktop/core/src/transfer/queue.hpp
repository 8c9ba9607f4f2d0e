#pragma once
// The transfer scheduler: a pass every 500 ms, and at once when the engine's
// `wake` is notified. Each pass notices a sleep of the machine (a gap of more
// than 20 s between passes drops every session and restarts the network
// tasks), samples transfer speeds, shuts sessions idle for more than 60 s,
// starts due outgoing transfers, oldest first, while fewer than
// concurrentTransfers sends run (paused sends do not count; a transfer whose
// peer is unreachable waits without taking a slot), and keeps at most 30
// finished transfers without a task in memory.

#include <cstdint>
#include <memory>

#include <boost/asio/awaitable.hpp>

namespace korvexa {
struct Inner;
}

namespace korvexa::queue {

// More than this between two passes means the machine slept.
inline constexpr std::int64_t kSleepGapMs = 20000;

// One pass. `previous_ms` is the wall-clock time of the previous pass (the
// task's start before the first); the pass sets it to its own time.
void pass(const std::shared_ptr<Inner>& engine, std::int64_t& previous_ms);

// Runs the passes for the life of the process.
[[nodiscard]] boost::asio::awaitable<void> run(std::shared_ptr<Inner> engine);

}  // namespace korvexa::queue
