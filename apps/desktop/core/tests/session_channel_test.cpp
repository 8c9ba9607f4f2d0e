/*
 * Exercises the two joined ends of an in-memory data channel: size limits, flow control, order
 * across threads, closing, loss and cancelled calls. A sent message goes into the peer's receive
 * window while that has room, then into the sender's own buffer, and once both are full the send
 * waits until the peer receives. The helpers either block the test thread on one call or spawn it
 * as a task whose atomic flag the test polls. Windows and buffers are mostly set to multiples of
 * the message size, so the byte counts can be checked exactly.
 */
#include <atomic>
#include <chrono>
#include <cstdint>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "rt/runtime.hpp"
#include "session/memory_channel.hpp"
#include "support/rt_wait.hpp"
#include "support/wait.hpp"

using namespace korvexa;
using namespace std::chrono_literals;
using session::ChannelMessage;
using session::ChannelState;
using session::DataChannel;
using session::kMaxMessageSize;
using session::memory_channel_pair;
using session::MemoryChannelOptions;
using test::completes_within;
using test::wait_until;

namespace {

constexpr std::size_t KiB = 1024;

// n bytes whose first ones carry the tag, so that messages tell apart.
protocol::SharedBytes bytes(std::size_t n, std::uint32_t tag = 0) {
  auto fresh = protocol::SharedBytes::allocate(n);
  // The tag goes in low byte first, and later bytes hold their index modulo 256. Tag 0x00030005
  // gives 05 00 03 00 04 05 and so on; with n below 4 only the low n bytes of the tag fit.
  for (std::size_t i = 0; i < n; ++i)
    fresh.bytes[i] = static_cast<std::uint8_t>(i < 4 ? tag >> (8 * i) : i);
  return std::move(fresh.shared);
}

// Needs a binary message of at least four bytes; std::get throws on text. The top byte is widened
// before its shift, so that a set high bit does not land in the sign of an int.
std::uint32_t tag_of(const ChannelMessage& m) {
  const auto& b = std::get<protocol::SharedBytes>(m);
  return b[0] | b[1] << 8 | b[2] << 16 | static_cast<std::uint32_t>(b[3]) << 24;
}

// Not a coroutine itself: it hands back the awaitable of the call it picks. The payload is moved
// into that call because m ends when this function returns.
rt::awaitable<Result<void>> send(DataChannel& ch, ChannelMessage m) {
  if (auto* text = std::get_if<std::string>(&m)) return ch.send_text(std::move(*text));
  return ch.send_binary(std::get<protocol::SharedBytes>(std::move(m)));
}

// Blocks the test thread until the send is accepted or refused, so on an open channel it needs
// room in the window or buffer, or a task that is receiving.
Result<void> send_now(DataChannel& ch, ChannelMessage m) {
  return rt::block_on(send(ch, std::move(m)));
}

// An empty optional means the channel has ended, which differs from an empty message. On an open
// channel with nothing queued this blocks.
std::optional<ChannelMessage> receive_now(DataChannel& ch) {
  return rt::block_on(ch.receive());
}

// Tells only whether receive finished within 20 ms. The end of the channel counts as finished too,
// so a false result is meaningful only while the end could still receive.
bool has_message(DataChannel& ch) {
  return rt::block_on(completes_within(ch.receive(), 20ms));
}

// A send or wait_low run as a task of its own, watched from the test thread.
struct Pending {
  std::atomic<bool> done{false};
  // Read it only after done was seen true: the atomic store that follows the write is what makes
  // this plain field visible to the test thread. A wait_low task leaves it untouched.
  Result<void> result;  // written before done
};

std::shared_ptr<Pending> spawn_send(std::shared_ptr<DataChannel> ch, ChannelMessage m) {
  auto p = std::make_shared<Pending>();
  // The lambda captures nothing and takes its values as parameters, because parameters are kept in
  // the coroutine frame while captures would die with the temporary lambda. The copied pointers
  // keep the channel and the result alive while the send is held.
  rt::spawn([](auto ch, ChannelMessage m, auto p) -> rt::awaitable<void> {
    p->result = co_await send(*ch, std::move(m));
    p->done = true;
  }(ch, std::move(m), p));
  return p;
}

// Closing the channel also ends the wait, so done alone does not prove that the buffer drained.
std::shared_ptr<Pending> spawn_wait_low(std::shared_ptr<DataChannel> ch) {
  auto p = std::make_shared<Pending>();
  rt::spawn([](auto ch, auto p) -> rt::awaitable<void> {
    co_await ch->wait_low();
    p->done = true;
  }(ch, p));
  return p;
}

// Lets spawned tasks run far enough to show that they are held.
void settle() {
  std::this_thread::sleep_for(20ms);
}

}  // namespace

TEST(MemoryChannel, CarriesTextAndBinaryUpToTheMaximumSize) {
  struct Case {
    ChannelMessage message;
    std::optional<std::string> error;
  };
  const std::vector<Case> cases = {
      {std::string("hello"), std::nullopt},
      {std::string(), std::nullopt},
      {bytes(0), std::nullopt},
      {bytes(1), std::nullopt},
      {bytes(kMaxMessageSize, 7), std::nullopt},
      {std::string(kMaxMessageSize, 'x'), std::nullopt},
      {bytes(kMaxMessageSize + 1), "message too large"},
      {std::string(kMaxMessageSize + 1, 'x'), "message too large"},
      {std::string("after a refusal"), std::nullopt},
  };
  auto [a, b, link] = memory_channel_pair();
  std::vector<ChannelMessage> sent;
  for (const Case& c : cases) {
    // This is the number of messages accepted so far, not the case index: both oversized cases and
    // the one after them show 6.
    SCOPED_TRACE(sent.size());
    auto r = send_now(*a, c.message);
    if (c.error) {
      EXPECT_EQ(r, fail(*c.error));
    } else {
      EXPECT_TRUE(r.has_value()) << r.error().code;
      sent.push_back(c.message);
    }
  }
  for (const ChannelMessage& want : sent) {
    auto got = receive_now(*b);
    ASSERT_TRUE(got.has_value());
    // Checked apart from the value so that a failure shows when text arrived as binary or the
    // reverse, which matters for the empty messages.
    EXPECT_EQ(got->index(), want.index());
    EXPECT_TRUE(*got == want);
    if (auto* bin = std::get_if<protocol::SharedBytes>(&*got)) {
      EXPECT_TRUE(bin->empty() || bin->shares_storage_with(std::get<protocol::SharedBytes>(want)))
          << "binary messages are passed on without a copy";
    }
  }
  EXPECT_FALSE(has_message(*b)) << "a refused message was delivered";
}

TEST(MemoryChannel, StalledReceiverHoldsTheSenderAndDrainingFiresTheLowNotice) {
  constexpr std::size_t kMessage = 16 * KiB;
  // With 16 KiB messages the window holds four and the send buffer eight, so the thirteenth send
  // is the first that must wait.
  auto [a, b, link] = memory_channel_pair({.window = 64 * KiB, .send_buffer = 128 * KiB});
  a->set_low_threshold(32 * KiB);
  EXPECT_TRUE(rt::block_on(completes_within(a->wait_low()))) << "an empty buffer is low";

  std::uint32_t next = 0;
  for (int i = 0; i < 4; ++i)
    ASSERT_TRUE(send_now(*a, bytes(kMessage, next++)));
  EXPECT_EQ(a->buffered_amount(), 0u) << "these fit in the peer's window";
  for (int i = 0; i < 8; ++i)
    ASSERT_TRUE(send_now(*a, bytes(kMessage, next++)));
  EXPECT_EQ(a->buffered_amount(), 128 * KiB);

  auto held = spawn_send(a, bytes(kMessage, next++));
  auto low = spawn_wait_low(a);
  settle();
  EXPECT_FALSE(held->done) << "a full send buffer must hold the sender";
  EXPECT_FALSE(low->done);
  EXPECT_EQ(a->buffered_amount(), 128 * KiB);

  std::uint32_t expected = 0;
  auto receive_one = [&] {
    auto m = receive_now(*b);
    ASSERT_TRUE(m.has_value());
    EXPECT_EQ(tag_of(*m), expected++);
  };
  receive_one();  // a window slot frees, one message leaves the buffer, the held send enters
  ASSERT_TRUE(wait_until([&] { return held->done.load(); }));
  EXPECT_TRUE(held->result);
  EXPECT_EQ(a->buffered_amount(), 128 * KiB);

  // Five more receives move five messages from the buffer to the window: 128 - 5 * 16 = 48 KiB.
  for (int i = 0; i < 5; ++i)
    receive_one();
  EXPECT_EQ(a->buffered_amount(), 48 * KiB);
  settle();
  EXPECT_FALSE(low->done) << "48 KiB is above the threshold";
  // The next one brings the buffer to exactly 32 KiB; the notice fires at the threshold, not only
  // below it.
  receive_one();
  EXPECT_EQ(a->buffered_amount(), 32 * KiB);
  EXPECT_TRUE(wait_until([&] { return low->done.load(); }));

  while (expected < next)
    receive_one();
  EXPECT_EQ(a->buffered_amount(), 0u);
  EXPECT_FALSE(has_message(*b));
}

TEST(MemoryChannel, KeepsOrderWithSendersAndReadersOnSeveralThreads) {
  constexpr int kSenders = 3;
  constexpr std::uint32_t kEach = 300;
  constexpr std::size_t kSendBuffer = 16 * KiB;
  auto [a, b, link] = memory_channel_pair({.window = 8 * KiB, .send_buffer = kSendBuffer});

  std::atomic<int> senders_done{0};
  std::atomic<std::size_t> most_buffered{0};
  for (int s = 0; s < kSenders; ++s) {
    for (auto [from, sender] : {std::pair{a, s}, std::pair{b, s + kSenders}}) {
      rt::spawn([](auto ch, std::uint32_t sender, auto* done, auto* most) -> rt::awaitable<void> {
        for (std::uint32_t i = 0; i < kEach; ++i) {
          // Sizes run from 1024 to 1323 bytes, so messages do not fill the window or buffer
          // evenly. The sender goes in the high half of the tag and its counter in the low half.
          auto r = co_await ch->send_binary(bytes(1 * KiB + i, sender << 16 | i));
          EXPECT_TRUE(r);
          std::size_t now = ch->buffered_amount(), seen = most->load();
          // Keeps a shared maximum: a failed exchange reloads seen, and the loop stops once this
          // value is stored or another task has stored one at least as large.
          while (now > seen && !most->compare_exchange_weak(seen, now)) {
          }
        }
        ++*done;
      }(from, sender, &senders_done, &most_buffered));
    }
  }

  struct Read {
    std::atomic<bool> done{false};
    std::vector<std::uint32_t> tags;
  };
  auto read_all = [](std::shared_ptr<DataChannel> ch, Read* out) -> rt::awaitable<void> {
    // Ends only when the channel does, so the test has to close an end before it can wait for
    // done.
    while (auto m = co_await ch->receive())
      out->tags.push_back(tag_of(*m));
    out->done = true;
  };
  Read at_a, at_b;
  rt::spawn(read_all(a, &at_a));
  rt::spawn(read_all(b, &at_b));

  // Closing earlier would make the remaining sends fail with "closed" and the counts below fall
  // short.
  ASSERT_TRUE(wait_until([&] { return senders_done == 2 * kSenders; }));
  a->close();
  ASSERT_TRUE(wait_until([&] { return at_a.done && at_b.done; }));
  for (Read* r : {&at_a, &at_b}) {
    ASSERT_EQ(r->tags.size(), kSenders * kEach);
    // Order is promised per sender, not between senders, so each has its own counter. Tag
    // 0x00040005 must be the sixth message seen from sender 4. Six slots cover both directions,
    // though one reader meets only three senders.
    std::vector<std::uint32_t> next(2 * kSenders, 0);
    for (std::uint32_t tag : r->tags)
      ASSERT_EQ(tag & 0xffff, next[tag >> 16]++) << "out of order from sender " << (tag >> 16);
  }
  EXPECT_LE(most_buffered, kSendBuffer);
}

TEST(MemoryChannel, CloseFromEitherEndDeliversWhatWasSentBefore) {
  enum class Closer { a, b, a_dropped };
  for (Closer closer : {Closer::a, Closer::b, Closer::a_dropped}) {
    SCOPED_TRACE(static_cast<int>(closer));
    // Two of the four messages each way are in the window, two in the buffer.
    auto [a, b, link] = memory_channel_pair({.window = 16 * KiB});
    for (std::uint32_t i = 0; i < 4; ++i) {
      ASSERT_TRUE(send_now(*a, bytes(8 * KiB, i)));
      ASSERT_TRUE(send_now(*b, bytes(8 * KiB, 10 + i)));
    }
    ASSERT_EQ(a->buffered_amount(), 16 * KiB);

    switch (closer) {
      case Closer::a:
        a->close();
        break;
      case Closer::b:
        b->close();
        break;
      case Closer::a_dropped:
        // Dropping the test's pointer to this end must act like close() for the peer, so only b is
        // left to check.
        a.reset();
        break;
    }
    std::vector<std::pair<DataChannel*, std::uint32_t>> ends = {{b.get(), 0}};
    if (a) ends.emplace_back(a.get(), 10);
    for (auto [end, first] : ends) {
      // An end stays closing while it has messages to read, even after the other end has drained
      // and become closed; sends are refused from the start of that phase.
      EXPECT_EQ(end->state().get(), ChannelState::closing);
      EXPECT_EQ(send_now(*end, std::string("late")), fail("closed"));
      for (std::uint32_t i = first; i < first + 4; ++i) {
        auto m = receive_now(*end);
        ASSERT_TRUE(m.has_value());
        EXPECT_EQ(tag_of(*m), i);
      }
      EXPECT_EQ(receive_now(*end), std::nullopt);
      EXPECT_EQ(end->state().get(), ChannelState::closed);
    }
    if (a) {
      EXPECT_EQ(a->buffered_amount(), 0u);
    }
  }
}

TEST(MemoryChannel, RefusesSendsBeforeOpenAndAfterClose) {
  auto [a, b, link] =
      memory_channel_pair({.window = 1 * KiB, .send_buffer = 1 * KiB, .open = false});
  EXPECT_EQ(a->state().get(), ChannelState::connecting);
  EXPECT_EQ(send_now(*a, std::string("early")), fail("not open"));
  EXPECT_FALSE(has_message(*b));

  // Taken before the link opens, so that changed() has the move from connecting to open to report.
  auto b_state = b->state();
  link.open();
  EXPECT_TRUE(rt::block_on(b_state.changed()));
  EXPECT_EQ(b_state.get(), ChannelState::open);
  EXPECT_EQ(a->state().get(), ChannelState::open);

  // The window and the buffer full: the next send and a wait for low are held.
  ASSERT_TRUE(send_now(*a, bytes(1 * KiB, 1)));
  ASSERT_TRUE(send_now(*a, bytes(1 * KiB, 2)));
  auto held = spawn_send(a, bytes(1 * KiB, 3));
  auto low = spawn_wait_low(a);
  settle();
  ASSERT_FALSE(held->done);
  ASSERT_FALSE(low->done);

  // The receiving end closes here, and that must also release the send and the low wait held at
  // the other end.
  b->close();
  ASSERT_TRUE(wait_until([&] { return held->done && low->done; }));
  EXPECT_EQ(held->result, fail("closed"));
  for (auto* end : {a.get(), b.get()})
    EXPECT_EQ(send_now(*end, bytes(1)), fail("closed"));
  for (std::uint32_t tag : {1, 2})
    EXPECT_EQ(tag_of(*receive_now(*b)), tag);
  EXPECT_EQ(receive_now(*b), std::nullopt) << "the send that was held must not arrive";
}

TEST(MemoryChannel, DroppedLinkLosesWhatIsInFlightAndClosesBothEnds) {
  auto [a, b, link] = memory_channel_pair({.window = 1 * KiB, .send_buffer = 1 * KiB});
  ASSERT_TRUE(send_now(*a, bytes(1 * KiB)));
  ASSERT_TRUE(send_now(*a, bytes(1 * KiB)));
  auto held = spawn_send(a, bytes(1 * KiB));
  std::atomic<bool> a_read_end{false};
  // Nothing is ever sent towards a, so this receive can end only through the drop.
  rt::spawn([](auto ch, auto* end) -> rt::awaitable<void> {
    EXPECT_EQ(co_await ch->receive(), std::nullopt);
    *end = true;
  }(a, &a_read_end));
  settle();
  ASSERT_FALSE(held->done);

  // Unlike close(), a drop discards the window and the buffer, and both ends go to closed with
  // nothing left to read.
  link.drop();
  ASSERT_TRUE(wait_until([&] { return held->done && a_read_end; }));
  EXPECT_EQ(held->result, fail("closed"));
  EXPECT_EQ(receive_now(*b), std::nullopt) << "messages in flight are lost";
  for (auto* end : {a.get(), b.get()}) {
    EXPECT_EQ(end->state().get(), ChannelState::closed);
    EXPECT_EQ(end->buffered_amount(), 0u);
    EXPECT_EQ(send_now(*end, std::string("after")), fail("closed"));
  }
  link.open();
  EXPECT_EQ(a->state().get(), ChannelState::closed) << "a dropped link stays closed";
}

TEST(MemoryChannel, CallsThatLoseARaceSendAndTakeNothing) {
  auto [a, b, link] = memory_channel_pair({.window = 1 * KiB, .send_buffer = 1 * KiB});
  // Nothing has been sent, so this times out. If the abandoned receive stayed queued, it would
  // swallow message 1 below.
  EXPECT_EQ(rt::block_on(rt::timeout(5ms, b->receive())), std::nullopt);
  ASSERT_TRUE(send_now(*a, bytes(1 * KiB, 1)));
  ASSERT_TRUE(send_now(*a, bytes(1 * KiB, 2)));
  // Window and buffer hold one message each, so the third send waits and is cancelled. Reading the
  // first two frees the room a leftover send would use, which is why the last check comes after
  // them.
  EXPECT_EQ(rt::block_on(rt::timeout(5ms, send(*a, bytes(1 * KiB, 3)))), std::nullopt);

  for (std::uint32_t tag : {1, 2})
    EXPECT_EQ(tag_of(*receive_now(*b)), tag) << "a timed-out receive took a message";
  EXPECT_FALSE(has_message(*b)) << "a timed-out send was delivered";
}
