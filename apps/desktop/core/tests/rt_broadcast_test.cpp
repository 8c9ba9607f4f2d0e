/*
 * Exercises a broadcast channel in which each subscriber receives the values sent after it joined,
 * up to a fixed backlog. The cases read with try_recv for what is there now and with recv, run by
 * block_on, where waiting is allowed. A read gives a value or a RecvError that says empty, lagged
 * or closed. The last case moves a subscriber into a spawned task to check waking and closing.
 */
#include "rt/broadcast.hpp"

#include <atomic>
#include <chrono>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "rt/runtime.hpp"
#include "support/rt_wait.hpp"
#include "support/wait.hpp"

using namespace korvexa;
using rt::awaitable;
using rt::RecvError;
using test::completes_within;
using test::wait_until;

TEST(Broadcast, ValueSentWhileNobodyListensIsDropped) {
  rt::Broadcast<int> events(256);
  // send returns how many subscribers the value went to, here none.
  EXPECT_EQ(events.send(1), 0u);
  auto sub = events.subscribe();
  EXPECT_EQ(sub.try_recv(), std::unexpected(RecvError{RecvError::Kind::empty}));
  EXPECT_EQ(events.send(2), 1u);
  EXPECT_EQ(sub.try_recv(), 2);
}

TEST(Broadcast, EverySubscriberGetsEveryLaterValueInOrder) {
  rt::Broadcast<std::string> events(8);
  auto a = events.subscribe();
  EXPECT_EQ(events.send("first"), 1u);
  auto b = events.subscribe();
  EXPECT_EQ(events.send("second"), 2u);
  EXPECT_EQ(events.receiver_count(), 2u);
  EXPECT_EQ(rt::block_on(a.recv()), "first");
  EXPECT_EQ(rt::block_on(a.recv()), "second");
  EXPECT_EQ(rt::block_on(b.recv()), "second");
  // b joined after "first" and has read "second", so another recv has to keep waiting.
  EXPECT_FALSE(rt::block_on(completes_within(b.recv())));
}

TEST(Broadcast, SubscriberTooFarBehindLearnsHowManyItLostAndGoesOnWithTheOldest) {
  struct Case {
    int sent;
    std::uint64_t lost;
  };
  // With room for 256 values, 600 sends lose 600 - 256 = 344. Values equal their send index, so
  // the oldest one left is also 344, and the lost count doubles as the next expected value.
  for (Case c : {Case{256, 0}, Case{257, 1}, Case{600, 344}}) {
    SCOPED_TRACE(c.sent);
    rt::Broadcast<int> events(256);
    auto sub = events.subscribe();
    for (int i = 0; i < c.sent; ++i)
      events.send(i);
    auto first = rt::block_on(sub.recv());
    int next;
    if (c.lost == 0) {
      ASSERT_EQ(first, 0);
      next = 1;
    } else {
      ASSERT_EQ(first, std::unexpected(RecvError{RecvError::Kind::lagged, c.lost}));
      next = static_cast<int>(c.lost);
    }
    bool in_order = true;
    for (; next < c.sent; ++next)
      in_order = in_order && sub.try_recv() == next;
    EXPECT_TRUE(in_order);
    EXPECT_EQ(sub.try_recv(), std::unexpected(RecvError{RecvError::Kind::empty}));
  }
}

TEST(Broadcast, SubscribersGetWhatIsLeftThenClosed) {
  // The optional lets the test destroy the sending handle while the subscriber lives on.
  std::optional<rt::Broadcast<int>> events(std::in_place, 4);
  auto sub = events->subscribe();
  events->send(1);
  events.reset();
  EXPECT_EQ(rt::block_on(sub.recv()), 1);
  EXPECT_EQ(rt::block_on(sub.recv()), std::unexpected(RecvError{RecvError::Kind::closed}));
}

TEST(Broadcast, WaitingSubscriberWakesOnSendFromAnotherThread) {
  rt::Broadcast<int> events(4);
  std::atomic<int> got{0};
  std::atomic<bool> closed{false};
  // State is passed as arguments because the closure is a temporary: captures would be gone once
  // the task resumes.
  rt::spawn([](rt::BroadcastReceiver<int> sub, std::atomic<int>* got,
               std::atomic<bool>* closed) -> awaitable<void> {
    for (;;) {
      auto r = co_await sub.recv();
      if (!r) {
        *closed = r.error().kind == RecvError::Kind::closed;
        co_return;
      }
      *got += *r;
    }
  }(events.subscribe(), &got, &closed));
  events.send(5);
  events.send(6);
  ASSERT_TRUE(wait_until([&] { return got == 11; }));
  {
    rt::Broadcast<int> gone = std::move(events);  // copies share the channel
  }
  // Something that must not happen cannot be waited for, so a wrong close gets a little time to
  // show.
  std::this_thread::sleep_for(std::chrono::milliseconds(10));
  EXPECT_FALSE(closed) << "still open while one handle lives";
  events = rt::Broadcast<int>(1);  // drops the last handle of the first channel
  ASSERT_TRUE(wait_until([&] { return closed.load(); }));
}
