/*
 * Checks that a notification goes to one waiter or, with nobody waiting, is kept as a single
 * permit, and that a cancelled wait does not use it up. completes_within turns "would this wait
 * return" into a bool, so one check can show a permit is there and the next that none is left. The
 * wake-up cases spawn waiters that bump a shared atomic, which the test thread polls.
 */
#include "rt/notify.hpp"

#include <atomic>
#include <chrono>
#include <memory>
#include <thread>

#include <gtest/gtest.h>
#include <boost/asio/post.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "rt/runtime.hpp"
#include "rt/time.hpp"
#include "support/rt_wait.hpp"
#include "support/wait.hpp"

using namespace korvexa;
using namespace std::chrono_literals;
using rt::awaitable;
using test::completes_within;
using test::wait_until;

namespace {

// Holds its own shared_ptr, so the Notify lives as long as a task is waiting on it.
awaitable<void> wait_and_count(std::shared_ptr<rt::Notify> n, std::atomic<int>* woke) {
  co_await n->wait();
  ++*woke;
}

}  // namespace

TEST(Notify, NotificationsWithoutAWaiterStoreOnePermit) {
  struct Case {
    int notifies;
    bool first_ready;
  };
  for (Case c : {Case{0, false}, Case{1, true}, Case{2, true}, Case{5, true}}) {
    SCOPED_TRACE(c.notifies);
    rt::Notify n;
    for (int i = 0; i < c.notifies; ++i)
      n.notify_one();
    EXPECT_EQ(rt::block_on(completes_within(n.wait())), c.first_ready);
    EXPECT_FALSE(rt::block_on(completes_within(n.wait()))) << "more than one permit was stored";
  }
}

TEST(Notify, EachNotifyWakesOneWaiter) {
  auto n = std::make_shared<rt::Notify>();
  std::atomic<int> woke{0};
  rt::spawn(wait_and_count(n, &woke));
  rt::spawn(wait_and_count(n, &woke));
  // Nothing reports that a task has reached wait(), so this pause gives both time to get there.
  std::this_thread::sleep_for(20ms);  // both waiting
  n->notify_one();
  ASSERT_TRUE(wait_until([&] { return woke == 1; }));
  // wait_until returns as soon as the count is 1; the pause gives a wrongly woken second waiter
  // time to show up.
  std::this_thread::sleep_for(10ms);
  EXPECT_EQ(woke, 1);
  n->notify_one();
  ASSERT_TRUE(wait_until([&] { return woke == 2; }));
  EXPECT_FALSE(rt::block_on(completes_within(n->wait()))) << "no permit may be left over";
}

TEST(Notify, NotifyWaitersWakesEveryWaiterAndStoresNothing) {
  auto n = std::make_shared<rt::Notify>();
  std::atomic<int> woke{0};
  for (int i = 0; i < 3; ++i)
    rt::spawn(wait_and_count(n, &woke));
  // notify_waiters stores no permit, so a task that was not waiting yet would miss it and the
  // count would stay below 3.
  std::this_thread::sleep_for(20ms);
  n->notify_waiters();
  ASSERT_TRUE(wait_until([&] { return woke == 3; }));
  EXPECT_FALSE(rt::block_on(completes_within(n->wait())));
}

TEST(Notify, WaitThatLosesARaceLeavesThePermit) {
  rt::Notify n;
  // Cancelled while waiting: a later notify is kept.
  EXPECT_FALSE(rt::block_on(rt::timeout(5ms, n.wait())));
  n.notify_one();
  EXPECT_TRUE(rt::block_on(completes_within(n.wait())));

  // Handed the permit and cancelled before it ran: the winner notifies and
  // finishes in one step.
  auto winner = [](rt::Notify& n) -> awaitable<void> {
    // Yields first, so that n.wait() is already suspended when the notify comes.
    co_await boost::asio::post(boost::asio::use_awaitable);
    n.notify_one();
  };
  auto r = rt::block_on(rt::first_of(n.wait(), winner(n)));
  EXPECT_EQ(r.index(), 1u);
  EXPECT_TRUE(rt::block_on(completes_within(n.wait()))) << "the lost wait swallowed the permit";
}
