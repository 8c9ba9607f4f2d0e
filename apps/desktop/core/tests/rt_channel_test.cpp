/*
 * Checks a queue with one receiver and copyable senders, in a bounded form whose send waits for
 * room and an unbounded one. The try_ calls act at once, while send and recv are awaited, through
 * block_on or in spawned tasks. Much depends on handle lifetime: the receiver's stream ends only
 * when every sender is gone and the buffer is empty, and losing the receiver fails the sends.
 */
#include "rt/channel.hpp"

#include <atomic>
#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <thread>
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
using rt::awaitable;
using test::completes_within;
using test::wait_until;

namespace {

// Marks the unbounded form in a list of capacities; make() never passes it to rt::channel.
constexpr std::size_t kUnbounded = 0;

std::pair<rt::Sender<int>, rt::Receiver<int>> make(std::size_t capacity) {
  return capacity == kUnbounded ? rt::unbounded_channel<int>() : rt::channel<int>(capacity);
}

// Ends when recv gives no value, that is, once the channel is closed and empty. With a sender
// still alive it would wait forever, so callers drop theirs or close the receiver first.
std::vector<int> drain(rt::Receiver<int>& rx) {
  return rt::block_on([](rt::Receiver<int>& r) -> awaitable<std::vector<int>> {
    std::vector<int> got;
    while (auto v = co_await r.recv())
      got.push_back(*v);
    co_return got;
  }(rx));
}

// A task that sends one item and records how the send ended.
struct PendingSend {
  std::atomic<bool> started{false};
  std::atomic<bool> done{false};
  std::atomic<bool> sent{false};
};

// "done" is set after "sent", so a test that sees done can rely on the result. The shared pointer
// keeps the flags alive if the test returns while the task still waits.
awaitable<void> send_one(rt::Sender<int> tx, int value, std::shared_ptr<PendingSend> p) {
  p->started = true;
  p->sent = co_await tx.send(value);
  p->done = true;
}

}  // namespace

TEST(Channel, ReceiverGetsEveryBufferedItemAfterTheLastSenderDrops) {
  for (std::size_t capacity : {std::size_t{3}, kUnbounded}) {
    SCOPED_TRACE(capacity);
    auto [tx, rx] = make(capacity);
    {
      rt::Sender<int> second = tx;
      EXPECT_TRUE(tx.try_send(1));
      EXPECT_TRUE(second.try_send(2));
      EXPECT_TRUE(second.try_send(3));
    }
    EXPECT_FALSE(rx.is_closed());  // tx still lives
    // Assigning an empty handle drops the last sender without ending the variable's scope.
    tx = rt::Sender<int>();
    EXPECT_FALSE(rx.is_closed());  // items still buffered
    EXPECT_EQ(drain(rx), (std::vector<int>{1, 2, 3}));
    EXPECT_TRUE(rx.is_closed());
  }
}

TEST(Channel, ClosingOrDroppingTheReceiverFailsSendsAndWakesWaitingSenders) {
  enum class End { close, drop };
  for (End end : {End::close, End::drop}) {
    SCOPED_TRACE(end == End::close ? "close" : "drop");
    auto [tx, rx] = rt::channel<int>(1);
    ASSERT_TRUE(tx.try_send(1));  // now full
    auto pending = std::make_shared<PendingSend>();
    rt::spawn(send_one(tx, 2, pending));
    ASSERT_TRUE(wait_until([&] { return pending->started.load(); }));
    // "started" is set before the send begins, so this pause gives the task time to reach the
    // wait.
    std::this_thread::sleep_for(20ms);
    ASSERT_FALSE(pending->done) << "a send into a full channel must wait";

    if (end == End::close) {
      rx.close();
    } else {
      rx = rt::Receiver<int>();
    }
    ASSERT_TRUE(wait_until([&] { return pending->done.load(); }));
    EXPECT_FALSE(pending->sent);
    EXPECT_TRUE(tx.is_closed());
    EXPECT_FALSE(tx.try_send(3));
    EXPECT_FALSE(rt::block_on(tx.send(4)));
    if (end == End::close) {
      // close() keeps what was buffered before it.
      EXPECT_EQ(drain(rx), (std::vector<int>{1}));
    }
  }
}

TEST(Channel, BoundedSendWaitsForRoom) {
  auto [tx, rx] = rt::channel<int>(2);
  std::atomic<int> sent{0};
  rt::spawn([](rt::Sender<int> tx, std::atomic<int>* sent) -> awaitable<void> {
    for (int i = 0; i < 10; ++i) {
      if (!co_await tx.send(i)) co_return;
      ++*sent;
    }
  }(std::move(tx), &sent));

  // Two sends fill the channel and the third waits, so the count stops at 2. Taking one item below
  // lets exactly one more through. The task owns the only sender, so the final drain ends when its
  // loop does.
  ASSERT_TRUE(wait_until([&] { return sent == 2; }));
  std::this_thread::sleep_for(20ms);
  EXPECT_EQ(sent, 2) << "the producer ran past the channel's room";
  EXPECT_EQ(rx.size(), 2u);

  EXPECT_EQ(rx.try_recv(), 0);
  ASSERT_TRUE(wait_until([&] { return sent == 3; }));
  EXPECT_EQ(drain(rx), (std::vector<int>{1, 2, 3, 4, 5, 6, 7, 8, 9}));
}

TEST(Channel, RefusedKeptSendLeavesTheItemWithTheCaller) {
  auto [tx, rx] = rt::channel<std::string>(1);
  std::string first = "first", second = "second";
  // Takes the item by reference and may move from it only on success, so a caller can offer the
  // same item again after a refusal.
  EXPECT_TRUE(tx.try_send_kept(first));
  EXPECT_FALSE(tx.try_send_kept(second));  // full
  EXPECT_EQ(second, "second");
  EXPECT_EQ(rx.try_recv(), "first");
  rx.close();
  EXPECT_FALSE(tx.try_send_kept(second));  // closed
  EXPECT_EQ(second, "second");
}

TEST(Channel, WaitingSendersAreServedInOrder) {
  auto [tx, rx] = rt::channel<int>(1);
  // Fills the single slot so that all three senders have to queue.
  ASSERT_TRUE(tx.try_send(0));
  // Children of one task start in order on its strand, so they queue in order.
  auto order =
      rt::block_on([](rt::Sender<int> tx, rt::Receiver<int>& rx) -> awaitable<std::vector<int>> {
        std::vector<int> got;
        auto sender = [](rt::Sender<int> tx, int v) -> awaitable<void> { co_await tx.send(v); };
        auto receiver = [](rt::Receiver<int>& rx, std::vector<int>& got) -> awaitable<void> {
          // Steps back once before reading, so the senders are already waiting when the first slot
          // comes free.
          co_await boost::asio::post(boost::asio::use_awaitable);
          for (int i = 0; i < 4; ++i)
            got.push_back(*co_await rx.recv());
        };
        using boost::asio::experimental::awaitable_operators::operator&&;
        co_await (sender(tx, 1) && sender(tx, 2) && sender(tx, 3) && receiver(rx, got));
        co_return got;
      }(std::move(tx), rx));
  EXPECT_EQ(order, (std::vector<int>{0, 1, 2, 3}));
  EXPECT_FALSE(rx.try_recv().has_value());
}

TEST(Channel, TimedOutSendInsertsNothingAndLeavesTheChannelUsable) {
  auto [tx, rx] = rt::channel<int>(1);
  ASSERT_TRUE(tx.try_send(1));
  // The empty result is the timeout's own; a send that had finished would have given a bool.
  EXPECT_EQ(rt::block_on(rt::timeout(5ms, tx.send(2))), std::nullopt);
  EXPECT_EQ(rx.try_recv(), 1);
  EXPECT_EQ(rx.try_recv(), std::nullopt);
  EXPECT_TRUE(rt::block_on(tx.send(3)));
  EXPECT_EQ(rx.try_recv(), 3);
}

TEST(Channel, ReceiveThatLosesARaceConsumesNothing) {
  auto [tx, rx] = rt::unbounded_channel<int>();

  // Cancelled while waiting: the item sent afterwards goes to the next recv.
  EXPECT_EQ(rt::block_on(rt::timeout(5ms, rx.recv())), std::nullopt);
  ASSERT_TRUE(tx.try_send(7));
  EXPECT_EQ(rx.try_recv(), 7);

  // Woken by a send and cancelled before it ran: the winning branch sends and
  // finishes in one step, so the recv has been handed its wake-up but not yet
  // resumed when it loses.
  auto winner = [](rt::Sender<int> tx) -> awaitable<void> {
    co_await boost::asio::post(boost::asio::use_awaitable);
    tx.try_send(42);
  };
  auto r = rt::block_on(rt::first_of(rx.recv(), winner(tx)));
  // Index 1 is the winner branch, so 42 must still be in the channel for the next read.
  EXPECT_EQ(r.index(), 1u);
  EXPECT_EQ(rx.try_recv(), 42) << "the losing recv swallowed the item";

  // Several ready at once: the first listed wins, the other keeps its item.
  auto [tx2, rx2] = rt::unbounded_channel<int>();
  ASSERT_TRUE(tx.try_send(1));
  ASSERT_TRUE(tx2.try_send(2));
  auto both = rt::block_on(rt::first_of(rx.recv(), rx2.recv()));
  ASSERT_EQ(both.index(), 0u);
  EXPECT_EQ(std::get<0>(both), 1);
  EXPECT_EQ(rx2.try_recv(), 2);
}

// Default-made handles belong to no channel, and even the awaited calls must return at once
// instead of waiting.
TEST(Channel, EmptyHandlesAreClosed) {
  rt::Sender<int> tx;
  rt::Receiver<int> rx;
  EXPECT_TRUE(tx.is_closed());
  EXPECT_FALSE(tx.try_send(1));
  EXPECT_FALSE(rt::block_on(tx.send(1)));
  EXPECT_TRUE(rx.is_closed());
  EXPECT_EQ(rt::block_on(rx.recv()), std::nullopt);
}

TEST(Channel, CarriesMoveOnlyItems) {
  auto [tx, rx] = rt::channel<std::unique_ptr<std::string>>(4);
  EXPECT_TRUE(rt::block_on(tx.send(std::make_unique<std::string>("chunk"))));
  auto got = rx.try_recv();
  ASSERT_TRUE(got.has_value());
  EXPECT_EQ(**got, "chunk");
}

TEST(Channel, ManyProducersOneConsumerLoseNothingAndKeepEachProducersOrder) {
  constexpr int kProducers = 4;
  constexpr int kItems = 5000;
  auto [tx, rx] = rt::channel<int>(16);
  for (int p = 0; p < kProducers; ++p) {
    rt::spawn([](rt::Sender<int> tx, int p) -> awaitable<void> {
      // Each value encodes its origin: 12345 is item 2345 of producer 2, since 12345 / 5000 is 2
      // with 2345 left over. A refused try_send falls through to the waiting send with the same
      // value, so nothing is skipped.
      for (int i = 0; i < kItems; ++i) {
        // Mix the waiting and the non-waiting path.
        if (i % 3 == 0 && tx.try_send(p * kItems + i)) continue;
        co_await tx.send(p * kItems + i);
      }
    }(tx, p));
  }
  // The tasks hold copies; without dropping this one the drain below would never end.
  tx = rt::Sender<int>();

  std::vector<int> next(kProducers, 0);
  bool in_order = true;
  int count = 0;
  for (int v : drain(rx)) {
    int p = v / kItems;
    // Producers may interleave freely, but each one's items must count up by one, so a lost or
    // repeated item breaks the order too.
    in_order = in_order && v % kItems == next[p];
    next[p] = v % kItems + 1;
    ++count;
  }
  EXPECT_EQ(count, kProducers * kItems);
  EXPECT_TRUE(in_order);
}
