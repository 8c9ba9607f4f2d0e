// Trusted devices, presence and incoming signals, with two engines in one
// process.

#include <atomic>

#include <gtest/gtest.h>

#include "base/clock.hpp"
#include "base/log.hpp"
#include "db/db.hpp"
#include "engine/inner.hpp"
#include "protocol/envelope.hpp"
#include "rt/runtime.hpp"
#include "support/engine_fixture.hpp"
#include "support/stored_rows.hpp"

namespace korvexa {
namespace {

using test::TestEngine;
using transfer::Status;

// A session as the session layer keeps it: shutting removes it from the
// engine's map and signals a change.
class FakeSession final : public session::Session {
 public:
  // Holds the engine by reference, so the engine must outlive the session.
  FakeSession(Inner& engine, std::string id, std::string peer)
      : engine_(engine), id_(std::move(id)), peer_(std::move(peer)) {}
  const std::string& id() const override { return id_; }
  const std::string& peer_id() const override { return peer_; }
  bool offered() const override { return true; }
  // Reports closed as soon as shut has begun, even before the map entry is gone.
  session::Link link() const override { return shut_ ? session::Link::closed : session::Link::up; }
  bool relay() const override { return false; }
  std::chrono::nanoseconds idle_for() const override { return {}; }
  void shut() override {
    // The exchange lets the first call through and turns later ones away, so the erase and the
    // change signal happen once.
    if (shut_.exchange(true)) return;
    // Takes the sessions lock and removes an entry, so shut must not be called while holding that
    // lock or walking the map. It may also drop the map's reference, so the caller needs one of
    // its own for the line after it.
    engine_.sessions.lock()->erase(id_);
    engine_.changed();
  }
  [[nodiscard]] bool was_shut() const { return shut_; }

 private:
  Inner& engine_;
  std::string id_;
  std::string peer_;
  std::atomic<bool> shut_{false};
};

// The returned pointer keeps the session alive after the engine drops it, which lets a test ask
// was_shut() later.
std::shared_ptr<FakeSession> add_session(Inner& e, std::string id, std::string peer) {
  // The id is copied here because it is still needed as the map key, where it is moved.
  auto s = std::make_shared<FakeSession>(e, id, std::move(peer));
  e.sessions.lock()->insert_or_assign(std::move(id), s);
  return s;
}

// Writes the row first and the map entry second, with the same view in both. The owner gives the
// database path and e the map; they belong to the same engine in every call.
TransferPtr add_transfer(Inner& e, const TestEngine& owner, std::string_view id,
                         std::string_view peer, Status status) {
  StoredTransfer row = test::stored_transfer(id);
  row.view.peer_id = std::string(peer);
  row.view.status = status;
  Result<Db> db = Db::open(owner.db_file());
  EXPECT_TRUE(db.has_value() && db->insert_transfer(row, {}).has_value());
  TransferPtr t = transfer::Transfer::make(row.view, false, true);
  e.transfers.lock()->insert_or_assign(std::string(id), t);
  return t;
}

// Small fixed body; its compact text, {"sdp":"v=0"}, is what the envelope test compares byte for
// byte.
json::Value sdp_body() {
  return json::Value{{"sdp", "v=0"}};
}

TEST(EngineTrust, PairingTrustsTheDeviceAndRaisesThePairedToast) {
  TestEngine a("Alpha"), b("Beta");
  auto events = a.engine().events();
  auto changes = a->changes.subscribe();
  // Trust is built from what Beta says about itself, its name and public key, plus the word for
  // how it was verified.
  ASSERT_TRUE(a->add_trusted(b->my_info(), "sas").has_value());
  Trusted t = a->trusted.copy().at(b.id());
  EXPECT_EQ(t.name, "Beta");
  EXPECT_EQ(t.public_key, b->identity.public_key());
  EXPECT_EQ(t.verified, "sas");
  EXPECT_TRUE(changes.has_changed());
  EXPECT_EQ(events.try_recv().value(), Event::toast("success", "paired"));

  // Paired again: key and verification word are updated, alias and flag kept.
  ASSERT_TRUE(a.engine().rename_device(b.id(), "Office").has_value());
  ASSERT_TRUE(a.engine().set_auto_receive(b.id(), false).has_value());
  ASSERT_TRUE(a->add_trusted(b->my_info(), "qr").has_value());
  t = a->trusted.copy().at(b.id());
  // Beta's own info still says Beta, so the alias must have been kept apart from the reported
  // name.
  EXPECT_EQ(t.name, "Office");
  EXPECT_FALSE(t.auto_receive);
  EXPECT_EQ(t.verified, "qr");
  EXPECT_EQ(events.try_recv().value(), Event::toast("success", "paired"));
}

// A failed store used to be logged only, so the pairing completed on the
// other device while this one did not trust it.
TEST(EngineTrust, FailedTrustStoreIsLoggedAndReturnedAndChangesNothing) {
  TestEngine a("Alpha"), b("Beta");
  // Lets the engine start normally and then makes the database refuse the insert with a known
  // text.
  test::exec_sql(a.db_file(),
                 "CREATE TRIGGER refuse BEFORE INSERT ON trusted_devices "
                 "BEGIN SELECT RAISE(ABORT, 'disk says no'); END;");
  log::Capture capture("korvexa_core::engine");
  auto events = a.engine().events();
  auto changes = a->changes.subscribe();
  Result<> r = a->add_trusted(b->my_info(), "sas");
  ASSERT_FALSE(r.has_value());
  // The database's message travels inside the returned code, and the log line below repeats that
  // code after its prefix.
  EXPECT_NE(r.error().code.find("disk says no"), std::string::npos);
  ASSERT_EQ(capture.lines().size(), 1u);
  EXPECT_EQ(capture.lines()[0].level, spdlog::level::err);
  EXPECT_EQ(capture.lines()[0].text, "trust: " + r.error().code);
  // No entry, no change signal and no toast: nothing visible may happen until the row is stored.
  EXPECT_TRUE(a->trusted.copy().empty());
  EXPECT_FALSE(changes.has_changed());
  // Checks the kind of the error, so that an empty queue is not confused with a closed one.
  EXPECT_EQ(events.try_recv().error().kind, rt::RecvError::Kind::empty);
}

TEST(EngineTrust, OpenSignalAdmitsOnlyGenuineEnvelopesFromTrustedDevices) {
  TestEngine a("Alpha"), b("Beta"), c("Gamma");
  test::pair(a, b);
  // The one valid envelope: signed by Beta, addressed to Alpha. Most refused entries below differ
  // from it in a single respect.
  const std::string genuine = protocol::seal_signal(b->identity, a.id(), "s1", "offer", sdp_body());

  auto opened = a->open_signal(genuine);
  ASSERT_TRUE(opened.has_value());
  EXPECT_EQ(opened->from, b.id());
  EXPECT_EQ(opened->kind, "offer");
  // The body comes back as the exact text that was signed, not as a parsed value.
  EXPECT_EQ(opened->body, R"({"sdp":"v=0"})");

  // Changes a field of the genuine envelope and leaves its signature as it was, so an edit of a
  // signed field no longer matches.
  auto edit = [&](auto change) {
    auto env = protocol::Envelope::deserialize(genuine).value();
    change(env);
    return env.serialize();
  };
  std::string upper_id = a.id();
  for (char& ch : upper_id)
    ch = static_cast<char>(std::toupper(static_cast<unsigned char>(ch)));
  // B's fields, signed by C's key.
  auto foreign_sig = edit([&](protocol::Envelope& env) {
    // The signature is correct for this very message but made by Gamma, so it must be checked
    // against the key stored for the sender.
    env.sig =
        c->identity.sign(protocol::signal_message(env.from, env.to, env.sid, env.kind, env.body));
  });

  // Each entry aims at one check. The version is not among the fields passed to signal_message, so
  // version 2 has to be refused on its own account. The added space in the body leaves the JSON
  // equal but changes the signed text. Gamma's envelope is correctly signed and fails for lack of
  // trust.
  const std::vector<std::pair<const char*, std::string>> refused = {
      {"not an envelope", R"({"t":"signal"})"},
      {"not JSON", "offer"},
      {"version 2", edit([](protocol::Envelope& env) { env.v = 2; })},
      {"to another device", protocol::seal_signal(b->identity, c.id(), "s1", "offer", sdp_body())},
      {"to this device's id in upper case",
       protocol::seal_signal(b->identity, upper_id, "s1", "offer", sdp_body())},
      {"from an untrusted device",
       protocol::seal_signal(c->identity, a.id(), "s1", "offer", sdp_body())},
      {"body re-serialised after signing",
       edit([](protocol::Envelope& env) { env.body = R"({"sdp": "v=0"})"; })},
      {"session id changed", edit([](protocol::Envelope& env) { env.sid = "s2"; })},
      {"signature made with another key", foreign_sig},
  };
  for (const auto& [name, text] : refused) {
    SCOPED_TRACE(name);
    EXPECT_FALSE(a->open_signal(text).has_value());
  }
}

TEST(EngineTrust, SignalsTravelOverTheLanLinkElseTheSignalingService) {
  TestEngine a("Alpha"), b("Beta");
  test::pair(a, b);
  // Returns whether the signal was handed to some route, not whether Beta received it.
  auto run = [&](std::string kind) {
    return rt::block_on(a->send_signal(b.id(), "s1", std::move(kind), sdp_body()));
  };

  // Neither a link nor the service: not handed over.
  EXPECT_FALSE(run("offer"));

  // The signaling service takes it only while B is present there.
  auto [server_tx, server_rx] = rt::unbounded_channel<std::string>();
  *a->server_tx.lock() = server_tx;
  // Connected to the service, but Beta is not listed as present there, so the signal is still
  // refused.
  EXPECT_FALSE(run("offer"));
  a->online_peers.lock()->insert(b.id());
  EXPECT_TRUE(run("answer"));
  // The service needs the recipient outside the envelope; the payload is the sealed envelope as
  // text.
  json::Value to_server = json::parse(server_rx.try_recv().value()).value();
  EXPECT_EQ(json::text_field(to_server, "t"), "signal");
  EXPECT_EQ(json::text_field(to_server, "to"), b.id());
  EXPECT_EQ(b->open_signal(json::text_field(to_server, "payload"))->kind, "answer");

  // An open LAN link goes first.
  auto [link_tx, link_rx] = rt::unbounded_channel<std::string>();
  a->links.lock()->insert_or_assign(b.id(), link_tx);
  // Both routes are usable now, so this shows the preference, and the empty server queue further
  // down shows that nothing is sent twice.
  EXPECT_TRUE(run("ice"));
  std::string line = link_rx.try_recv().value();
  json::Value to_link = json::parse(line).value();
  // A link leads to one device, so its message has no recipient field. The prefix check also pins
  // the key order of the text.
  EXPECT_EQ(line.rfind(R"({"payload":)", 0), 0u) << line;
  EXPECT_EQ(json::member(to_link, "to"), nullptr);
  EXPECT_EQ(b->open_signal(json::text_field(to_link, "payload"))->kind, "ice");
  EXPECT_FALSE(server_rx.try_recv().has_value());

  // A link whose loop ended counts as none.
  link_rx.close();
  EXPECT_TRUE(run("bye"));
  EXPECT_EQ(
      b->open_signal(json::text_field(json::parse(server_rx.try_recv().value()).value(), "payload"))
          ->kind,
      "bye");
}

TEST(EngineTrust, ReloadAnnouncesTheTrustedIdsWhenConnected) {
  TestEngine a("Alpha"), b("Beta"), c("Gamma");
  auto [tx, rx] = rt::unbounded_channel<std::string>();
  *a->server_tx.lock() = tx;
  // Each add sends an announcement. The first, naming Gamma alone, is read and dropped; the second
  // must list both devices.
  ASSERT_TRUE(a->add_trusted(c->my_info(), "sas").has_value());
  ASSERT_TRUE(a->add_trusted(b->my_info(), "sas").has_value());
  (void)rx.try_recv();
  std::string last = rx.try_recv().value();
  std::vector<std::string> ids = {b.id(), c.id()};
  // Ids differ from run to run, so the expected list is sorted here; the announcement has to be in
  // id order whatever the order of pairing.
  std::sort(ids.begin(), ids.end());
  EXPECT_EQ(last, json::dump(json::SortedValue{{"ids", ids}, {"t", "presence"}}));
}

TEST(EngineTrust, ForgetRemovesEverythingHeldForTheDevice) {
  // Gamma is trusted and given a session, a rule and a transfer of its own, to show that
  // forgetting Beta touches nothing else.
  TestEngine a("Alpha"), b("Beta"), c("Gamma");
  test::pair(a, b);
  ASSERT_TRUE(a->add_trusted(c->my_info(), "sas").has_value());
  Inner& e = a.inner();
  auto session_b = add_session(e, "sb", b.id());
  auto session_c = add_session(e, "sc", c.id());
  e.online_peers.lock()->insert(b.id());
  e.nearby.lock()->insert_or_assign(b.id(), Nearby{b.id(), "Beta", "desktop", "macOS", {}, ""});
  auto [link_tx, link_rx] = rt::unbounded_channel<std::string>();
  // Moved, not copied: the map must hold the last sender, or the queue would stay open after the
  // entry is erased and the is_closed check below would fail.
  e.links.lock()->insert_or_assign(b.id(), std::move(link_tx));
  e.approved_senders.lock()->insert(b.id());
  // One rule per device; the rule for Beta has to go from memory and from the stored setting.
  e.rules.lock()->push_back(transfer::Rule{"r1", "/x", b.id(), true, "", {}});
  e.rules.lock()->push_back(transfer::Rule{"r2", "/y", c.id(), true, "", {}});
  TransferPtr pending = add_transfer(e, a, "t-pending", b.id(), Status::Pending);
  TransferPtr done = add_transfer(e, a, "t-done", b.id(), Status::Completed);
  TransferPtr running = add_transfer(e, a, "t-running", b.id(), Status::Transferring);
  // Marks the transfer as having a task. Forget then only sets its control word to cancel, whereas
  // the pending one, with no task, is moved to cancelled directly.
  running->started = true;
  TransferPtr other = add_transfer(e, a, "t-other", c.id(), Status::Pending);
  // Subscribed once everything is set up, so the signal seen later comes from forget.
  auto changes = e.changes.subscribe();

  ASSERT_TRUE(e.forget(b.id()).has_value());

  EXPECT_FALSE(e.trusted.copy().contains(b.id()));
  EXPECT_TRUE(e.trusted.copy().contains(c.id()));
  EXPECT_TRUE(session_b->was_shut());
  EXPECT_FALSE(session_c->was_shut());
  EXPECT_FALSE(e.online_peers.copy().contains(b.id()));
  EXPECT_TRUE(e.nearby.copy().contains(b.id()));  // still on the network, now untrusted
  EXPECT_FALSE(e.links.copy().contains(b.id()));
  // Nothing was queued on the link before it was dropped.
  EXPECT_FALSE(link_rx.try_recv().has_value());
  EXPECT_TRUE(link_rx.is_closed());  // the link's last queue handle is gone
  EXPECT_FALSE(e.approved_senders.copy().contains(b.id()));
  ASSERT_EQ(e.rules.copy().size(), 1u);
  EXPECT_EQ(e.rules.copy()[0].id, "r2");
  {
    Result<Db> db = Db::open(a.db_file());
    ASSERT_TRUE(db.has_value());
    // The rules are kept as text under one setting, so the stored copy is parsed again to compare
    // it with the list in memory.
    auto stored = transfer::rules_from_text(db->setting("auto-send").value().value());
    ASSERT_TRUE(stored.has_value());
    ASSERT_EQ(stored->size(), 1u);
    EXPECT_EQ((*stored)[0].id, "r2");
    EXPECT_EQ(db->transfer("t-pending").value()->view.status, Status::Cancelled);
  }
  EXPECT_EQ(pending->status(), Status::Cancelled);
  // A finished transfer keeps its status, so the history with a forgotten device is not rewritten.
  EXPECT_EQ(done->status(), Status::Completed);
  EXPECT_EQ(running->status(), Status::Transferring);  // its task ends it
  EXPECT_EQ(running->ctl.get(), transfer::Ctl::Cancel);
  EXPECT_EQ(other->status(), Status::Pending);
  EXPECT_TRUE(changes.has_changed());
  // Correctly signed by Beta, yet refused, as its key is no longer held.
  EXPECT_FALSE(
      e.open_signal(protocol::seal_signal(b->identity, a.id(), "s1", "offer", sdp_body())));
}

// A failed delete used to be ignored: the device stayed trusted in the store
// while the caller was told it had been forgotten.
TEST(EngineTrust, ForgetThatCannotDeleteTheRowReturnsTheErrorAndKeepsEverything) {
  TestEngine a("Alpha"), b("Beta");
  test::pair(a, b);
  Inner& e = a.inner();
  e.online_peers.lock()->insert(b.id());
  auto [link_tx, link_rx] = rt::unbounded_channel<std::string>();
  e.links.lock()->insert_or_assign(b.id(), std::move(link_tx));
  e.approved_senders.lock()->insert(b.id());
  auto session_b = add_session(e, "sb", b.id());
  TransferPtr pending = add_transfer(e, a, "t-pending", b.id(), Status::Pending);
  // Makes SQLite abort the delete, so the row of the trusted device cannot be removed.
  test::exec_sql(a.db_file(),
                 "CREATE TRIGGER keep BEFORE DELETE ON trusted_devices "
                 "BEGIN SELECT RAISE(ABORT, 'locked row'); END;");

  Result<> r = e.forget(b.id());
  ASSERT_FALSE(r.has_value());
  EXPECT_NE(r.error().code.find("locked row"), std::string::npos);
  // All of this survives because the row must be deleted before anything in memory is dropped;
  // with the order reversed, a failed delete would leave the device half forgotten.
  EXPECT_TRUE(e.trusted.copy().contains(b.id()));
  EXPECT_TRUE(e.online_peers.copy().contains(b.id()));
  EXPECT_TRUE(e.links.copy().contains(b.id()));
  EXPECT_TRUE(e.approved_senders.copy().contains(b.id()));
  EXPECT_FALSE(session_b->was_shut());
  EXPECT_EQ(pending->status(), Status::Pending);
  // Beta's signals are still admitted, which matches the row that is still stored.
  EXPECT_TRUE(e.open_signal(protocol::seal_signal(b->identity, a.id(), "s1", "offer", sdp_body())));
}

TEST(EngineTrust, ForgettingAnUnknownDeviceStillAnnouncesAndSignals) {
  TestEngine a("Alpha");
  auto [tx, rx] = rt::unbounded_channel<std::string>();
  *a->server_tx.lock() = tx;
  auto changes = a->changes.subscribe();
  // Deleting an id that has no row counts as success, and the steps after it still run: the change
  // signal and the presence message, here with an empty list.
  ASSERT_TRUE(a->forget(std::string(32, 'f')).has_value());
  EXPECT_TRUE(changes.has_changed());
  EXPECT_EQ(rx.try_recv().value(), R"({"ids":[],"t":"presence"})");
}

TEST(EngineTrust, ReachableByPresenceLanOrAnOpenLinkOnly) {
  TestEngine a("Alpha");
  Inner& e = a.inner();
  e.online_peers.lock()->insert("on-signaling");
  e.nearby.lock()->insert_or_assign("on-lan", Nearby{"on-lan", "N", "desktop", "macOS", {}, ""});
  // open_rx is never read, but it has to stay in scope: without a receiver the channel would count
  // as closed.
  auto [open_tx, open_rx] = rt::unbounded_channel<std::string>();
  auto [closed_tx, closed_rx] = rt::unbounded_channel<std::string>();
  closed_rx.close();
  e.links.lock()->insert_or_assign("open-link", open_tx);
  // The entry stays in the map with its receiver closed, so reachable must look at the state of
  // the queue and not just for the key.
  e.links.lock()->insert_or_assign("closed-link", closed_tx);
  const std::vector<std::pair<std::string, bool>> cases = {
      {"on-signaling", true}, {"on-lan", true},   {"open-link", true},
      {"closed-link", false}, {"nowhere", false},
  };
  for (const auto& [id, expected] : cases)
    EXPECT_EQ(e.reachable(id), expected) << id;
}

TEST(EngineTrust, SeenNowMovesTheTrustedTimeAndTheStoredRow) {
  TestEngine a("Alpha"), b("Beta");
  test::pair(a, b);
  // Installed after the pairing, so the expected time can only come from seen_now.
  clock::Manual manual(1'800'000'000'000);
  auto changes = a->changes.subscribe();
  a->seen_now(b.id());
  EXPECT_EQ(a->trusted.copy().at(b.id()).last_seen, 1'800'000'000'000);
  // Contact times move without a change signal; a listener is not woken for them.
  EXPECT_FALSE(changes.has_changed());
  Result<Db> db = Db::open(a.db_file());
  ASSERT_TRUE(db.has_value());
  // Beta is the only trusted device, so its row is at index 0.
  EXPECT_EQ(db->trusted().value().at(0).last_seen, 1'800'000'000'000);
}

TEST(EngineTrust, RenameAndAutoReceive) {
  TestEngine a("Alpha"), b("Beta");
  test::pair(a, b);
  const Engine& eng = a.engine();
  // Outer spaces are trimmed before the name is kept.
  ASSERT_TRUE(eng.rename_device(b.id(), "  Office  ").has_value());
  EXPECT_EQ(a->trusted.copy().at(b.id()).name, "Office");
  // 70 characters are cut to 64 and the call still succeeds.
  ASSERT_TRUE(eng.rename_device(b.id(), std::string(70, 'x')).has_value());
  EXPECT_EQ(a->trusted.copy().at(b.id()).name, std::string(64, 'x'));
  // Blank after trimming means no alias, so the name the device reported shows again.
  ASSERT_TRUE(eng.rename_device(b.id(), "   ").has_value());
  EXPECT_EQ(a->trusted.copy().at(b.id()).name, "Beta");
  ASSERT_TRUE(eng.set_auto_receive(b.id(), false).has_value());
  EXPECT_FALSE(a->trusted.copy().at(b.id()).auto_receive);
  // Unknown ids change nothing and succeed.
  EXPECT_TRUE(eng.rename_device(std::string(32, 'e'), "X").has_value());
  EXPECT_TRUE(eng.set_auto_receive(std::string(32, 'e'), true).has_value());
  // Still one device: an unknown id must not create an entry.
  EXPECT_EQ(a->trusted.copy().size(), 1u);
}

TEST(EngineTrust, DropSessionsShutsEveryOne) {
  TestEngine a("Alpha");
  auto s1 = add_session(a.inner(), "s1", "p1");
  auto s2 = add_session(a.inner(), "s2", "p2");
  // Each session erases itself from the map when shut, so this has to work even though the map
  // shrinks during the call.
  a->drop_sessions();
  EXPECT_TRUE(s1->was_shut());
  EXPECT_TRUE(s2->was_shut());
  EXPECT_TRUE(a->sessions.copy().empty());
  // A new subscription, as the first round already signalled. With no sessions left, dropping them
  // must stay silent.
  auto changes = a->changes.subscribe();
  a->drop_sessions();
  EXPECT_FALSE(changes.has_changed());
}

}  // namespace
}  // namespace korvexa
