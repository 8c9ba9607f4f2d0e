#pragma once
// Time for tasks, on the system's one clock (base/clock.hpp): sleeps,
// intervals, time-outs, and waiting for the first of several operations.
//
// While a clock::Manual is installed the monotonic clock stands still except
// when advanced; the timers then cap every wait of the reactor at 1 ms and
// look at the clock again, so a Manual::advance makes due timers fire within
// about a millisecond of real time. Arm a timer after installing the manual
// clock: an expiry computed from the real clock stays where it was.
//
// Waiting for the first of several operations: first_of(a, b, ...) starts
// every operation as a child of the calling task (on its strand), returns
// the result of the first to complete and cancels the others, waiting for
// them to finish. The primitives of rt/ take nothing when they lose: a lost
// receive leaves its item in the channel, a lost notify wait leaves the
// permit, a lost lock is released. When several are ready at the moment of
// the call, the first listed wins, so list the sources by priority.
//
// Prefer first_of to Asio's `||` operator: `||` waits for the first operation
// to *succeed*, so an operation that throws is silently ignored while the
// others go on (a failing operation inside a `||` time-out would wait for the
// whole time-out and then report it).

#include <chrono>
#include <cstddef>
#include <exception>
#include <optional>
#include <tuple>
#include <type_traits>
#include <utility>
#include <variant>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/basic_waitable_timer.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/deferred.hpp>
#include <boost/asio/experimental/parallel_group.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "base/clock.hpp"
#include "rt/runtime.hpp"

namespace korvexa::rt {

using Duration = MonoClock::duration;
using TimePoint = MonoClock::time_point;

// Wait traits of the runtime's timers: a normal wait on the real clock, at
// most kManualPoll at a time while a manual clock is installed.
struct TimerWaitTraits {
  static constexpr Duration kManualPoll = std::chrono::milliseconds(1);
  static Duration to_wait_duration(const Duration& d) noexcept;
  static Duration to_wait_duration(const TimePoint& t) noexcept;
};

using Timer = boost::asio::basic_waitable_timer<MonoClock, TimerWaitTraits, Executor>;

// Suspends the calling task; cancellable.
[[nodiscard]] awaitable<void> sleep(Duration d);
[[nodiscard]] awaitable<void> sleep_until(TimePoint t);

// What an interval does with ticks it could not deliver on time (the task was
// busy, or the machine slept).
enum class MissedTicks {
  burst,  // deliver them back to back until caught up, then keep the schedule
  skip,   // drop them and tick at the next multiple of the period
};

// A repeating timer. The first tick() completes at once; then one per period,
// counted from the construction, not from each tick. A tick() that is
// cancelled (or loses a first_of) does not use up its tick.
class Interval {
 public:
  Interval(const Executor& ex, Duration period, MissedTicks missed = MissedTicks::burst);

  [[nodiscard]] awaitable<void> tick();
  // Restarts the schedule: the next tick comes one period from now.
  void reset();
  [[nodiscard]] Duration period() const noexcept { return period_; }

 private:
  Timer timer_;
  Duration period_;
  MissedTicks missed_;
  TimePoint next_;
};

namespace detail {

template <class T>
struct RaceValue {
  using type = T;
};
template <>
struct RaceValue<void> {
  using type = std::monostate;
};
template <class T>
using race_value_t = typename RaceValue<T>::type;

// co_spawn needs a default-constructible result.
template <class T>
awaitable<std::optional<race_value_t<T>>> race_wrap(awaitable<T> op) {
  if constexpr (std::is_void_v<T>) {
    co_await std::move(op);
    co_return std::monostate{};
  } else {
    co_return std::optional<T>(co_await std::move(op));
  }
}

template <class Variant, std::size_t I, class Tuple>
Variant race_pick(Tuple& results, std::size_t winner) {
  if constexpr (I + 1 < std::variant_size_v<Variant>) {
    if (winner != I) return race_pick<Variant, I + 1>(results, winner);
  }
  std::exception_ptr& error = std::get<1 + 2 * I>(results);
  if (error) std::rethrow_exception(error);
  return Variant(std::in_place_index<I>, std::move(*std::get<2 + 2 * I>(results)));
}

}  // namespace detail

// The result of the first operation to complete, as the alternative at its
// position (void operations give std::monostate). An exception thrown by
// that first operation is rethrown; the others' outcomes are dropped.
template <class... Ts>
awaitable<std::variant<detail::race_value_t<Ts>...>> first_of(awaitable<Ts>... ops) {
  static_assert(sizeof...(Ts) >= 2, "first_of needs at least two operations");
  using Variant = std::variant<detail::race_value_t<Ts>...>;
  auto ex = co_await boost::asio::this_coro::executor;
  auto results =
      co_await boost::asio::experimental::make_parallel_group(
          boost::asio::co_spawn(ex, detail::race_wrap(std::move(ops)), boost::asio::deferred)...)
          .async_wait(boost::asio::experimental::wait_for_one(),
                      boost::asio::as_tuple(boost::asio::use_awaitable));
  co_return detail::race_pick<Variant, 0>(results, std::get<0>(results)[0]);
}

// The operation's result, or nullopt when d passed first (the operation is
// then cancelled).
template <class T>
requires(!std::is_void_v<T>) awaitable<std::optional<T>> timeout(Duration d, awaitable<T> op) {
  auto r = co_await first_of(std::move(op), sleep(d));
  if (r.index() == 0) co_return std::optional<T>(std::move(std::get<0>(r)));
  co_return std::nullopt;
}

// True when the operation finished within d; else it was cancelled.
awaitable<bool> timeout(Duration d, awaitable<void> op);

}  // namespace korvexa::rt
