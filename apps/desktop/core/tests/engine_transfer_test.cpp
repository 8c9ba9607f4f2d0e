// The transfer record: the status machine, its clocks and counters, what
// each change stores, raises and signals, and pause, cancel and resume.

#include <fstream>

#include <gtest/gtest.h>

#include "base/clock.hpp"
#include "base/log.hpp"
#include "db/db.hpp"
#include "engine/inner.hpp"
#include "rt/runtime.hpp"
#include "support/engine_fixture.hpp"
#include "support/stored_rows.hpp"
#include "support/wait.hpp"

namespace korvexa {
namespace {

using namespace std::chrono_literals;
using test::TestEngine;
using transfer::Ctl;
using transfer::Status;
using transfer::Transfer;

// Logger name handed to the captures, so that the exact line counts asserted below are taken for
// this logger.
constexpr const char* kManager = "korvexa_core::transfer::manager";

// Starts from the shared fixture row, so the name, peer and total size that later assertions
// expect (holiday, Laptop, 3000000 bytes) come from there. Only the id, status and direction
// differ between tests.
TransferView view_of(std::string_view id, Status status, std::string_view direction = "send") {
  TransferView v = test::stored_transfer(id).view;
  v.status = status;
  v.direction = std::string(direction);
  return v;
}

// A transfer in the engine's map and, when stored, in the store.
TransferPtr add(TestEngine& e, std::string_view id, Status status, bool stored = true,
                std::string_view direction = "send") {
  // The same view goes into the row and into the live record, so both start out equal and a later
  // difference comes from the engine.
  TransferView v = view_of(id, status, direction);
  if (stored) {
    // A separate connection to the engine's own database file, so the row is there before the
    // record can be found in the map.
    Result<Db> db = Db::open(e.db_file());
    StoredTransfer row = test::stored_transfer(id);
    row.view = v;
    EXPECT_TRUE(db.has_value() && db->insert_transfer(row, {}).has_value());
  }
  // The stored flag is passed on as well, so the record's idea of having a row matches what was
  // really inserted.
  TransferPtr t = Transfer::make(v, false, stored);
  e->transfers.lock()->insert_or_assign(std::string(id), t);
  return t;
}

// Reads through a fresh connection, so a test sees what was written to the file and not what the
// engine holds in memory. The first value() unwraps the read and the second the row, so the id
// must already be stored.
StoredTransfer row(const TestEngine& e, std::string_view id) {
  Result<Db> db = Db::open(e.db_file());
  EXPECT_TRUE(db.has_value());
  return db->transfer(id).value().value();
}

// Tries all 121 pairs of statuses. Reading the table: row pending, column 3 is 'x', so pending may
// go to transferring; column 4 is '.', so it may not go to paused. The verifying column has its
// only 'x' in the transferring row, and completed can be entered from verifying alone.
TEST(EngineTransfer, TransitionMatrix) {
  // Row: from; columns: to, in status order. 'x' allowed, '.' refused.
  const std::vector<std::string> table = {
      // pe co wa tr pa in re ve cm fa ca
      "=xxx.x...xx",  // pending
      "x=xx.xx..xx",  // connecting
      "...x.xx..xx",  // waitingApproval (first '.' is to pending)
      "....xx.x.xx",  // transferring
      "...x.xx..xx",  // paused
      ".xx...x..xx",  // interrupted
      "..xx.x...xx",  // resuming
      "...x.x..xxx",  // verifying
      "...........",  // completed
      ".x....x....",  // failed
      "...........",  // cancelled
  };
  TestEngine e;
  log::Capture capture(kManager, spdlog::level::warn);
  for (int from = 0; from < 11; ++from) {
    for (int to = 0; to < 11; ++to) {
      // The loop index is cast straight to a status, so rows and columns must follow the numeric
      // order of Status::Value. Adding or moving a status means changing the table and both loop
      // bounds together.
      Status f(static_cast<Status::Value>(from)), t(static_cast<Status::Value>(to));
      char expected = table[from][to];
      // Most rows have '.' on their diagonal, so the expectation is replaced here; without this,
      // completed -> completed would be expected to fail.
      if (from == to) expected = '=';  // the same status is never refused
      SCOPED_TRACE(std::string(f.word()) + " -> " + std::string(t.word()));
      // A new record for each pair, because an applied change leaves the old one in the target
      // status. It is neither stored nor put in the map.
      TransferPtr tr = Transfer::make(view_of("m", f), false, false);
      // Drops the lines of the previous pair, so the count below belongs to this one.
      capture.clear();
      bool applied = e->set_status(*tr, t);
      EXPECT_EQ(applied, expected != '.');
      EXPECT_EQ(tr->status(), expected == '.' ? f : t);
      std::vector<log::Line> lines = capture.lines();
      if (expected == '.') {
        // Fatal on purpose: lines[0] is read next and must exist.
        ASSERT_EQ(lines.size(), 1u);
        EXPECT_EQ(lines[0].level, spdlog::level::warn);
        EXPECT_EQ(lines[0].text, fmt::format("refused {} -> {}", f.word(), t.word()));
      } else {
        EXPECT_TRUE(lines.empty());
      }
    }
  }
}

// Setting the current status again returns true but signals nothing; passing an error with it
// makes it a real change that is saved and signalled.
TEST(EngineTransfer, SameStatusIsNoChangeUnlessAnErrorIsGiven) {
  TestEngine e;
  TransferPtr t = add(e, "t1", Status::Pending);
  // Subscribed after the record is added, so only what set_status does can mark it as changed.
  auto changes = e->changes.subscribe();
  EXPECT_TRUE(e->set_status(*t, Status::Pending));
  EXPECT_FALSE(changes.has_changed());
  EXPECT_TRUE(e->set_status(*t, Status::Pending, "unreachable"));
  EXPECT_TRUE(changes.has_changed());
  EXPECT_EQ(t->view().error, "unreachable");
  // The error has to reach the row too, not just the view in memory.
  EXPECT_EQ(row(e, "t1").view.error, "unreachable");
  // Every applied change replaces the error.
  EXPECT_TRUE(e->set_status(*t, Status::Connecting));
  EXPECT_EQ(t->view().error, std::nullopt);
}

// Average speed is counted bytes over active time. Here that is 2 s and 1 s transferring plus 1 s
// verifying, 4 s in all, while the 5 s pause is left out: 1500000 / 4 = 375000 bytes per second.
TEST(EngineTransfer, ActiveClockRunsWhileTransferringAndVerifying) {
  clock::Manual manual(1'800'000'000'000);
  TestEngine e;
  TransferPtr t = add(e, "t1", Status::Connecting);
  // Stands in for the data path: both counters move by the same amount, and the one inside state
  // is changed under the transfer's mutex.
  auto moved = [&](std::uint64_t n) {
    std::lock_guard lock(t->mutex);
    t->state.moved_bytes += n;
    t->live_bytes += n;
  };
  ASSERT_TRUE(e->set_status(*t, Status::Transferring));
  const std::int64_t started = 1'800'000'000'000;
  manual.advance(2s);
  moved(1'000'000);
  ASSERT_TRUE(e->set_status(*t, Status::Paused));
  manual.advance(5s);  // paused: not counted
  ASSERT_TRUE(e->set_status(*t, Status::Transferring));
  manual.advance(1s);
  moved(500'000);
  ASSERT_TRUE(e->set_status(*t, Status::Verifying));
  manual.advance(1s);
  ASSERT_TRUE(e->set_status(*t, Status::Completed));

  TransferView v = t->view();
  EXPECT_EQ(v.started_at, started);  // the first entry into transferring
  // Completion is wall time, pause included: 2 + 5 + 1 + 1 = 9 s after the start.
  EXPECT_EQ(v.completed_at, started + 9'000);
  EXPECT_DOUBLE_EQ(v.avg_speed, 1'500'000.0 / 4.0);
  // Half of the 3000000 bytes were counted; completing lifts the shown figure, and live_bytes
  // below, to the total.
  EXPECT_EQ(v.done_bytes, v.total_size);  // fewer bytes were counted
  EXPECT_EQ(v.verification, "verified");
  EXPECT_EQ(v.speed, 0.0);
  EXPECT_EQ(t->live_bytes.load(), v.total_size);
  // The row must carry the final figures, computed before the save and not after it.
  StoredTransfer stored = row(e, "t1");
  EXPECT_EQ(stored.view.status, Status::Completed);
  EXPECT_EQ(stored.view.avg_speed, v.avg_speed);
}

// Unlike completing, failing does not lift the byte count to the total or mark the data verified.
// The count is only capped at the total.
TEST(EngineTransfer, FailingKeepsCountedBytesAndVerification) {
  clock::Manual manual;
  TestEngine e;
  TransferPtr t = add(e, "t1", Status::Transferring);
  t->live_bytes = 10'000'000;  // more than the total: shown as the total
  ASSERT_TRUE(e->set_status(*t, Status::Failed, "integrity"));
  TransferView v = t->view();
  EXPECT_EQ(v.done_bytes, v.total_size);
  EXPECT_EQ(v.verification, "none");
  EXPECT_EQ(v.avg_speed, 0.0);  // it never ran in this process
  EXPECT_TRUE(v.completed_at.has_value());

  // The other side of the cap: 1234 is below the total and is kept as it is.
  TransferPtr u = add(e, "t2", Status::Transferring);
  u->live_bytes = 1234;
  ASSERT_TRUE(e->set_status(*u, Status::Failed));
  EXPECT_EQ(u->view().done_bytes, 1234u);
  // Retried: not final any more, so no completion time.
  ASSERT_TRUE(e->set_status(*u, Status::Connecting));
  EXPECT_EQ(u->view().completed_at, std::nullopt);
}

// The history revision rises by exactly one on entering completed, failed or cancelled. Events
// follow another rule: interrupted, completed and failed notify, cancelled does not, and the word
// for completed depends on the direction.
TEST(EngineTransfer, NotificationsAndHistoryRevisionPerTargetStatus) {
  struct Case {
    Status from;
    Status to;
    const char* direction;
    std::optional<Event> event;
    bool history;
  };
  const std::vector<Case> cases = {
      {Status::Transferring, Status::Interrupted, "send",
       Event::notify("interrupted", "holiday", "Laptop"), false},
      {Status::Verifying, Status::Completed, "send", Event::notify("sent", "holiday", "Laptop"),
       true},
      {Status::Verifying, Status::Completed, "receive",
       Event::notify("received", "holiday", "Laptop"), true},
      {Status::Transferring, Status::Failed, "receive",
       Event::notify("failed", "holiday", "Laptop"), true},
      {Status::Transferring, Status::Cancelled, "send", std::nullopt, true},
      {Status::Transferring, Status::Paused, "send", std::nullopt, false},
      {Status::Pending, Status::Connecting, "send", std::nullopt, false},
      {Status::Connecting, Status::WaitingApproval, "send", std::nullopt, false},
  };
  TestEngine e;
  // One subscription serves all the cases, so a surplus event from one case would turn up as a
  // mismatch in a later one.
  auto events = e.engine().events();
  int n = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.from.word()) + " -> " + std::string(c.to.word()) + " " +
                 c.direction);
    // The counter gives every case its own id, as all of them share one database and one map.
    TransferPtr t = add(e, "t" + std::to_string(n++), c.from, true, c.direction);
    std::uint64_t rev = e->history_rev.load();
    auto changes = e->changes.subscribe();
    ASSERT_TRUE(e->set_status(*t, c.to));
    EXPECT_TRUE(changes.has_changed());
    EXPECT_EQ(e->history_rev.load(), rev + (c.history ? 1 : 0));
    // Read without waiting, so the event must already be queued when set_status returns.
    auto got = events.try_recv();
    if (c.event) {
      ASSERT_TRUE(got.has_value());
      EXPECT_EQ(*got, *c.event);
    } else {
      EXPECT_FALSE(got.has_value());
    }
    EXPECT_EQ(row(e, t->id).view.status, c.to);
  }
}

TEST(EngineTransfer, FailedSaveIsLoggedAndTheChangeStands) {
  TestEngine e;
  TransferPtr t = add(e, "t1", Status::Pending);
  // Makes SQLite abort every update of the table with a known text, while reads and inserts go on
  // working. The save inside set_status then fails after the change was accepted.
  test::exec_sql(e.db_file(),
                 "CREATE TRIGGER refuse BEFORE UPDATE ON transfers "
                 "BEGIN SELECT RAISE(ABORT, 'disk full'); END;");
  log::Capture capture(kManager, spdlog::level::err);
  EXPECT_TRUE(e->set_status(*t, Status::Connecting));
  // Memory moves on although the row still says pending; the failure shows in the log, not in the
  // result.
  EXPECT_EQ(t->status(), Status::Connecting);
  ASSERT_EQ(capture.lines().size(), 1u);
  // rfind from position 0 is a prefix test; the database's own message has to follow somewhere
  // after it.
  EXPECT_EQ(capture.lines()[0].text.rfind("save: ", 0), 0u);
  EXPECT_NE(capture.lines()[0].text.find("disk full"), std::string::npos);
}

TEST(EngineTransfer, SpeedSamplesAndRemainingTime) {
  clock::Manual manual;
  TestEngine e;
  // Kept out of the engine's map: the scheduler samples the speed of every
  // transfer there on its own ticks, which would interleave with these.
  TransferPtr t = Transfer::make(view_of("t1", Status::Connecting, "send"), false, false);
  const std::uint64_t total = t->view().total_size;  // 3000000

  // Not transferring: speed stays 0; the result says whether it was moving.
  EXPECT_FALSE(t->tick());
  ASSERT_TRUE(e->set_status(*t, Status::Transferring));

  // These 50000 bytes are not lost: the skipped tick leaves the sample's starting point alone, so
  // they count in the next one, 50000 / 0.5 s = 100000 bytes per second.
  manual.advance(100ms);
  t->live_bytes += 50'000;
  EXPECT_TRUE(t->tick());  // under 0.2 s: nothing changes
  EXPECT_EQ(t->view().speed, 0.0);

  manual.advance(400ms);  // 0.5 s since the last sample
  EXPECT_TRUE(t->tick());
  EXPECT_DOUBLE_EQ(t->view().speed, 100'000.0);  // first sample: unsmoothed

  manual.advance(1s);
  t->live_bytes += 200'000;
  EXPECT_TRUE(t->tick());
  // A later sample is blended: 70% of the old speed and 30% of the new, here 70000 + 60000 =
  // 130000.
  EXPECT_DOUBLE_EQ(t->view().speed, 0.7 * 100'000.0 + 0.3 * 200'000.0);
  TransferView v = t->view();
  ASSERT_TRUE(v.eta.has_value());
  // Remaining bytes over the smoothed speed: 2750000 / 130000, about 21 s.
  EXPECT_DOUBLE_EQ(*v.eta, static_cast<double>(total - 250'000) / v.speed);

  // Pausing removes the estimate at once, but the speed falls to 0 on the next tick. That tick
  // still returns true, and the one after it false.
  ASSERT_TRUE(e->set_status(*t, Status::Paused));
  EXPECT_EQ(t->view().eta, std::nullopt);  // not transferring
  EXPECT_TRUE(t->tick());                  // it was moving
  EXPECT_EQ(t->view().speed, 0.0);
  EXPECT_FALSE(t->tick());

  // At or below 1 byte per second there is no estimate.
  ASSERT_TRUE(e->set_status(*t, Status::Transferring));
  manual.advance(1s);
  t->live_bytes += 1;
  EXPECT_TRUE(t->tick());
  // The speed was reset to 0, so this counts as a first sample again; blending with the 0 would
  // have given 0.3.
  EXPECT_DOUBLE_EQ(t->view().speed, 1.0);
  EXPECT_EQ(t->view().eta, std::nullopt);
}

// Pausing a pending transfer sets the control word and a stored flag but leaves the status alone,
// in line with the matrix, which refuses pending -> paused.
TEST(EngineTransfer, PauseCancelAndUnknownIds) {
  TestEngine e;
  TransferPtr t = add(e, "t1", Status::Pending);
  e->pause("t1");
  EXPECT_EQ(t->ctl.get(), Ctl::Pause);
  EXPECT_TRUE(t->state.user_paused);
  EXPECT_EQ(t->status(), Status::Pending);  // the scheduler skips it; no status of its own
  EXPECT_TRUE(row(e, "t1").user_paused);

  // Nothing has started this transfer, so cancel sets the final status itself, in memory and in
  // the row.
  e->cancel("t1");
  EXPECT_EQ(t->ctl.get(), Ctl::Cancel);
  EXPECT_EQ(t->status(), Status::Cancelled);
  EXPECT_EQ(row(e, "t1").view.status, Status::Cancelled);

  // A pending approval under the id is declined.
  auto [answer_tx, answer_rx] = rt::channel<transfer::ApprovalAnswer>(1);
  // No transfer exists under t2, so cancel must find the approval by id alone. The channel holds
  // one answer, which lets the decline be queued before anybody reads it.
  transfer::Approval a;
  a.transfer_id = "t2";
  a.answer = answer_tx;
  e->approvals.lock()->insert_or_assign("t2", std::move(a));
  e->cancel("t2");
  EXPECT_TRUE(e->approvals.copy().empty());
  auto answer = answer_rx.try_recv();
  ASSERT_TRUE(answer.has_value());
  EXPECT_FALSE(answer->approved);

  // Unknown ids are ignored; the calls just have to return without throwing.
  e->pause("nope");
  e->cancel("nope");
  e->resume("nope");
}

TEST(EngineTransfer, CancellingAReceiveRemovesItsPartialData) {
  TestEngine e;
  const std::filesystem::path dest = e.data_dir().parent_path() / "in";
  std::filesystem::create_directories(dest / ".korvexa-partial" / "r1");
  // The unnamed stream is closed at the end of the statement, so the file is complete before the
  // cancel.
  std::ofstream(dest / ".korvexa-partial" / "r1" / "0.part") << "xx";
  {
    Result<Db> db = Db::open(e.db_file());
    StoredTransfer r = test::stored_transfer("r1");
    r.view.direction = "receive";
    r.view.status = Status::Interrupted;
    // The destination is set on the row and is not part of the view given to the live record, so
    // the cleanup has to get it from the store.
    r.dest_dir = dest.string();
    ASSERT_TRUE(db.has_value() && db->insert_transfer(r, {}).has_value());
    TransferPtr t = Transfer::make(r.view, false, true);
    e->transfers.lock()->insert_or_assign("r1", t);
  }
  e->cancel("r1");
  EXPECT_EQ(e->transfer("r1")->status(), Status::Cancelled);
  // Polled, since the removal may finish after cancel returns. The shared partial folder goes as
  // well, r1 having been its only entry; the destination itself stays.
  EXPECT_TRUE(
      test::wait_until([&] { return !std::filesystem::exists(dest / ".korvexa-partial"); }));
  EXPECT_TRUE(std::filesystem::exists(dest));
}

TEST(EngineTransfer, ResumeBringsBackOnlyFailedTransfersFromTheStore) {
  TestEngine e;
  {
    Result<Db> db = Db::open(e.db_file());
    ASSERT_TRUE(db.has_value());
    for (auto [id, status] :
         {std::pair{"failed", Status::Failed}, std::pair{"completed", Status::Completed}}) {
      StoredTransfer r = test::stored_transfer(id);
      r.view.status = status;
      // A start time and a pause are stored so that the resume can be seen to clear both.
      r.view.scheduled_at = 5;
      r.user_paused = true;
      ASSERT_TRUE(db->insert_transfer(r, {}).has_value());
    }
  }
  // A completed row is not loaded into the map, so looking it up afterwards gives null.
  e->resume("completed");
  EXPECT_EQ(e->transfer("completed"), nullptr);

  // Counts calls of the replaced start hook, which keeps a real send from beginning. The count is
  // checked right after resume, so the hook must have run by then.
  std::atomic<int> started{0};
  *e->start_sender.lock() = [&](const std::shared_ptr<Inner>&, const TransferPtr& t) {
    EXPECT_EQ(t->id, "failed");
    ++started;
  };
  e->resume("failed");
  TransferPtr t = e->transfer("failed");
  ASSERT_NE(t, nullptr);
  EXPECT_EQ(started.load(), 1);
  EXPECT_EQ(t->ctl.get(), Ctl::Go);
  EXPECT_FALSE(t->state.user_paused);
  EXPECT_EQ(t->view().scheduled_at, std::nullopt);
  StoredTransfer stored = row(e, "failed");
  EXPECT_FALSE(stored.user_paused);
  EXPECT_EQ(stored.view.scheduled_at, std::nullopt);
}

TEST(EngineTransfer, ARestartInterruptsWhatWasRunningAndKeepsWhatWaited) {
  TestEngine e;
  // Added as connecting and then moved by set_status, so the row says transferring because the
  // engine saved it.
  TransferPtr running = add(e, "run", Status::Connecting);
  ASSERT_TRUE(e->set_status(*running, Status::Transferring));
  TransferPtr waiting = add(e, "wait", Status::Pending);
  e->pause("wait");

  // A second engine opens the same data folder while the first still exists, so all it knows about
  // the two transfers comes from their rows.
  Result<Engine> again = test::start_engine(test::engine_config(e.data_dir().parent_path()));
  ASSERT_TRUE(again.has_value()) << again.error().code;
  Inner& restarted = again->inner();
  EXPECT_EQ(restarted.transfer("run")->status(), Status::Interrupted);
  EXPECT_EQ(restarted.transfer("wait")->status(), Status::Pending);
  EXPECT_EQ(restarted.transfer("wait")->ctl.get(), Ctl::Pause);  // the pause survives
  // The interruption is written back to the store, not just applied in memory.
  EXPECT_EQ(row(e, "run").view.status, Status::Interrupted);
}

TEST(EngineTransfer, ResumingAReceivePokesTheSender) {
  TestEngine a("Alpha"), b("Beta");
  // Trust is needed for Beta to open the signal further down, as envelopes from unknown devices
  // are refused.
  test::pair(a, b);
  auto [tx, rx] = rt::unbounded_channel<std::string>();
  // Puts a plain queue in place of an open link, so that whatever Alpha sends to Beta can be read
  // from rx.
  a->links.lock()->insert_or_assign(b.id(), tx);
  TransferView v = view_of("r1", Status::Interrupted, "receive");
  v.peer_id = b.id();
  TransferPtr t = Transfer::make(v, true, false);
  a->transfers.lock()->insert_or_assign("r1", t);

  rt::block_on(a.engine().resume("r1"));
  std::optional<std::string> line;
  // The lambda keeps the received line, so it is taken from the queue once and stays available
  // after the wait.
  ASSERT_TRUE(test::wait_until([&] { return (line = rx.try_recv()).has_value(); }));
  json::Value message = json::parse(*line).value();
  // Opening it as Beta proves more than the text: the envelope must be signed by Alpha and
  // addressed to Beta.
  auto env = b->open_signal(json::text_field(message, "payload"));
  ASSERT_TRUE(env.has_value());
  EXPECT_EQ(env->kind, "poke");
  EXPECT_EQ(env->sid, "-");
  EXPECT_EQ(env->body, R"({"id":"r1"})");
  EXPECT_EQ(t->ctl.get(), Ctl::Go);
}

}  // namespace
}  // namespace korvexa
