/*
 * Serves monotonic and wall time from the system clocks or from two process-wide counters, chosen
 * at each reading by one flag. Installing a manual clock fills the counters first and raises the
 * flag last with a release store, so a thread that sees the flag also sees the starting values.
 * Removing it only lowers the flag.
 */
#include "base/clock.hpp"

#include <atomic>
#include <cassert>

namespace korvexa {
namespace {

std::atomic<bool> g_manual{false};
std::atomic<std::int64_t> g_mono_ns{0};
std::atomic<std::int64_t> g_wall_ns{0};

}  // namespace

MonoClock::time_point MonoClock::now() noexcept {
  if (g_manual.load(std::memory_order_acquire))
    return time_point(duration(g_mono_ns.load(std::memory_order_acquire)));
  return time_point(std::chrono::duration_cast<duration>(
      std::chrono::steady_clock::now().time_since_epoch()));
}

std::int64_t now_ms() noexcept {
  std::int64_t ms;
  if (g_manual.load(std::memory_order_acquire)) {
    ms = g_wall_ns.load(std::memory_order_acquire) / 1'000'000;
  } else {
    ms = std::chrono::duration_cast<std::chrono::milliseconds>(
             std::chrono::system_clock::now().time_since_epoch())
             .count();
  }
  return ms < 0 ? 0 : ms;
}

namespace clock {

Manual::Manual(std::int64_t wall_ms) {
  [[maybe_unused]] bool was = g_manual.load();
  assert(!was && "only one manual clock at a time");
  // Start the monotonic reading where the real one stands, so timers armed
  // before the switch keep sensible expiries.
  g_mono_ns.store(std::chrono::duration_cast<std::chrono::nanoseconds>(
                      std::chrono::steady_clock::now().time_since_epoch())
                      .count());
  // Kept in nanoseconds so that advance() can add one count to both clocks; wall_ms must stay
  // below about 9.2e12 for the product to fit.
  g_wall_ns.store(wall_ms * 1'000'000);
  g_manual.store(true, std::memory_order_release);
}

Manual::~Manual() { g_manual.store(false, std::memory_order_release); }

void Manual::advance(std::chrono::nanoseconds by) {
  // Two separate additions: another thread may briefly see one clock moved and the other not.
  g_mono_ns.fetch_add(by.count(), std::memory_order_acq_rel);
  g_wall_ns.fetch_add(by.count(), std::memory_order_acq_rel);
}

void Manual::set_wall_ms(std::int64_t wall_ms) {
  g_wall_ns.store(wall_ms * 1'000'000, std::memory_order_release);
}

bool manual_active() noexcept { return g_manual.load(std::memory_order_acquire); }

}  // namespace clock
}  // namespace korvexa
