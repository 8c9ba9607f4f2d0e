/*
 * Exercises the coroutine mutex and semaphore: queueing order, exclusion across suspensions, and
 * what a cancelled waiter leaves behind. Except for the contention case, which spawns separate
 * tasks and polls an atomic from the test thread, contention is built inside one rt::block_on task
 * with operator&&, rt::first_of or rt::timeout. The cancellation cases finish by checking that the
 * lock or the permits have come back.
 */
#include "rt/mutex.hpp"

#include <atomic>
#include <chrono>
#include <memory>
#include <vector>

#include <gtest/gtest.h>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "rt/runtime.hpp"
#include "rt/time.hpp"
#include "support/rt_wait.hpp"
#include "support/wait.hpp"

using namespace korvexa;
using namespace std::chrono_literals;
using boost::asio::experimental::awaitable_operators::operator&&;
using rt::awaitable;
using test::completes_within;
using test::wait_until;

namespace {

awaitable<void> lock_and_record(rt::AsyncMutex& m, int id, std::vector<int>& order) {
  auto guard = co_await m.lock();
  // Recorded only once the lock is granted, so the vector shows the order of grants, not of
  // requests.
  order.push_back(id);
  co_await rt::sleep(1ms);  // held across a suspension
}

// Takes the caller's own guard by reference. The post yields once before unlocking, so siblings
// started earlier are already queued by then.
awaitable<void> release_soon(rt::AsyncMutex::Guard& guard) {
  co_await boost::asio::post(boost::asio::use_awaitable);
  guard.unlock();
}

}  // namespace

TEST(AsyncMutex, WaitersGetTheLockInTheOrderTheyAskedForIt) {
  rt::AsyncMutex m;
  auto order = rt::block_on([](rt::AsyncMutex& m) -> awaitable<std::vector<int>> {
    std::vector<int> order;
    // Taken before the children start, so that all three have to queue; otherwise the first would
    // get the lock without waiting.
    auto guard = co_await m.lock();
    // Children start in order on the task's strand and queue in that order.
    co_await (lock_and_record(m, 1, order) && lock_and_record(m, 2, order) &&
              lock_and_record(m, 3, order) && release_soon(guard));
    co_return order;
  }(m));
  EXPECT_EQ(order, (std::vector<int>{1, 2, 3}));
  EXPECT_FALSE(m.is_locked());
}

TEST(AsyncMutex, CancelledLockNeverLeavesTheMutexLocked) {
  rt::AsyncMutex m;
  // Cancelled while queued.
  auto held = m.try_lock();
  ASSERT_TRUE(held);
  EXPECT_EQ(rt::block_on(rt::timeout(5ms, m.lock())), std::nullopt);
  held.reset();
  // A cancelled waiter still in the queue could have been handed the lock by the reset and kept
  // it.
  EXPECT_FALSE(m.is_locked());

  // Handed the lock, then cancelled before it resumed: the winner unlocks and
  // finishes in one step.
  rt::block_on([](rt::AsyncMutex& m) -> awaitable<void> {
    auto guard = co_await m.lock();
    // release_soon unlocks, which hands the lock to the queued m.lock(), and then returns without
    // suspending, so it wins with index 1 while the lock() still holds an undelivered grant.
    auto r = co_await rt::first_of(m.lock(), release_soon(guard));
    EXPECT_EQ(r.index(), 1u);
  }(m));
  EXPECT_FALSE(m.is_locked()) << "a lost lock() kept the mutex";
  EXPECT_TRUE(m.try_lock().has_value());
}

TEST(AsyncMutex, ExcludesAcrossSuspensionsUnderContention) {
  auto m = std::make_shared<rt::AsyncMutex>();
  auto counter = std::make_shared<int>(0);  // deliberately not atomic
  std::atomic<int> finished{0};
  constexpr int kTasks = 8, kRounds = 200;
  for (int t = 0; t < kTasks; ++t) {
    rt::spawn([](std::shared_ptr<rt::AsyncMutex> m, std::shared_ptr<int> counter,
                 std::atomic<int>* finished) -> awaitable<void> {
      for (int i = 0; i < kRounds; ++i) {
        auto guard = co_await m->lock();
        // Read, suspend, write: if two tasks were inside together, both could read 5 and both
        // write 6, losing a round. With exclusion the total is 8 * 200 = 1600.
        int v = *counter;
        co_await boost::asio::post(boost::asio::use_awaitable);
        *counter = v + 1;
      }
      ++*finished;
    }(m, counter, &finished));
  }
  ASSERT_TRUE(wait_until([&] { return finished == kTasks; }, 60s));
  EXPECT_EQ(*counter, kTasks * kRounds);
}

TEST(Semaphore, PermitsAreServedInOrderAndReturnedByCancelledWaiters) {
  rt::Semaphore sem(1);
  rt::block_on([](rt::Semaphore& sem) -> awaitable<void> {
    auto one = co_await sem.acquire();
    EXPECT_EQ(sem.available(), 0u);
    EXPECT_FALSE(sem.try_acquire().has_value());
    one.release();
    EXPECT_EQ(sem.available(), 1u);

    // A waiter asking for two holds back a later one asking for one...
    std::vector<int> order;
    auto big = [](rt::Semaphore& sem, std::vector<int>& order) -> awaitable<void> {
      auto p = co_await sem.acquire(2);
      order.push_back(2);
    };
    auto small = [](rt::Semaphore& sem, std::vector<int>& order) -> awaitable<void> {
      auto p = co_await sem.acquire(1);
      order.push_back(1);
    };
    auto add = [](rt::Semaphore& sem) -> awaitable<void> {
      co_await rt::sleep(5ms);
      sem.add_permits(1);
    };
    // One permit is free. big needs two and waits; small would fit but queues behind it. After 5
    // ms add makes it two, big takes both, and small runs once big's permits return.
    co_await (big(sem, order) && small(sem, order) && add(sem));
    EXPECT_EQ(order, (std::vector<int>{2, 1}));

    // ...until it gives up; then the later one goes ahead.
    EXPECT_EQ(sem.available(), 2u);
    auto hold = sem.try_acquire(1);
    // hold leaves one permit free, so acquire(2) cannot finish and blocks acquire(1) until the
    // time-out removes it from the queue.
    auto [gave_up, later] = co_await (rt::timeout(5ms, sem.acquire(2)) && sem.acquire(1));
    EXPECT_FALSE(gave_up.has_value());
    EXPECT_EQ(later.count(), 1u);
  }(sem));
  // One initial permit plus the one added; hold and later gave theirs back when the coroutine
  // ended.
  EXPECT_EQ(sem.available(), 2u);
}
