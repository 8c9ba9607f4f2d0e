/*
 * Sleeps and ticks share the Timer type, whose wait traits bound each reactor wait, and the timer
 * compares its expiry with MonoClock again before it completes. The void timeout() is a race
 * between the operation and sleep().
 */
#include "rt/time.hpp"

#include <boost/asio/cancellation_type.hpp>
#include <boost/asio/error.hpp>
#include <boost/system/system_error.hpp>

namespace korvexa::rt {

Duration TimerWaitTraits::to_wait_duration(const Duration& d) noexcept {
  if (clock::manual_active() && d > kManualPoll) return kManualPoll;
  return d;
}

Duration TimerWaitTraits::to_wait_duration(const TimePoint& t) noexcept {
  TimePoint now = MonoClock::now();
  Duration d = t > now ? t - now : Duration::zero();
  return to_wait_duration(d);
}

awaitable<void> sleep(Duration d) {
  Timer timer(co_await boost::asio::this_coro::executor, d);
  co_await timer.async_wait(boost::asio::use_awaitable);
}

awaitable<void> sleep_until(TimePoint t) {
  Timer timer(co_await boost::asio::this_coro::executor, t);
  co_await timer.async_wait(boost::asio::use_awaitable);
}

// A period of zero or less becomes one clock unit, because tick() divides by it.
Interval::Interval(const Executor& ex, Duration period, MissedTicks missed)
    : timer_(ex),
      period_(period > Duration::zero() ? period : Duration(1)),
      missed_(missed),
      next_(MonoClock::now()) {}

awaitable<void> Interval::tick() {
  // Setting the expiry cancels a wait still pending on timer_, so run one tick() at a time.
  timer_.expires_at(next_);
  co_await timer_.async_wait(boost::asio::use_awaitable);
  // The timer may have fired just as this tick lost a race; a tick that
  // nobody receives is kept for the next call.
  auto state = co_await boost::asio::this_coro::cancellation_state;
  if (state.cancelled() != boost::asio::cancellation_type::none)
    throw boost::system::system_error(boost::asio::error::operation_aborted);
  TimePoint now = MonoClock::now();
  // With next_ 100, period 10 and now 137, skip adds 10 * (3 + 1) and gets 140, while burst moves
  // to 110 and the following ticks return at once.
  if (missed_ == MissedTicks::skip && now >= next_ + period_) {
    next_ += period_ * ((now - next_) / period_ + 1);
  } else {
    next_ += period_;
  }
}

// A tick() already waiting keeps its old expiry.
void Interval::reset() {
  next_ = MonoClock::now() + period_;
}

// An exception from op passes through to the caller.
awaitable<bool> timeout(Duration d, awaitable<void> op) {
  auto r = co_await first_of(std::move(op), sleep(d));
  co_return r.index() == 0;
}

}  // namespace korvexa::rt
