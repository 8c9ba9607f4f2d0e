/*
 * Checks a value that many receivers can follow, where each receiver remembers only whether there
 * is a change it has not seen, not how many. changed() waits for such a change, marks it as seen
 * and returns true, or returns false once the sending side is gone; get() then reads the latest
 * value. ChangeCounter is tested through the same kind of receiver, with bumps in place of values.
 */
#include "rt/watch.hpp"

#include <atomic>
#include <chrono>
#include <optional>
#include <thread>

#include <gtest/gtest.h>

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
enum class Link { connecting, up, closed };
}  // namespace

TEST(Watch, SubscriberWaitsForTheNextChangeAfterSubscribing) {
  rt::Watch<Link> link(Link::connecting);
  auto sub = link.subscribe();
  EXPECT_FALSE(sub.has_changed());
  EXPECT_FALSE(rt::block_on(completes_within(sub.changed())));

  link.set(Link::up);
  EXPECT_TRUE(sub.has_changed());
  EXPECT_TRUE(rt::block_on(sub.changed()));
  EXPECT_EQ(sub.get(), Link::up);
  // changed() has marked the change as seen, so the flag is down again until the next set.
  EXPECT_FALSE(sub.has_changed());

  // Setting the same value again is still a change.
  link.set(Link::up);
  EXPECT_TRUE(rt::block_on(completes_within(sub.changed())));
}

TEST(Watch, BurstOfChangesWhileBusyWakesOnceWithTheLatestValue) {
  rt::Watch<int> w(0);
  auto sub = w.subscribe();
  for (int i = 1; i <= 10; ++i)
    w.set(i);
  EXPECT_TRUE(rt::block_on(completes_within(sub.changed())));
  EXPECT_EQ(sub.get(), 10);
  EXPECT_FALSE(rt::block_on(completes_within(sub.changed())));
}

TEST(Watch, ModifyThatChangesNothingWakesNobody) {
  rt::Watch<Link> link(Link::closed);
  auto sub = link.subscribe();
  // The session's rule: connecting -> up only; a closed link stays closed.
  EXPECT_FALSE(link.modify([](Link& l) {
    // Returning false means nothing was changed: modify passes it on and no receiver is marked.
    // The link starts closed here, so this is the path taken.
    if (l != Link::connecting) return false;
    l = Link::up;
    return true;
  }));
  EXPECT_FALSE(sub.has_changed());
  EXPECT_EQ(link.get(), Link::closed);
}

TEST(Watch, WaiterOnAnotherThreadWakesAndEverySubscriberSeesTheChange) {
  rt::Watch<Link> link(Link::connecting);
  std::atomic<int> woke{0};
  for (int i = 0; i < 3; ++i) {
    // Each receiver is created on the test thread before its task is spawned, so even a task that
    // starts late cannot miss the set below.
    rt::spawn([](rt::WatchReceiver<Link> sub, std::atomic<int>* woke) -> awaitable<void> {
      auto v = co_await sub.wait_for([](Link l) { return l != Link::connecting; });
      if (v == Link::up) ++*woke;
    }(link.subscribe(), &woke));
  }
  std::this_thread::sleep_for(10ms);
  EXPECT_EQ(woke, 0);
  link.set(Link::up);
  ASSERT_TRUE(wait_until([&] { return woke == 3; }));
}

TEST(Watch, ChangedReportsTheEndOnlyAfterTheLastUnseenChange) {
  auto sub = [] {
    rt::Watch<int> w(1);
    auto s = w.subscribe();
    // A copy shares the state of the original, so the value set through it reaches the receiver
    // made from w.
    rt::Watch<int> copy = w;
    copy.set(2);
    return s;
  }();  // every Watch handle is gone now
  EXPECT_TRUE(rt::block_on(sub.changed()));
  EXPECT_EQ(sub.get(), 2);
  EXPECT_FALSE(rt::block_on(sub.changed()));
  // No further value can come, so the wait ends with nullopt instead of waiting for a 3.
  EXPECT_EQ(rt::block_on(sub.wait_for([](int v) { return v == 3; })), std::nullopt);
}

TEST(Watch, ChangeCounterCoalescesBumps) {
  // Held in an optional so that the counter can be destroyed in mid-test.
  std::optional<rt::ChangeCounter> changes(std::in_place);
  // This receiver never calls changed(), so its change is still unseen at the end.
  auto sub = changes->subscribe();
  std::atomic<int> snapshots{0};
  std::atomic<bool> busy{true}, ended{false};
  rt::spawn([](rt::WatchReceiver<std::uint64_t> sub, std::atomic<int>* snapshots,
               std::atomic<bool>* busy, std::atomic<bool>* ended) -> awaitable<void> {
    while (co_await sub.changed()) {
      ++*snapshots;
      // Keeps the subscriber inside its first snapshot until the test clears the flag.
      while (*busy)
        co_await rt::sleep(1ms);  // building the snapshot
    }
    *ended = true;
  }(changes->subscribe(), &snapshots, &busy, &ended));

  changes->bump();
  // The subscriber must have taken the first bump before the next ten, or they could all merge
  // into one snapshot.
  ASSERT_TRUE(wait_until([&] { return snapshots == 1; }));
  for (int i = 0; i < 10; ++i)
    changes->bump();  // while the subscriber is busy
  busy = false;
  ASSERT_TRUE(wait_until([&] { return snapshots == 2; }));
  std::this_thread::sleep_for(20ms);
  EXPECT_EQ(snapshots, 2) << "ten bumps during one snapshot must cause exactly one more";
  // Snapshots merge but the count does not: 1 + 10 bumps.
  EXPECT_EQ(changes->value(), 11u);
  EXPECT_TRUE(sub.has_changed());

  // sub is still alive here, so a receiver alone does not keep the loop going.
  changes.reset();  // the subscriber's loop ends with the counter
  ASSERT_TRUE(wait_until([&] { return ended.load(); }));
}
