#pragma once
// One outgoing transfer from its start until its outcome is recorded: a
// session to the peer, a stream on it, the offer and manifest, the
// receiver's answer, then the chunks the receiver lacks as 32 KiB data
// frames closed by chunk-end frames, with at most a window of bytes
// unacknowledged, re-sends of what the receiver reports missing, pause,
// resume and cancel from either side. Every send of the engine shares one
// speed limit.

#include <cstdint>
#include <memory>
#include <string>

#include "rt/runtime.hpp"

namespace korvexa {
struct Inner;
namespace transfer {
class Transfer;
}
}  // namespace korvexa

namespace korvexa::sender {

inline constexpr std::size_t kPiece = 32768;
inline constexpr std::uint64_t kWindow = 16777216;
inline constexpr std::size_t kManifestBatch = 24577;  // estimated text bytes
inline constexpr std::uint32_t kMaxMissing = 5;

struct Outcome {
  enum Kind : std::uint8_t {
    Done,         // the receiver confirmed the whole transfer
    Cancelled,    // by the user or the peer
    Failed,       // with `code`
    Interrupted,  // the stream or session was lost; retried later
  };
  Kind kind = Interrupted;
  std::string code;

  bool operator==(const Outcome&) const = default;
};

// Starts the send at most once: swaps the transfer's started flag, sets
// connecting and spawns the task (resumed when the status was not pending).
void start(const std::shared_ptr<Inner>& engine, const std::shared_ptr<transfer::Transfer>& t);

// Connects, runs the protocol on a new stream, tells the peer about a
// failure or cancel, and records the outcome.
[[nodiscard]] rt::awaitable<void> task(std::shared_ptr<Inner> engine,
                                       std::shared_ptr<transfer::Transfer> t, bool resumed);

// Maps the outcome onto the transfer's status (an interruption of a
// cancelled transfer cancels it), clears started and wakes the scheduler.
void finish(Inner& engine, transfer::Transfer& t, const Outcome& outcome,
            const std::string& reason);

// 16 MiB, or four chunks when that is more.
[[nodiscard]] std::uint64_t window_for(std::uint32_t chunk) noexcept;

// Waits for the shared speed limit to let `bytes` of data go out:
// speedLimitKb of the settings, read every time; 0 means no limit.
[[nodiscard]] rt::awaitable<void> pace(Inner& engine, std::size_t bytes);

// Makes the engine start sends through start().
void install(Inner& engine);

}  // namespace korvexa::sender
