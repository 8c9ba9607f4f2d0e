// The commands that steer transfers, answer approvals, keep folder rules and
// trusted devices, change settings, report storage, clean partial data and
// check the connection paths, on a real engine with a recording desktop.

#include <gtest/gtest.h>

#include <atomic>
#include <future>
#include <mutex>
#include <set>
#include <shared_mutex>
#include <thread>

#include "base/clock.hpp"
#include "base/log.hpp"
#include "commands.hpp"
#include "db/db.hpp"
#include "engine/inner.hpp"
#include "fake_app.hpp"
#include "rt/runtime.hpp"
#include "rt/time.hpp"
#include "support/engine_fixture.hpp"
#include "support/stored_rows.hpp"
#include "support/temp_dir.hpp"
#include "support/wait.hpp"

namespace korvexa::shell {
namespace {

namespace fs = std::filesystem;
using korvexa::test::BareEngine;
using korvexa::test::write_file;
using test::FakeApp;
using transfer::Ctl;
using transfer::Status;
using transfer::Transfer;

// The answer of a command that has nothing to report; it compares directly with a Reply, and a
// rejected one is unequal to it.
const json::Value kNull(nullptr);

// Alpha (a) runs the commands and trusts Beta (b). Beta does not trust Alpha unless a test adds
// that, and no link joins the two until a test puts one in a's link map.
class ShellControl : public ::testing::Test {
 protected:
  ShellControl() { EXPECT_TRUE(a->add_trusted(b->my_info(), "sas")); }

  // Blocks the test's thread until the command has answered. A test that must act while the
  // command waits uses call_async.
  commands::Reply call(std::string cmd, json::Value args = json::Value::object()) {
    return rt::block_on(commands::call(std::move(cmd), std::move(args), a.engine(), app));
  }
  // The future comes from std::async, so its destructor waits for the command: a test that leaves
  // early with a stuck command would hang there.
  std::future<commands::Reply> call_async(std::string cmd, json::Value args) {
    return std::async(std::launch::async, [this, cmd = std::move(cmd), args = std::move(args)] {
      return call(cmd, args);
    });
  }
  // The expected form of a rejection, to compare with a Reply.
  static std::unexpected<std::string> err(const char* code) {
    return std::unexpected(std::string(code));
  }
  // The codes of the toasts raised since the receiver was made.
  static std::vector<std::string> toasts(rt::BroadcastReceiver<Event>& events) {
    std::vector<std::string> out;
    while (auto e = events.try_recv())
      if (auto* t = std::get_if<Event::Toast>(&e->value)) out.push_back(t->code);
    return out;
  }
  // A transfer with b as its peer. A scheduled time is always set, whatever the status, so that a
  // test can see it being cleared.
  TransferView view(std::string id, std::string direction, Status status) const {
    TransferView v = korvexa::test::stored_transfer(id).view;
    v.direction = std::move(direction);
    v.peer_id = b.id();
    v.status = status;
    v.scheduled_at = 4'000'000'000'000;
    return v;
  }
  // Writes the database row only; a test that needs the transfer in memory also inserts it into
  // a->transfers. Rows are paused by the user unless told otherwise, which gives resume a flag to
  // clear.
  void store(const TransferView& v, bool user_paused = true) {
    StoredTransfer row = korvexa::test::stored_transfer(v.id);
    row.view = v;
    row.user_paused = user_paused;
    ASSERT_TRUE(a->db.with([&](Db& d) { return d.insert_transfer(row, {}); }));
  }
  // A link to b that records what is sent on it.
  rt::Receiver<std::string> link_to_b() {
    auto [tx, rx] = rt::unbounded_channel<std::string>();
    a->links.lock()->insert_or_assign(b.id(), std::move(tx));
    // The explicit move is needed: a structured binding is not moved implicitly on return.
    return std::move(rx);
  }

  BareEngine a{"Alpha"}, b{"Beta"};
  FakeApp app;
};

// ---- transfer control

TEST_F(ShellControl, ResumeMatrix) {
  // One row: where the transfer is and in what state, then which effects resume must have. The
  // effects not marked are checked as absent.
  struct Case {
    const char* what;
    bool in_memory;
    const char* direction;
    Status status;
    // Whether the transfer's task already runs. A running one needs no new task, wake or poke,
    // only its control set back to Go.
    bool started;
    // expected
    bool in_memory_after;
    // The start_sender hook is called and finds the transfer not yet started.
    bool sender_started;
    // a->wake is signalled, as for a send that is scheduled or interrupted.
    bool woken;
    // A message asking the sender to go on is put on the link; only a receive that is not running
    // needs it, since the other side does the sending.
    bool poked;
  };
  // A failed send is started directly, also when it has to be loaded from the database first.
  // Completed and cancelled transfers are over, so resume leaves them stored and does not bring
  // them into memory.
  const Case cases[] = {
      {"paused running send", true, "send", Status::Paused, true, true, false, false, false},
      {"scheduled send", true, "send", Status::Pending, false, true, false, true, false},
      {"interrupted send", true, "send", Status::Interrupted, false, true, false, true, false},
      {"failed send", true, "send", Status::Failed, false, true, true, false, false},
      {"stored failed send", false, "send", Status::Failed, false, true, true, false, false},
      {"stored completed send", false, "send", Status::Completed, false, false, false, false,
       false},
      {"stored cancelled receive", false, "receive", Status::Cancelled, false, false, false, false,
       false},
      {"paused running receive", true, "receive", Status::Paused, true, true, false, false, false},
      {"interrupted receive", true, "receive", Status::Interrupted, false, true, false, false,
       true},
      {"stored failed receive", false, "receive", Status::Failed, false, true, false, false, true},
  };
  // The hook below stands in for the real sender: it marks the transfer as started and notes its
  // id, so no data moves. The exchange keeps an already started transfer from being noted again.
  std::vector<std::string> starts;
  *a->start_sender.lock() = [&](const std::shared_ptr<Inner>&, const TransferPtr& t) {
    if (!t->started.exchange(true)) starts.push_back(t->id);
  };
  rt::Receiver<std::string> link = link_to_b();
  int n = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    // A new id for each row, t0, t1 and so on, since all rows share one engine and one database.
    const std::string id = "t" + std::to_string(n++);
    TransferView v = view(id, c.direction, c.status);
    store(v);
    if (c.in_memory) {
      TransferPtr t = Transfer::make(v, true, true);
      t->started.store(c.started);
      a->transfers.lock()->insert_or_assign(id, t);
    }
    starts.clear();
    // Uses up wake-ups left by the previous row until a wait of 1 ms finds none. Without this, an
    // old signal would count as this row's.
    while (rt::block_on(rt::timeout(std::chrono::milliseconds(1), a->wake.wait()))) {
    }

    EXPECT_EQ(call("resume", json::Value{{"id", id}}), kNull);

    TransferPtr t = a->transfer(id);
    // Stops at a mismatch, because the checks further down read the transfer when there is one.
    ASSERT_EQ(t != nullptr, c.in_memory_after);
    EXPECT_EQ(starts, c.sender_started ? std::vector<std::string>{id} : std::vector<std::string>{});
    // The same short wait tells whether resume signalled: true if a signal was there, false when
    // the time ran out.
    EXPECT_EQ(rt::block_on(rt::timeout(std::chrono::milliseconds(1), a->wake.wait())), c.woken);
    std::optional<std::string> poke = link.try_recv();
    ASSERT_EQ(poke.has_value(), c.poked);
    if (poke) {
      // The payload is JSON text inside the JSON message, so it is parsed a second time. Its body
      // is text again: for the interrupted receive, row t8, it is {"id":"t8"}.
      json::Value sealed =
          json::parse(json::text_field(json::parse(*poke).value(), "payload")).value();
      EXPECT_EQ(sealed["kind"], "poke");
      EXPECT_EQ(sealed["sid"], "-");
      EXPECT_EQ(sealed["body"], R"({"id":")" + id + R"("})");
    }
    // The completed and the cancelled row end here, as nothing was loaded for them.
    if (!t) continue;
    // From here on, each resumed transfer must have lost what held it back: the pause, the
    // scheduled time and the next try time.
    EXPECT_EQ(t->ctl.get(), Ctl::Go);
    {
      std::lock_guard lock(t->mutex);
      EXPECT_FALSE(t->state.user_paused);
      EXPECT_EQ(t->state.view.scheduled_at, std::nullopt);
      EXPECT_EQ(t->state.next_try_at, 0);
    }
    // The database must agree with the memory, or the old pause would return when the row is next
    // loaded.
    std::optional<StoredTransfer> row = *a->db.with([&](Db& d) { return d.transfer(id); });
    EXPECT_FALSE(row->user_paused);
    EXPECT_EQ(row->view.scheduled_at, std::nullopt);
  }
}

TEST_F(ShellControl, AReceiveWhoseSenderCannotBeReachedToastsPeerOffline) {
  // Taken before the command, as the receiver does not see earlier events.
  auto events = a.engine().events();
  TransferView v = view("r", "receive", Status::Interrupted);
  store(v);
  a->transfers.lock()->insert_or_assign("r", Transfer::make(v, true, true));
  // The command itself succeeds although no link to b exists; the toast alone tells the user that
  // the sender is out of reach.
  EXPECT_EQ(call("resume", json::Value{{"id", "r"}}), kNull);
  EXPECT_EQ(toasts(events), std::vector<std::string>{"peer-offline"});
  // The reset stays stored all the same.
  EXPECT_FALSE(a->db.with([&](Db& d) { return d.transfer("r"); })->value().user_paused);

  // With a way to the sender there is no toast.
  rt::Receiver<std::string> link = link_to_b();
  EXPECT_EQ(call("resume", json::Value{{"id", "r"}}), kNull);
  EXPECT_TRUE(toasts(events).empty());
  // The poke went out on the link this time, which is why no toast was needed.
  EXPECT_TRUE(link.try_recv().has_value());
}

// Both calls may find the transfer missing from memory and load it from the database at the same
// moment. They must end up with one shared object, because two objects would each have a started
// flag of their own and both senders would run.
TEST_F(ShellControl, TwoResumesOfAStoredFailedSendStartOneSender) {
  std::mutex m;
  std::set<const Transfer*> objects;
  std::atomic<int> tasks{0};
  *a->start_sender.lock() = [&](const std::shared_ptr<Inner>&, const TransferPtr& t) {
    {
      // The hook can be entered by both threads at once, hence the lock around the set and the
      // atomic counter.
      std::lock_guard lock(m);
      objects.insert(t.get());
    }
    // Only the first caller sees false and counts, so two calls with the same object still make
    // one task.
    if (!t->started.exchange(true)) ++tasks;
  };
  // The clash depends on timing, so it is tried 20 times, each with a new id that is not yet in
  // memory.
  for (int round = 0; round < 20; ++round) {
    const std::string id = "f" + std::to_string(round);
    store(view(id, "send", Status::Failed));
    objects.clear();
    tasks = 0;
    // A starting gate: both threads wait on it, so their calls begin as close together as
    // possible.
    std::promise<void> go;
    std::shared_future<void> ready = go.get_future().share();
    auto one = [&] {
      ready.wait();
      return call("resume", json::Value{{"id", id}});
    };
    auto first = std::async(std::launch::async, one);
    auto second = std::async(std::launch::async, one);
    go.set_value();
    EXPECT_EQ(first.get(), kNull);
    EXPECT_EQ(second.get(), kNull);
    EXPECT_EQ(tasks.load(), 1) << id;
    // Checked apart from the task count, as it catches a second object even if that one's sender
    // did not start.
    EXPECT_EQ(objects.size(), 1u) << id;
  }
}

TEST_F(ShellControl, ApprovalsPauseCancelAndFolderRules) {
  // An id that names nothing is no error.
  for (const char* cmd : {"approve", "decline", "pause", "cancel", "setAutoSend", "removeAutoSend"})
    EXPECT_EQ(call(cmd, json::Value{{"id", "gone"}}), kNull) << cmd;

  // The room for one answer lets approve hand it over without a reader waiting, so the test can
  // read it afterwards.
  auto [answer_tx, answer_rx] = rt::channel<transfer::ApprovalAnswer>(1);
  transfer::Approval pending;
  pending.transfer_id = "in";
  pending.answer = answer_tx;
  a->approvals.lock()->insert_or_assign("in", std::move(pending));
  EXPECT_EQ(call("approve", json::Value{{"id", "in"}, {"conflict", "skip"}}), kNull);
  auto answer = answer_rx.try_recv();
  ASSERT_TRUE(answer);
  // The conflict choice from the command's arguments travels with the approval to whoever waits
  // for it.
  EXPECT_TRUE(answer->approved);
  EXPECT_EQ(answer->conflict, "skip");
  EXPECT_EQ(call("approve", json::Value{{"id", "in"}}), kNull);  // no longer pending

  TransferView v = view("s", "send", Status::Pending);
  store(v, false);
  a->transfers.lock()->insert_or_assign("s", Transfer::make(v, false, true));
  // Pausing is a request through the transfer's control, whereas cancel has set the final status
  // by the time it answers.
  EXPECT_EQ(call("pause", json::Value{{"id", "s"}}), kNull);
  EXPECT_EQ(a->transfer("s")->ctl.get(), Ctl::Pause);
  EXPECT_EQ(call("cancel", json::Value{{"id", "s"}}), kNull);
  EXPECT_EQ(a->transfer("s")->status(), Status::Cancelled);

  // A cancelled picker adds nothing, whoever the device is.
  app.picks.try_send({});
  EXPECT_EQ(call("addAutoSend", json::Value{{"device", "stranger"}}), kNull);
  // The folder dialog was shown even for an unknown device: the choice comes first and the device
  // is checked after it.
  EXPECT_EQ(app.pick_kinds(), std::vector<Pick>{Pick::folder});
  const fs::path folder = a.root() / "watched";
  fs::create_directories(folder);
  app.picks.try_send({folder});
  // The same device with a real choice is refused, which shows that the null above came from the
  // cancelled picker.
  EXPECT_EQ(call("addAutoSend", json::Value{{"device", "stranger"}}), err("untrusted"));
  fs::create_directories(a.receive_dir() / "inside");
  app.picks.try_send({a.receive_dir() / "inside"});
  // Being trusted is not enough: a folder inside the receive folder is refused with a code of its
  // own.
  EXPECT_EQ(call("addAutoSend", json::Value{{"device", b.id()}}), err("auto-receive-folder"));
  app.picks.try_send({folder});
  EXPECT_EQ(call("addAutoSend", json::Value{{"device", b.id()}}), kNull);
  std::vector<transfer::Rule> rules = a->rules.copy();
  // One rule only, so the two refused attempts left nothing behind.
  ASSERT_EQ(rules.size(), 1u);
  EXPECT_EQ(rules[0].device, b.id());

  // Only the JSON value true switches a rule on. The text "true" counts as off, and the command
  // still answers null.
  EXPECT_EQ(call("setAutoSend", json::Value{{"id", rules[0].id}, {"on", "true"}}), kNull);
  EXPECT_FALSE(a->rules.copy()[0].on);
  EXPECT_EQ(call("setAutoSend", json::Value{{"id", rules[0].id}, {"on", true}}), kNull);
  EXPECT_TRUE(a->rules.copy()[0].on);
  EXPECT_EQ(call("removeAutoSend", json::Value{{"id", rules[0].id}}), kNull);
  EXPECT_TRUE(a->rules.copy().empty());
}

// ---- devices

TEST_F(ShellControl, DeviceRenameAndAutoReceive) {
  // The name b gives itself, which is what a rename falls back to when nothing usable is left of
  // the new one.
  const std::string own = b->settings().device_name;
  auto shown = [&] { return a->trusted.with([&](auto& m) { return m.at(b.id()).name; }); };
  const std::string hundred(100, 'n');
  // Spaces at the ends are trimmed, control and invisible formatting characters are removed, and
  // 100 letters are cut to 64. The plain "Desk" in third place matters: it moves the name away
  // from the fallback, so that the next row's return to it is a visible change.
  const std::pair<std::string, std::string> cases[] = {
      {"  Desk  ", "Desk"},
      {"   ", own},
      {"Desk", "Desk"},
      {"\x01\u200B\u202E\u2066", own},
      {hundred, std::string(64, 'n')},
      {"Ruang\x7f tamu", "Ruang tamu"},
  };
  for (const auto& [name, expected] : cases) {
    EXPECT_EQ(call("deviceRename", json::Value{{"id", b.id()}, {"name", name}}), kNull);
    EXPECT_EQ(shown(), expected) << name;
  }
  // An id that is not trusted changes nothing and is no error.
  EXPECT_EQ(call("deviceRename", json::Value{{"id", "nobody"}, {"name", "x"}}), kNull);

  auto autoreceive = [&] {
    return a->trusted.with([&](auto& m) { return m.at(b.id()).auto_receive; });
  };
  EXPECT_EQ(call("deviceAuto", json::Value{{"id", b.id()}, {"on", true}}), kNull);
  EXPECT_TRUE(autoreceive());
  // As with folder rules, the text "true" is not true; it turns the setting off again.
  EXPECT_EQ(call("deviceAuto", json::Value{{"id", b.id()}, {"on", "true"}}), kNull);
  EXPECT_FALSE(autoreceive());
}

// A LAN dialler that never answers, and says when it was asked.
class SilentDialer final : public LanDialer {
 public:
  // The sleep follows the manual clock when a test has one, so the hour passes only if the test
  // moves the clock.
  boost::asio::awaitable<std::optional<LinkQueue>> connect(std::shared_ptr<Inner>,
                                                           std::string) override {
    // Set before the sleep, as it is the test's sign that the dial has begun.
    dialing = true;
    co_await rt::sleep(std::chrono::hours(1));
    co_return std::nullopt;
  }
  std::atomic<bool> dialing{false};
};

// Revoking first tries to tell the other device, here through a dial that gets nowhere, and must
// give up after three seconds and forget the device all the same.
TEST_F(ShellControl, RevokingAnUnreachableDeviceEndsAfterThreeSecondsAndForgetsIt) {
  // Made before the command starts, so that the command's time limit is measured on this clock.
  clock::Manual manual;
  auto dialer = std::make_shared<SilentDialer>();
  *a->lan_dialer.lock() = dialer;
  auto revoking = call_async("deviceRevoke", json::Value{{"id", b.id()}});
  // The notice's time limit starts right after the dial, on the same strand:
  // the manual clock moves only once the dial has begun and a moment later
  // (signing the notice under the sanitizer on a busy machine took longer
  // than a fixed pause, and a limit set after the moves never came).
  ASSERT_TRUE(korvexa::test::wait_until([&] { return dialer->dialing.load(); }));
  std::this_thread::sleep_for(std::chrono::milliseconds(50));
  // 2.9 seconds is just short of the limit, so the command must still be waiting; the 100 ms in
  // the next check are real time.
  manual.advance(std::chrono::milliseconds(2900));
  EXPECT_EQ(revoking.wait_for(std::chrono::milliseconds(100)), std::future_status::timeout);
  // 2900 + 200 = 3100 ms, just past the limit of 3000.
  manual.advance(std::chrono::milliseconds(200));
  const bool ended = revoking.wait_for(std::chrono::seconds(5)) == std::future_status::ready;
  // Else the silent dial ends too, so that a failure does not hang the test.
  if (!ended) manual.advance(std::chrono::hours(2));
  ASSERT_TRUE(ended);
  EXPECT_EQ(revoking.get(), kNull);
  // Gone from the state the page sees and, in the next check, from the database, so a restart does
  // not bring the device back.
  EXPECT_TRUE(a.engine().state().devices.empty());
  EXPECT_TRUE(a->db.with([&](Db& d) { return d.trusted(); })->empty());
}

TEST_F(ShellControl, RevokeSendsTheUnpairNotice) {
  rt::Receiver<std::string> link = link_to_b();
  EXPECT_EQ(call("deviceRevoke", json::Value{{"id", b.id()}}), kNull);
  // No wait is needed: the notice is already queued on the link when the command answers.
  std::optional<std::string> notice = link.try_recv();
  ASSERT_TRUE(notice);
  // b does not trust a in this fixture: the envelope's fields are read as they are.
  json::Value sealed =
      json::parse(json::text_field(json::parse(*notice).value(), "payload")).value();
  EXPECT_EQ(sealed["kind"], "unpair");
  EXPECT_EQ(sealed["sid"], "-");
  EXPECT_EQ(sealed["body"], "{}");
  EXPECT_EQ(sealed["to"], b.id());
  EXPECT_TRUE(a.engine().state().devices.empty());
}

// The other half of the unpair notice: what Alpha sends is fed into Beta's own signal handling,
// and Beta must drop Alpha and tell its user.
TEST_F(ShellControl, AReachablePeerForgetsThisDeviceAndShowsUnpaired) {
  // Trust in both directions is needed here, unlike in the test before: Beta has to know Alpha to
  // have something to forget.
  ASSERT_TRUE(b->add_trusted(a->my_info(), "sas"));
  auto b_events = b.engine().events();
  // a's link to b, carried to b's handling of incoming signals.
  auto [tx, rx] = rt::unbounded_channel<std::string>();
  a->links.lock()->insert_or_assign(b.id(), std::move(tx));
  // The receiver and the engine are parameters rather than captures, because a coroutine keeps its
  // parameters in its own frame while captures live only as long as the lambda object.
  auto carry = [](rt::Receiver<std::string> rx, std::shared_ptr<Inner> to) -> rt::awaitable<void> {
    while (std::optional<std::string> text = co_await rx.recv()) {
      std::string payload = json::text_field(json::parse(*text).value(), "payload");
      // The signal is handed over without a link to answer on.
      std::optional<LinkQueue> no_link;
      co_await to->incoming_signal(std::move(payload), std::move(no_link));
    }
  };
  rt::spawn(carry(std::move(rx), b.shared()));

  EXPECT_EQ(call("deviceRevoke", json::Value{{"id", b.id()}}), kNull);
  EXPECT_TRUE(a.engine().state().devices.empty());
  // Beta handles the notice in a spawned task, possibly after the command has returned, so its
  // state is polled.
  ASSERT_TRUE(korvexa::test::wait_until([&] { return b->trusted.copy().empty(); }));
  // Each poll empties the receiver, so the toast shows up in one poll only. That is enough, since
  // the wait ends with that poll.
  EXPECT_TRUE(korvexa::test::wait_until([&] {
    std::vector<std::string> seen = toasts(b_events);
    return std::find(seen.begin(), seen.end(), "unpaired") != seen.end();
  }));
}

// ---- pairing

TEST_F(ShellControl, PairingCommandsAnswerNullAndTheSlotTellsTheOutcome) {
  // Reads the pairing slot anew each time, in the form the page receives; it is null when no
  // pairing is shown.
  auto pairing = [&] { return a.engine().state().to_value()["pairing"]; };

  // Unknown to discovery: a failed joiner, no failed command.
  EXPECT_EQ(call("pairNearby", json::Value{{"id", "not-nearby"}}), kNull);
  EXPECT_EQ(pairing()["role"], "joiner");
  EXPECT_EQ(pairing()["stage"], "failed");
  EXPECT_EQ(pairing()["error"], "unreachable");
  // A missing id is treated like an unknown one.
  EXPECT_EQ(call("pairNearby"), kNull);
  EXPECT_EQ(pairing()["error"], "unreachable");

  // A device with an open LAN link gets the knock on it: this device's card
  // and no code.
  auto [tx, rx] = rt::unbounded_channel<std::string>();
  // This id is known only from the link map, not from discovery, so an open link alone is enough
  // for the knock.
  const std::string nearby(32, 'c');
  a->links.lock()->insert_or_assign(nearby, std::move(tx));
  EXPECT_EQ(call("pairNearby", json::Value{{"id", nearby}}), kNull);
  std::optional<std::string> knock = rx.try_recv();
  ASSERT_TRUE(knock);
  json::Value k = json::parse(*knock).value();
  EXPECT_EQ(k["t"], "pair-knock");
  EXPECT_FALSE(k.contains("code"));
  const PeerInfo me = a->my_info();
  const json::Value card{{"deviceId", me.device_id},
                         {"publicKey", me.public_key},
                         {"name", me.name},
                         {"type", me.type},
                         {"os", me.os}};
  // Both sides are written with sorted members, so the comparison does not depend on member order,
  // and an extra member in the card would fail it.
  EXPECT_EQ(json::dump_sorted(k["peer"]), json::dump_sorted(card));
  // The knock is only the beginning: without an answer the pairing stays at this stage.
  EXPECT_EQ(pairing()["stage"], "starting");

  EXPECT_EQ(call("joinPairing", json::Value{{"input", "12345"}}), kNull);
  // Unusable input is also told through the slot and not as a rejected command.
  EXPECT_EQ(pairing()["error"], "bad-code");
  EXPECT_EQ(call("closePairing"), kNull);
  EXPECT_TRUE(pairing().is_null());

  // Neither the service nor the LAN: the creator pairing fails "offline".
  EXPECT_EQ(call("startPairing"), kNull);
  EXPECT_EQ(pairing()["role"], "creator");
  EXPECT_EQ(pairing()["stage"], "failed");
  EXPECT_EQ(pairing()["error"], "offline");

  // An answer without yes declines.
  Pairing p(pairing::Role::creator, std::nullopt);
  p.peer = b->my_info();
  p.stage = pairing::Stage::confirm;
  a->begin(std::move(p));
  EXPECT_EQ(call("confirmPairing", json::Value::object()), kNull);
  EXPECT_EQ(pairing()["stage"], "failed");
  EXPECT_EQ(pairing()["error"], "declined");
}

// ---- settings

TEST_F(ShellControl, SettingsPatches) {
  const std::string dir = a->settings().receive_dir;
  // A patch cannot move the receive folder: that member is dropped without an error while the
  // theme beside it takes effect. Only chooseReceiveDir, further down, changes the folder.
  EXPECT_EQ(call("settings",
                 json::Value{{"patch", {{"receiveDir", "/tmp/elsewhere"}, {"theme", "dark"}}}}),
            kNull);
  EXPECT_EQ(a->settings().theme, "dark");
  EXPECT_EQ(a->settings().receive_dir, dir);

  const Settings before = a->settings();
  // Without a patch there is nothing to change, and that is no error.
  EXPECT_EQ(call("settings"), kNull);
  EXPECT_EQ(a->settings(), before);

  // Must exist before the failing call. The page gets just the code "error", while the name of the
  // unknown setting goes to the log at info level.
  log::Capture info("korvexa::commands", spdlog::level::info);
  EXPECT_EQ(call("settings", json::Value{{"patch", {{"x", 1}}}}), err("error"));
  EXPECT_TRUE(info.contains("settings: unknown setting x", spdlog::level::info));
  // An unencrypted ws address for the service is refused with its own code, so the page can tell
  // it from other errors.
  EXPECT_EQ(call("settings", json::Value{{"patch", {{"signalingUrl", "ws://example.com/"}}}}),
            err("insecure-url"));
  EXPECT_EQ(a->settings(), before);

  // An empty choice means cancelled and keeps the folder.
  app.picks.try_send({});
  EXPECT_EQ(call("chooseReceiveDir"), kNull);
  EXPECT_EQ(a->settings().receive_dir, dir);
  // This folder has not been created; the choice is accepted and stored as it is.
  app.picks.try_send({a.root() / "new-place"});
  EXPECT_EQ(call("chooseReceiveDir"), kNull);
  EXPECT_EQ(a->settings().receive_dir, (a.root() / "new-place").native());
  EXPECT_EQ(app.pick_kinds(), (std::vector<Pick>{Pick::folder, Pick::folder}));
}

// ---- storage and cleaning

TEST_F(ShellControl, StorageOfAMissingReceiveFolder) {
  // With the folder gone, storage must still answer: free space as a number, the configured path,
  // and zero for both sums.
  fs::remove_all(a.receive_dir());
  json::Value v = call("storage").value();
  EXPECT_TRUE(v["free"].is_number_unsigned());
  EXPECT_EQ(v["location"], a.receive_dir().native());
  EXPECT_EQ(v["partialBytes"], 0);
  EXPECT_EQ(v["receivedBytes"], 0);
}

// Adds the partial folder, where each transfer has a subfolder named after its id.
class ShellClean : public ShellControl {
 protected:
  fs::path partial() const { return a.receive_dir() / ".korvexa-partial"; }
  // Puts a receive into memory only, with no row and no running task, so its status alone decides
  // whether its partial data is kept.
  void held(const std::string& id, Status status) {
    TransferView v = view(id, "receive", status);
    a->transfers.lock()->insert_or_assign(id, Transfer::make(v, false, false));
  }
};

// Paused and interrupted receives can go on, so their data stays; failed, unknown and stray
// entries go. The sizes all differ, so a wrong sum points to the entry that was wrongly kept or
// removed.
TEST_F(ShellClean, RemovesWhatNoLiveTransferOwnsAndCountsWhatWent) {
  // The target of the links below. It lies outside the receive folder and must survive the
  // cleaning untouched.
  korvexa::test::TempDir outside;
  write_file(outside.path() / "large.bin", std::string(100000, 'x'));

  held("paused", Status::Paused);
  held("interrupted", Status::Interrupted);
  held("failed", Status::Failed);
  write_file(partial() / "paused" / "0.part", std::string(7, 'p'));
  write_file(partial() / "interrupted" / "0.part", std::string(11, 'i'));
  write_file(partial() / "failed" / "0.part", std::string(100, 'f'));
  write_file(partial() / "failed" / "1.part", std::string(20, 'f'));
  write_file(partial() / "unknown" / "0.part", std::string(300, 'u'));
  fs::create_directories(partial() / "links");
  // Links in three places: inside a transfer's folder, directly in the partial folder, and one to
  // a whole folder. Each is to be removed as a link, without following it.
  fs::create_symlink(outside.path() / "large.bin", partial() / "links" / "0.part");
  fs::create_symlink(outside.path() / "large.bin", partial() / "stray-link");
  fs::create_symlink(outside.path(), partial() / "folder-link");
  write_file(partial() / "stray.txt", std::string(5, 's'));
  // A browser upload in progress: not in the transfer map until placed.
  a->share_uploads.lock()->insert("uploading");
  write_file(partial() / "uploading" / "0.part", std::string(9, 'b'));

  // 100 + 20 + 300 + 5 = 425. The links add nothing, although two of them point to a file of
  // 100000 bytes.
  EXPECT_EQ(call("clearTemp"), json::Value(100 + 20 + 300 + 5));
  std::set<std::string> left;
  for (const auto& entry : fs::directory_iterator(partial()))
    left.insert(entry.path().filename().native());
  // The failed receive is gone even though it is still in the transfer map: being in memory does
  // not protect it.
  EXPECT_EQ(left, (std::set<std::string>{std::string("paused"), std::string("interrupted"),
                                         std::string("uploading")}));
  EXPECT_EQ(fs::file_size(outside.path() / "large.bin"), 100000u);
  commands::Reply storage = call("storage");
  ASSERT_TRUE(storage) << storage.error();
  // 7 + 11 = 18 from the two receives kept, plus 9 from the upload; this is also what the next
  // cleaning removes.
  EXPECT_EQ((*storage)["partialBytes"], 18 + 9);

  // Nothing live any more: the folder itself goes.
  a->transfers.lock()->clear();
  a->share_uploads.lock()->clear();
  EXPECT_EQ(call("clearTemp"), json::Value(18 + 9));
  EXPECT_FALSE(fs::exists(partial()));
  EXPECT_TRUE(fs::exists(a.receive_dir()));
  EXPECT_EQ(call("storage").value()["partialBytes"], 0);
  // Cleaning when the partial folder does not exist removes nothing and succeeds.
  EXPECT_EQ(call("clearTemp"), json::Value(0));
}

// The cleaning must decide what is live only after it has the admission lock. A decision made
// before the wait would miss the transfer taken up meanwhile and delete its folder.
TEST_F(ShellClean, ATransferTakenUpWhileTheCleanWaitsKeepsItsFolder) {
  write_file(partial() / "late" / "0.part", "held");
  write_file(partial() / "old" / "0.part", "old");
  // Declared outside the block so that the result is read after the shared lock is released;
  // waiting for it inside would never end.
  std::future<commands::Reply> cleaning;
  {
    // The receiver holds this while it takes a transfer up.
    std::shared_lock admission(a->partial_admission);
    cleaning = call_async("clearTemp", json::Value::object());
    // Still waiting after 100 ms, so the cleaning really is held up by the lock.
    EXPECT_EQ(cleaning.wait_for(std::chrono::milliseconds(100)), std::future_status::timeout);
    TransferPtr t = Transfer::make(view("late", "receive", Status::Failed), false, false);
    // The status is failed, which alone would let the folder go, as in the test before. The
    // started flag is what marks the transfer as live.
    t->started.store(true);
    a->transfers.lock()->insert_or_assign("late", t);
  }
  // Only the three bytes of "old" were removed; the four of "held" stay.
  EXPECT_EQ(cleaning.get(), json::Value(3));
  EXPECT_TRUE(fs::exists(partial() / "late" / "0.part"));
  EXPECT_FALSE(fs::exists(partial() / "old"));
}

// ---- connection check

TEST_F(ShellControl, DiagnosticsRows) {
  // What each call of the probe was given; its size tells whether the probe ran at all.
  std::vector<std::vector<IceServer>> probed;
  ProbeFlags flags;
  *a->ice_probe.lock() = [&](std::vector<IceServer> servers) -> boost::asio::awaitable<ProbeFlags> {
    probed.push_back(servers);
    // Read when the probe runs, by reference, so each case below sets its own result first.
    co_return flags;
  };
  const std::vector<IceServer> both = {{{"stun:stun.example:3478"}, "", ""},
                                       {{"turn:turn.example:3478"}, "u", "p"}};
  // The "turns:" form counts as a TURN server, and with no STUN server in the list that row stays
  // null.
  const std::vector<IceServer> turn_only = {{{"turns:turn.example:5349", "turn:x"}, "u", "p"}};
  // Shorter than the prefixes they resemble. They must match neither kind, and looking at the
  // prefix must not run past their end.
  const std::vector<IceServer> short_urls = {{{"stu", "tur"}, "", ""}};
  struct Case {
    const char* what;
    std::string_view signaling, lan;
    std::vector<IceServer> servers;
    // STUN first, then TURN, as the probe reports them.
    ProbeFlags flags;
    std::vector<std::optional<bool>> ok;  // signaling, lan, stun, turn
  };
  // "off" gives null; "online" and "on" give true; "connecting", "offline" and "error" give false.
  // In the last case the probe reports success for both kinds, yet the rows stay null because no
  // address counts as either.
  const Case cases[] = {
      {"all off", "off", "off", {}, {}, {std::nullopt, std::nullopt, std::nullopt, std::nullopt}},
      {"online, both servers", "online", "on", both, {true, false}, {true, true, true, false}},
      {"turn only",
       "connecting",
       "error",
       turn_only,
       {false, true},
       {false, false, std::nullopt, true}},
      {"nothing gathered", "offline", "on", both, {false, false}, {false, true, false, false}},
      {"urls too short",
       "online",
       "on",
       short_urls,
       {true, true},
       {true, true, std::nullopt, std::nullopt}},
  };
  // Two devices in sight, one trusted and one not, for the count in the LAN row.
  a->nearby.lock()->insert_or_assign(b.id(), Nearby{b.id(), "Beta", "desktop", "Linux", {}, ""});
  a->nearby.lock()->insert_or_assign("other", Nearby{"other", "Other", "phone", "Android", {}, ""});
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    // Emptied for each case, so the size checked at the end is this case's alone.
    probed.clear();
    a->set_signaling(c.signaling);
    a->set_lan(c.lan);
    *a->ice_list.lock() = c.servers;
    flags = c.flags;
    json::Value rows = call("diagnostics").value();
    // Stops here if the number is wrong, since the loop below reads four rows by position.
    ASSERT_EQ(rows.size(), 4u);
    const char* ids[] = {"signaling", "lan", "stun", "turn"};
    for (std::size_t i = 0; i < 4; ++i) {
      EXPECT_EQ(rows[i]["id"], ids[i]);
      EXPECT_EQ(rows[i]["ok"], c.ok[i] ? json::Value(*c.ok[i]) : kNull) << ids[i];
    }
    EXPECT_EQ(rows[0]["detail"], a->settings().signaling_url);
    EXPECT_EQ(rows[1]["detail"], "2");  // the trusted Beta counts too
    EXPECT_EQ(rows[2]["detail"], "");
    // An empty server list skips the probe. Otherwise it runs once with the whole list, even when
    // no address in it is usable.
    EXPECT_EQ(probed.size(), c.servers.empty() ? 0u : 1u);
  }
}

}  // namespace
}  // namespace korvexa::shell
