#pragma once
// The one clock of the system. Every time-based rule (timers, idle times,
// expiries, stored times) reads it, so tests can install a manual clock and
// move time forward instead of sleeping.

#include <chrono>
#include <cstdint>

namespace korvexa {

// Monotonic time for durations and timers.
struct MonoClock {
  using duration = std::chrono::nanoseconds;
  using rep = duration::rep;
  using period = duration::period;
  using time_point = std::chrono::time_point<MonoClock>;
  static constexpr bool is_steady = true;
  static time_point now() noexcept;
};

// Wall-clock milliseconds since the Unix epoch; 0 when the clock reads earlier.
[[nodiscard]] std::int64_t now_ms() noexcept;

namespace clock {

// While an instance lives, both clocks stand still except when advanced.
// One at a time; meant for tests.
class Manual {
 public:
  explicit Manual(std::int64_t wall_ms = 1'767'225'600'000);  // 2026-01-01T00:00:00Z
  ~Manual();
  Manual(const Manual&) = delete;
  Manual& operator=(const Manual&) = delete;

  void advance(std::chrono::nanoseconds by);
  void set_wall_ms(std::int64_t wall_ms);  // moves the wall clock only
};

// True while a Manual clock is installed.
[[nodiscard]] bool manual_active() noexcept;

}  // namespace clock
}  // namespace korvexa
