#include "rt/time.hpp"

#include <atomic>
#include <chrono>
#include <memory>
#include <optional>
#include <stdexcept>
#include <thread>

#include <gtest/gtest.h>
#include <boost/asio/error.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/system/system_error.hpp>

#include "base/clock.hpp"
#include "rt/notify.hpp"
#include "rt/runtime.hpp"
#include "support/rt_wait.hpp"
#include "support/wait.hpp"

using namespace korvexa;
using namespace std::chrono_literals;
using rt::awaitable;
using test::completes_within;
using test::wait_until;

namespace {

// Waits forever (until cancelled) and records how it ended.
awaitable<int> wait_forever(std::shared_ptr<rt::Notify> never, std::atomic<bool>* aborted) {
  try {
    co_await never->wait();
  } catch (const boost::system::system_error& e) {
    *aborted = e.code() == boost::asio::error::operation_aborted;
    throw;
  }
  co_return 0;
}

awaitable<int> value_soon(int v) {
  co_await boost::asio::post(boost::asio::use_awaitable);
  co_return v;
}

}  // namespace

TEST(Time, TimeoutFiresWhenTheManualClockPassesItWithoutRealWaiting) {
  clock::Manual manual;
  auto never = std::make_shared<rt::Notify>();
  std::atomic<bool> armed{false}, aborted{false}, done{false};
  std::optional<int> result = 5;

  rt::spawn([](std::shared_ptr<rt::Notify> never, std::atomic<bool>* armed,
               std::atomic<bool>* aborted, std::atomic<bool>* done,
               std::optional<int>* result) -> awaitable<void> {
    // The time-out's timer is armed when its child starts, right after the
    // operation's child first suspends; this post runs after both.
    auto op = [](std::shared_ptr<rt::Notify> never, std::atomic<bool>* armed,
                 std::atomic<bool>* aborted) -> awaitable<int> {
      co_await boost::asio::post(boost::asio::use_awaitable);
      *armed = true;
      co_return co_await wait_forever(never, aborted);
    };
    *result = co_await rt::timeout(30s, op(never, armed, aborted));
    *done = true;
  }(never, &armed, &aborted, &done, &result));

  ASSERT_TRUE(wait_until([&] { return armed.load(); }));
  manual.advance(29'999ms);
  std::this_thread::sleep_for(20ms);
  EXPECT_FALSE(done) << "fired before 30 s had passed on the clock";
  manual.advance(1ms);
  ASSERT_TRUE(wait_until([&] { return done.load(); }, 2s));
  EXPECT_EQ(result, std::nullopt);
  EXPECT_TRUE(aborted) << "the timed-out operation was not cancelled";
}

TEST(Time, TimeoutPassesOnTheResultOfAnOperationThatFinishesInTime) {
  EXPECT_EQ(rt::block_on(rt::timeout(30s, value_soon(42))), 42);
  EXPECT_TRUE(rt::block_on(rt::timeout(30s, []() -> awaitable<void> { co_return; }())));
}

TEST(Time, SleepFollowsTheManualClock) {
  clock::Manual manual;
  std::atomic<bool> woke{false};
  rt::spawn([](std::atomic<bool>* woke) -> awaitable<void> {
    co_await rt::sleep(1h);
    *woke = true;
  }(&woke));
  // Keep moving the clock until the sleeper (armed at some point) wakes; an
  // hour of clock time costs a few real milliseconds.
  ASSERT_TRUE(wait_until(
      [&] {
        manual.advance(30min);
        return woke.load();
      },
      5s));
}

TEST(Time, IntervalTicksAtOnceThenOncePerPeriodAndDeliversMissedTicks) {
  clock::Manual manual;
  rt::block_on([](clock::Manual& manual) -> awaitable<void> {
    rt::Interval interval(co_await boost::asio::this_coro::executor, 500ms);
    EXPECT_TRUE(co_await completes_within(interval.tick())) << "first tick must come at once";
    EXPECT_FALSE(co_await completes_within(interval.tick()));
    // The tick that lost the race above is still owed.
    manual.advance(500ms);
    EXPECT_TRUE(co_await completes_within(interval.tick()));
    EXPECT_FALSE(co_await completes_within(interval.tick()));

    // Busy for two seconds: the four missed ticks come back to back.
    manual.advance(2s);
    for (int i = 0; i < 4; ++i)
      EXPECT_TRUE(co_await completes_within(interval.tick())) << i;
    EXPECT_FALSE(co_await completes_within(interval.tick()));
  }(manual));
}

TEST(Time, IntervalCanSkipMissedTicks) {
  clock::Manual manual;
  rt::block_on([](clock::Manual& manual) -> awaitable<void> {
    rt::Interval interval(co_await boost::asio::this_coro::executor, 500ms, rt::MissedTicks::skip);
    EXPECT_TRUE(co_await completes_within(interval.tick()));
    manual.advance(2200ms);
    EXPECT_TRUE(co_await completes_within(interval.tick()));
    EXPECT_FALSE(co_await completes_within(interval.tick()));
    // Back on the original schedule: the next tick is at 2.5 s.
    manual.advance(300ms);
    EXPECT_TRUE(co_await completes_within(interval.tick()));
  }(manual));
}

TEST(Time, FirstOfReturnsTheFirstAndCancelsTheOthers) {
  auto never = std::make_shared<rt::Notify>();
  std::atomic<bool> first_aborted{false}, last_aborted{false};
  auto r = rt::block_on(rt::first_of(wait_forever(never, &first_aborted), value_soon(7),
                                     wait_forever(never, &last_aborted)));
  ASSERT_EQ(r.index(), 1u);
  EXPECT_EQ(std::get<1>(r), 7);
  EXPECT_TRUE(first_aborted);
  EXPECT_TRUE(last_aborted);
}

TEST(Time, FirstOfRethrowsTheFailureOfTheFirstToFinish) {
  auto failing = []() -> awaitable<int> {
    co_await boost::asio::post(boost::asio::use_awaitable);
    throw std::runtime_error("broken");
  };
  // Asio's || would ignore the failure and wait the whole hour.
  EXPECT_THROW(rt::block_on(rt::timeout(1h, failing())), std::runtime_error);
}
