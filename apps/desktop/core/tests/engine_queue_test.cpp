// The transfer scheduler, pass by pass on the manual clock, with a sender
// starter that records what it starts and sessions that behave like the
// session layer's (shutting one takes the session map's lock).

#include <atomic>
#include <chrono>
#include <future>
#include <thread>

#include <gtest/gtest.h>

#include "base/clock.hpp"
#include "engine/inner.hpp"
#include "rt/runtime.hpp"
#include "support/engine_fixture.hpp"
#include "support/wait.hpp"
#include "transfer/queue.hpp"

namespace korvexa {
namespace {

using namespace std::chrono_literals;
using test::BareEngine;
using transfer::Status;

// The fixture puts this peer online, while `kOffline` stays unreachable throughout.
const std::string kPeer = "0123456789abcdef0123456789abcdef";
const std::string kOffline = "fedcba9876543210fedcba9876543210";

// Does what the sender's start does, without a task: claims the transfer,
// sets connecting and records it.
struct Starter {
  // Guards `started`, since some tests run the pass on another thread or in a task.
  std::mutex mutex;
  std::vector<std::string> started;

  // Replaces the engine's sender starter. The function shares ownership of the record, so a pass
  // that comes after the test has let go of it still finds it alive.
  static std::shared_ptr<Starter> install(Inner& e) {
    auto s = std::make_shared<Starter>();
    *e.start_sender.lock() = [s](const std::shared_ptr<Inner>& inner, const TransferPtr& t) {
      // Claims the transfer in one atomic step. One that is already claimed is left alone, so
      // starting it twice would not be recorded twice.
      if (t->started.exchange(true)) return;
      (void)inner->set_status(*t, Status::Connecting);
      std::lock_guard lock(s->mutex);
      s->started.push_back(t->id);
    };
    return s;
  }
  // Returns a copy made under the lock, so a test can compare it while passes go on.
  std::vector<std::string> ids() {
    std::lock_guard lock(mutex);
    return started;
  }
};

// Puts a transfer straight into the engine's map, without a file behind it. By default it is a
// pending send to the online peer. An id already present is replaced, which lets a test use the
// same id in each round.
TransferPtr add_send(Inner& e, std::string id, std::int64_t created_at,
                     const std::string& peer = kPeer, Status status = Status::Pending,
                     std::string direction = "send") {
  TransferView v;
  v.id = std::move(id);
  v.direction = std::move(direction);
  v.peer_id = peer;
  v.name = "a.txt";
  v.status = status;
  v.created_at = created_at;
  TransferPtr t = transfer::Transfer::make(v, false, false);
  e.transfers.lock()->insert_or_assign(t->id, t);
  return t;
}

// The sender task's end as the scheduler sees it.
void finish(Inner& e, transfer::Transfer& t, Status status) {
  // The status changes before the claim is released, so the transfer is not seen as unclaimed
  // while it still has its running status.
  ASSERT_TRUE(e.set_status(t, status));
  t.started.store(false);
}

void set_limit(BareEngine& e, int n) {
  ASSERT_TRUE(e.engine().update_settings(json::Value{{"concurrentTransfers", n}}));
}

// Passes the current time as that of the previous pass, so the gap is zero and the pass does not
// take the time between for a sleep.
void run_pass(BareEngine& e) {
  std::int64_t previous = now_ms();
  queue::pass(e.shared(), previous);
}

// A session whose link state and idle time are fixed by the test. It keeps a reference to the
// engine, which has to outlive it.
class FakeSession final : public session::Session {
 public:
  FakeSession(Inner& engine, std::string id, bool offered, session::Link link,
              std::chrono::nanoseconds idle)
      : engine_(engine), id_(std::move(id)), offered_(offered), link_(link), idle_(idle) {}
  const std::string& id() const override { return id_; }
  const std::string& peer_id() const override { return kPeer; }
  bool offered() const override { return offered_; }
  // Once shut it reports a closed link, whatever state it was built with.
  session::Link link() const override { return shut_ ? session::Link::closed : link_; }
  bool relay() const override { return false; }
  std::chrono::nanoseconds idle_for() const override { return idle_; }
  void shut() override {
    // The exchange lets the first call through and turns later ones into no-ops.
    if (shut_.exchange(true)) return;
    // Takes the lock of the session map, so a caller that still holds that lock while shutting a
    // session would block here.
    engine_.sessions.lock()->erase(id_);  // as the session layer does
    engine_.changed();
  }
  [[nodiscard]] bool was_shut() const { return shut_; }

 private:
  Inner& engine_;
  std::string id_;
  bool offered_;
  session::Link link_;
  std::chrono::nanoseconds idle_;
  std::atomic<bool> shut_{false};
};

std::shared_ptr<FakeSession> add_session(Inner& e, std::string id, bool offered = true,
                                         session::Link link = session::Link::up,
                                         std::chrono::nanoseconds idle = 0ns) {
  auto s = std::make_shared<FakeSession>(e, id, offered, link, idle);
  e.sessions.lock()->insert_or_assign(std::move(id), s);
  return s;
}

class EngineQueue : public ::testing::Test {
 protected:
  EngineQueue() {
    // Reachability is read from this set; without the entry the sends to `kPeer` would all be left
    // waiting.
    e->online_peers.lock()->insert(kPeer);
    starter = Starter::install(e.inner());
  }
  // Declared before the engine, so the manual clock is in force when the engine is built and until
  // it is gone.
  clock::Manual clock;
  BareEngine e;
  std::shared_ptr<Starter> starter;
};

TEST_F(EngineQueue, LimitStartsTheOldestFirstAndTheNextWhenOneEnds) {
  set_limit(e, 1);
  // Added first but created later, so the order of starting must come from `created_at` and not
  // from insertion.
  add_send(e.inner(), "newer", 2000);
  TransferPtr older = add_send(e.inner(), "older", 1000);
  run_pass(e);
  EXPECT_EQ(starter->ids(), std::vector<std::string>{"older"});
  EXPECT_EQ(older->status(), Status::Connecting);
  // The older send is connecting and fills the single slot, so a second pass must start nothing
  // more.
  run_pass(e);
  EXPECT_EQ(starter->ids().size(), 1u);

  finish(e.inner(), *older, Status::Failed);
  run_pass(e);
  EXPECT_EQ(starter->ids(), (std::vector<std::string>{"older", "newer"}));
}

TEST_F(EngineQueue, PausedSendsDoNotCountAndUserPausedOnesNeverStart) {
  set_limit(e, 1);
  TransferPtr running = add_send(e.inner(), "running", 1000, kPeer, Status::Transferring);
  // Marks it as claimed, as a send under way would be.
  running->started.store(true);
  TransferPtr held = add_send(e.inner(), "held", 1500);
  held->state.user_paused = true;  // no other thread looks yet
  add_send(e.inner(), "next", 2000);
  run_pass(e);
  EXPECT_TRUE(starter->ids().empty()) << "the transferring send fills the one slot";

  // Pausing frees the slot. "held" is older, 1500 against 2000, and would be first in line, but
  // the user paused it, so "next" gets the slot.
  ASSERT_TRUE(e->set_status(*running, Status::Paused));
  run_pass(e);
  EXPECT_EQ(starter->ids(), std::vector<std::string>{"next"});
  EXPECT_FALSE(held->started.load());
}

TEST_F(EngineQueue, UnreachablePeerWaitsWithoutTakingASlot) {
  set_limit(e, 1);
  // Older than the other send, so it would take the one slot if reachability were not checked
  // before slots are given out.
  TransferPtr away = add_send(e.inner(), "away", 1000, kOffline);
  add_send(e.inner(), "here", 2000);
  run_pass(e);
  EXPECT_EQ(starter->ids(), std::vector<std::string>{"here"});
  EXPECT_EQ(away->status(), Status::Pending);
  EXPECT_FALSE(away->started.load());
}

TEST_F(EngineQueue, OnlyDueWaitingOutgoingTransfersStart) {
  const std::int64_t now = now_ms();
  add_send(e.inner(), "pending", 1);
  add_send(e.inner(), "interrupted", 2, kPeer, Status::Interrupted);
  add_send(e.inner(), "failed", 3, kPeer, Status::Failed);
  add_send(e.inner(), "transferring", 4, kPeer, Status::Transferring);
  // The due time is inclusive: one millisecond ahead is too early, while a transfer due exactly
  // now starts.
  add_send(e.inner(), "later", 5)->state.next_try_at = now + 1;
  add_send(e.inner(), "now", 6)->state.next_try_at = now;
  add_send(e.inner(), "incoming", 7, kPeer, Status::Pending, "receive");
  // Larger than the number of transfers here, so the limit does not decide which of them start.
  set_limit(e, 8);
  run_pass(e);
  EXPECT_EQ(starter->ids(), (std::vector<std::string>{"pending", "interrupted", "now"}));
}

TEST_F(EngineQueue, NoStarterYetStartsNothing) {
  *e->start_sender.lock() = nullptr;
  // Without a starter the pass must not claim the transfer either, or it could not be started once
  // one is installed.
  TransferPtr t = add_send(e.inner(), "t", 1);
  run_pass(e);
  EXPECT_EQ(t->status(), Status::Pending);
  EXPECT_FALSE(t->started.load());
}

TEST_F(EngineQueue, AGapOfMoreThanTwentySecondsIsASleep) {
  struct Case {
    std::int64_t gap_ms;
    bool sleep;
  };
  // Both sides of the limit: a gap of 20'000 ms is still an ordinary delay, 20'001 ms counts as a
  // sleep.
  for (const Case c : {Case{20000, false}, Case{20001, true}}) {
    auto s = add_session(e.inner(), "s");
    // A new subscription in each round, so it reports just the change signalled in that round.
    auto net = e->net_changes.subscribe();
    std::int64_t previous = now_ms();
    clock.set_wall_ms(previous + c.gap_ms);
    queue::pass(e.shared(), previous);
    // The pass moves `previous` up to the present itself, so the same gap is not taken for a sleep
    // again next time.
    EXPECT_EQ(previous, now_ms());
    EXPECT_EQ(s->was_shut(), c.sleep) << c.gap_ms;
    EXPECT_EQ(net.has_changed(), c.sleep) << c.gap_ms;
    // In the round without a sleep the session stays in the map, so it is removed before the next
    // one.
    e->sessions.lock()->clear();
  }
}

TEST_F(EngineQueue, IdleOfferedSessionsAreShutWithoutDeadlock) {
  // Shutting used to happen under the session map's lock, which shut takes
  // itself: the scheduler hung.
  auto idle = add_session(e.inner(), "idle", true, session::Link::up, 60s + 1ns);
  // Exactly one minute is still allowed; the nanosecond more on "idle" is what gets that session
  // shut. The answered pair below tests the limit of 120 seconds in the same way.
  auto minute = add_session(e.inner(), "minute", true, session::Link::up, 60s);
  // An answered session goes after twice as long: a peer kept it open
  // without a stream for ever.
  auto answered = add_session(e.inner(), "answered", false, session::Link::up, 120s);
  auto answered_idle =
      add_session(e.inner(), "answered idle", false, session::Link::up, 120s + 1ns);
  // A session that is still connecting is kept even after ten minutes, because the idle rule
  // applies to links that are up.
  auto connecting = add_session(e.inner(), "connecting", true, session::Link::connecting, 10min);

  std::promise<void> done;
  std::future<void> finished = done.get_future();
  // Runs on a thread of its own and detached: if the pass hung, joining the thread would hang the
  // test too. The timed wait below turns that into a failure.
  std::thread([&e = e, &done] {
    run_pass(e);
    done.set_value();
  }).detach();
  ASSERT_EQ(finished.wait_for(10s), std::future_status::ready) << "the pass deadlocked";

  EXPECT_TRUE(idle->was_shut());
  EXPECT_FALSE(minute->was_shut());
  EXPECT_FALSE(answered->was_shut());
  EXPECT_TRUE(answered_idle->was_shut());
  EXPECT_FALSE(connecting->was_shut());
  // Two of the five sessions were shut and removed themselves, leaving "minute", "answered" and
  // "connecting".
  EXPECT_EQ(e->sessions.lock()->size(), 3u);
}

TEST_F(EngineQueue, RetryDelaysGrowWithEachInterruptionUpToThirtySeconds) {
  TransferPtr t = add_send(e.inner(), "t", 1);
  // The delay in seconds after each interruption in a row; the seventh repeats the sixth, so 30 is
  // the ceiling. The clock stands still, which makes the due times exact.
  const std::int64_t expected_s[] = {1, 2, 5, 10, 20, 30, 30};
  for (std::int64_t delay : expected_s) {
    ASSERT_TRUE(e->interrupted(*t, "connection-lost"));
    std::lock_guard lock(t->mutex);
    EXPECT_EQ(t->state.next_try_at, now_ms() + delay * 1000);
    EXPECT_EQ(t->state.view.error, "connection-lost");
  }
  EXPECT_EQ(t->state.attempts, 7u);
}

TEST_F(EngineQueue, AnInterruptedSendIsStartedAgainOnceItsDelayHasPassed) {
  TransferPtr t = add_send(e.inner(), "t", 1);
  ASSERT_TRUE(e->interrupted(*t, "unreachable"));
  // The first interruption sets a delay of one second, so at 999 ms the send is not yet due and
  // one millisecond later it is.
  clock.advance(999ms);
  run_pass(e);
  EXPECT_TRUE(starter->ids().empty());
  clock.advance(1ms);
  run_pass(e);
  EXPECT_EQ(starter->ids(), std::vector<std::string>{"t"});
}

TEST_F(EngineQueue, PeerComingOnlinePullsRetriesForwardButNotAChosenStartTime) {
  const std::int64_t now = now_ms();
  TransferPtr retry = add_send(e.inner(), "retry", 1);
  retry->state.next_try_at = now + 30000;
  TransferPtr chosen = add_send(e.inner(), "chosen", 2);
  chosen->state.next_try_at = now + 60000;
  chosen->state.view.scheduled_at = now + 60000;
  TransferPtr other = add_send(e.inner(), "other", 3, kOffline);
  other->state.next_try_at = now + 30000;
  TransferPtr soon = add_send(e.inner(), "soon", 4);
  // Due sooner than the 300 ms that an arriving peer brings, so it must keep its time: the due
  // time is only ever moved forward, not back.
  soon->state.next_try_at = now + 100;

  e->peer_available(kPeer);
  // The retry is pulled from 30 seconds to 300 ms, not to zero.
  EXPECT_EQ(retry->state.next_try_at, now + 300);
  EXPECT_EQ(chosen->state.next_try_at, now + 60000);
  EXPECT_EQ(other->state.next_try_at, now + 30000);
  EXPECT_EQ(soon->state.next_try_at, now + 100);
}

TEST_F(EngineQueue, APokeFromTheReceiverMakesAWaitingSendDueAtOnce) {
  struct Case {
    Status status;
    std::string from;
    bool acted;
  };
  const Case cases[] = {
      {Status::Pending, kPeer, true},         {Status::Interrupted, kPeer, true},
      {Status::Transferring, kPeer, false},   {Status::Failed, kPeer, false},
      {Status::Interrupted, kOffline, false},  // not the transfer's peer
  };
  for (const Case& c : cases) {
    // Replaces the transfer of the round before under the same id, so each case starts from fresh
    // state.
    TransferPtr t = add_send(e.inner(), "t", 1, kPeer, c.status);
    t->state.next_try_at = now_ms() + 5000;
    t->state.user_paused = true;
    t->state.attempts = 3;
    e->poked(c.from, "t");
    std::lock_guard lock(t->mutex);
    // A poke that counts sets the due time to 0 and lifts the user's pause; one that does not must
    // leave both as they were.
    EXPECT_EQ(t->state.next_try_at == 0, c.acted) << c.status.word();
    EXPECT_EQ(!t->state.user_paused, c.acted) << c.status.word();
    // The attempts are kept in either case, so the next interruption goes on with the longer
    // delays instead of starting over at one second.
    EXPECT_EQ(t->state.attempts, 3u);
  }
}

TEST_F(EngineQueue, AtMostThirtyFinishedTransfersWithoutATaskStayInMemory) {
  // Both rounds end with 32 transfers: 30 finished ones plus the two extra, or 31 with the oldest
  // removed plus the same two.
  for (int n : {30, 31}) {
    e->transfers.lock()->clear();
    for (int i = 0; i < n; ++i) {
      TransferPtr t = add_send(e.inner(), "f" + std::to_string(100 + i), i, kPeer,
                               i % 2 ? Status::Completed : Status::Failed);
      t->state.view.completed_at = 1000 + i;
    }
    // A finished transfer whose task still runs, and one still waiting, never
    // count.
    TransferPtr busy = add_send(e.inner(), "busy", 0, kPeer, Status::Cancelled);
    // The earliest completion of all, so this transfer would be the first to go if a running task
    // did not protect it.
    busy->state.view.completed_at = 1;
    busy->started.store(true);
    // Its peer is offline, so the pass leaves it waiting instead of starting it.
    add_send(e.inner(), "waiting", 0, kOffline);
    run_pass(e);
    auto map = e->transfers.copy();
    EXPECT_EQ(map.size(), 32u) << n;
    EXPECT_EQ(map.contains("f100"), n == 30) << "the oldest completion leaves first";
    EXPECT_TRUE(map.contains("busy") && map.contains("waiting"));
  }
}

TEST(EngineQueueTask, RunsAPassAtOnceWhenWokenAndOnEachTick) {
  clock::Manual clock;
  BareEngine e;
  e->online_peers.lock()->insert(kPeer);
  auto starter = Starter::install(e.inner());
  add_send(e.inner(), "first", 1);
  // Due only once the clock has moved on by one tick.
  add_send(e.inner(), "ticked", 3)->state.next_try_at = now_ms() + 500;
  rt::spawn(queue::run(e.shared()));
  // The first tick comes at once.
  ASSERT_TRUE(test::wait_until([&] { return starter->ids().size() == 1; }));

  // The clock stands still, so only the wake-up can run this pass.
  add_send(e.inner(), "woken", 2);
  // The new transfer alone does not bring a pass about; the signal does.
  e->wake.notify_one();
  ASSERT_TRUE(test::wait_until([&] { return starter->ids().size() == 2; }));

  // Moves the clock by one tick, which both lets the task run again and makes "ticked" due.
  clock.advance(500ms);
  ASSERT_TRUE(test::wait_until([&] { return starter->ids().size() == 3; }));
  // The order shows which event started each one: the first tick, the wake-up, then the tick after
  // the clock moved.
  EXPECT_EQ(starter->ids(), (std::vector<std::string>{"first", "woken", "ticked"}));
  // The task runs on after the test: leave it nothing to start.
  *e->start_sender.lock() = nullptr;
}

}  // namespace
}  // namespace korvexa
