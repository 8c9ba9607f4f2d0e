#pragma once
// One transfer in memory, shared between the engine's transfer map, the
// scheduler, the sender or receiver task and the snapshot. Its view (the
// stored and shown form) and the bookkeeping behind speed, average speed and
// retries live under one lock; bytes done are counted outside it.
//
// Every status change goes through Inner::set_status, which enforces the
// transition table of transfer/state.hpp.

#include <atomic>
#include <chrono>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <unordered_map>

#include "base/clock.hpp"
#include "base/result.hpp"
#include "rt/watch.hpp"
#include "transfer/state.hpp"
#include "views.hpp"

namespace korvexa {
class Db;
}

namespace korvexa::transfer {

// What the running sender or receiver task is told to do.
enum class Ctl : std::uint8_t { Go = 0, Pause = 1, Cancel = 2 };

class Transfer {
 public:
  struct State {
    TransferView view;
    std::chrono::nanoseconds active{0};  // time the active clock ran
    MonoClock::time_point last_tick;     // last speed sample
    std::uint64_t last_bytes = 0;        // live_bytes at the last sample
    std::optional<MonoClock::time_point> active_since;
    std::int64_t next_try_at = 0;   // wall-clock ms; 0: at once
    std::uint64_t moved_bytes = 0;  // bytes this process carried
    std::uint32_t attempts = 0;     // interruptions since the last resume
    bool user_paused = false;
  };

  // Use Transfer::make.
  Transfer(const TransferView& view, bool paused, bool stored);

  [[nodiscard]] static std::shared_ptr<Transfer> make(const TransferView& view, bool paused,
                                                      bool stored);

  // Every stored transfer not completed, failed or cancelled, oldest first;
  // one that was not pending is stored as interrupted first, since no task
  // can be running for it after a start.
  [[nodiscard]] static Result<std::unordered_map<std::string, std::shared_ptr<Transfer>>> load(
      Db& db);

  // A speed sample; true when the view may have changed.
  bool tick();
  // A copy of the view with doneBytes and eta brought up to date.
  [[nodiscard]] TransferView view() const;
  [[nodiscard]] Status status() const;

  const std::string id;
  const std::string peer_id;
  rt::Watch<Ctl> ctl;
  mutable std::mutex mutex;  // guards state
  State state;
  std::atomic<std::uint64_t> live_bytes{0};
  const bool is_send;
  std::atomic<bool> started{false};
  const bool stored;
};

}  // namespace korvexa::transfer
