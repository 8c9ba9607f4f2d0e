// The snapshot: which devices it lists where, in which order, with which
// via, online and link; and the slots it shows.

#include <gtest/gtest.h>

#include "base/clock.hpp"
#include "db/db.hpp"
#include "engine/inner.hpp"
#include "support/engine_fixture.hpp"
#include "support/stored_rows.hpp"
#include "support/wait.hpp"

namespace korvexa {
namespace {

using test::TestEngine;
using transfer::Status;

// A session with fixed answers and no connection behind it. The tests choose the peer, the link
// and the relay flag; the remaining methods return constants or do nothing.
class StubSession final : public session::Session {
 public:
  StubSession(std::string id, std::string peer, session::Link link, bool relay)
      : id_(std::move(id)), peer_(std::move(peer)), link_(link), relay_(relay) {}
  const std::string& id() const override { return id_; }
  const std::string& peer_id() const override { return peer_; }
  bool offered() const override { return true; }
  session::Link link() const override { return link_; }
  bool relay() const override { return relay_; }
  std::chrono::nanoseconds idle_for() const override { return {}; }
  void shut() override {}

 private:
  std::string id_, peer_;
  session::Link link_;
  bool relay_;
};

// One character repeated 32 times: ids then sort like their characters, which the test of equal
// names relies on.
std::string device_id(char c) {
  return std::string(32, c);
}

// Goes through the engine's own add_trusted, so the device is stored the way a paired one is. The
// key text is the same for each device; only the id tells them apart. "sas" comes back as the
// verified word in the snapshot.
void trust(TestEngine& e, std::string id, std::string name) {
  PeerInfo info{std::move(id), "B" + std::string(86, 'A'), std::move(name), "desktop", "macOS"};
  ASSERT_TRUE(e->add_trusted(info, "sas").has_value());
}

// Writes straight into the list of nearby devices, with no discovery involved. An entry with the
// same id is replaced.
void add_nearby(TestEngine& e, std::string id, std::string name) {
  e->nearby.lock()->insert_or_assign(id, Nearby{id, std::move(name), "laptop", "Linux", {}, ""});
}

// Sessions are kept by session id, not by peer, so one device can have several at once.
void add_session(TestEngine& e, std::string sid, std::string peer, session::Link link,
                 bool relay = false) {
  e->sessions.lock()->insert_or_assign(
      sid, std::make_shared<StubSession>(sid, std::move(peer), link, relay));
}

std::vector<std::string> names(const std::vector<DeviceView>& rows) {
  std::vector<std::string> out;
  for (const DeviceView& d : rows)
    out.push_back(d.name);
  return out;
}

// Returns a reference into the given list, so the snapshot has to outlive it. A missing id throws,
// which fails the test instead of leaving a dangling reference.
const DeviceView& row(const std::vector<DeviceView>& rows, const std::string& id) {
  for (const DeviceView& d : rows)
    if (d.id == id) return d;
  throw std::runtime_error("no row " + id);
}

TEST(EngineState, FreshSnapshot) {
  TestEngine e("Desk");
  // The LAN run starts at once (on the quiet daemon of test engines).
  ASSERT_TRUE(test::wait_until([&] { return e->lan_state() == "on"; }));
  StateView s = e.engine().state();
  EXPECT_EQ(s.self, (SelfView{e.id(), "Desk", "desktop", "macOS", "1.4.1"}));
  EXPECT_EQ(s.settings, e->settings());
  EXPECT_EQ(s.signaling, "offline");
  EXPECT_EQ(s.lan, "on");
  EXPECT_EQ(s.history_rev, 0u);
  EXPECT_EQ(s.share, std::nullopt);
  EXPECT_EQ(s.pairing, std::nullopt);
  EXPECT_TRUE(s.devices.empty() && s.nearby.empty() && s.transfers.empty());
  json::Value v = s.to_value();
  EXPECT_TRUE(v["share"].is_null());
  EXPECT_TRUE(v["pairing"].is_null());
  EXPECT_EQ(v["ready"], true);
  EXPECT_EQ(v["platform"], "desktop");
}

// Zed comes last by name but is the only one online, so it leads; the rest follow as alp, alpha,
// beta with case ignored. Nearby names compare by bytes, where "B" (0x42) comes before "a" (0x61),
// so "Beta" precedes "alpha" there.
TEST(EngineState, DevicesSortOnlineFirstThenByCaseFoldedNameNearbyByBytes) {
  TestEngine e;
  trust(e, device_id('1'), "Beta");
  trust(e, device_id('2'), "alpha");
  trust(e, device_id('3'), "Zed");
  trust(e, device_id('4'), "alp");  // a prefix comes first
  e->online_peers.lock()->insert(device_id('3'));
  add_nearby(e, device_id('a'), "Beta");
  add_nearby(e, device_id('b'), "alpha");
  add_nearby(e, device_id('d'), "Beta");  // equal names: by id
  add_nearby(e, device_id('c'), "Beta");
  StateView s = e.engine().state();
  EXPECT_EQ(names(s.devices), (std::vector<std::string>{"Zed", "alp", "alpha", "Beta"}));
  EXPECT_EQ(names(s.nearby), (std::vector<std::string>{"Beta", "Beta", "Beta", "alpha"}));
  EXPECT_EQ(s.nearby[0].id, device_id('a'));
  EXPECT_EQ(s.nearby[1].id, device_id('c'));
  EXPECT_EQ(s.nearby[2].id, device_id('d'));
}

TEST(EngineState, ViaOnlineAndLinkOfEachDevice) {
  // Fixes the time for the snapshot: the nearby stranger's last_seen must be exactly this value.
  clock::Manual manual(1'800'000'000'000);
  TestEngine e;
  struct Case {
    char id;
    bool on_lan;
    bool on_signaling;
    std::vector<std::pair<session::Link, bool>> sessions;  // link, relay
    std::optional<Via> via;
    bool online;
    LinkWord link;
  };
  using session::Link;
  // The LAN wins over signaling when both know the device. A session that is up wins over one
  // still connecting, whichever is added first, and the relay flag of the one that is up decides
  // between direct and relay. A live session makes a device online even without a via, as in cases
  // 4 to 6, while a closed one counts for nothing.
  const std::vector<Case> cases = {
      {'1', true, true, {}, Via::lan, true, LinkWord::none},
      {'2', false, true, {}, Via::internet, true, LinkWord::none},
      {'3', false, false, {}, std::nullopt, false, LinkWord::none},
      {'4',
       false,
       false,
       {{Link::connecting, false}, {Link::up, false}},
       std::nullopt,
       true,
       LinkWord::direct},
      {'5',
       false,
       false,
       {{Link::up, true}, {Link::connecting, false}},
       std::nullopt,
       true,
       LinkWord::relay},
      {'6', false, false, {{Link::connecting, false}}, std::nullopt, true, LinkWord::connecting},
      {'7', false, true, {{Link::closed, false}}, Via::internet, true, LinkWord::none},
  };
  for (const Case& c : cases) {
    std::string id = device_id(c.id);
    trust(e, id, std::string("D") + c.id);
    if (c.on_lan) add_nearby(e, id, "on the lan");
    if (c.on_signaling) e->online_peers.lock()->insert(id);
    // Numbers the sessions of a device, as in "<id>-0" and "<id>-1"; with equal ids the second
    // would replace the first.
    int n = 0;
    for (auto [link, relay] : c.sessions)
      add_session(e, id + "-" + std::to_string(n++), id, link, relay);
  }
  // An untrusted nearby device with a session still shows no link.
  add_nearby(e, device_id('n'), "Stranger");
  add_session(e, "sn", device_id('n'), Link::up);

  StateView s = e.engine().state();
  for (const Case& c : cases) {
    SCOPED_TRACE(c.id);
    const DeviceView& d = row(s.devices, device_id(c.id));
    EXPECT_EQ(d.via, c.via);
    EXPECT_EQ(d.online, c.online);
    EXPECT_EQ(d.link, c.link);
    EXPECT_TRUE(d.trusted);
    EXPECT_EQ(d.verified, "sas");
  }
  // A trusted device on the LAN is listed in devices only.
  ASSERT_EQ(s.nearby.size(), 1u);
  // The nearby list holds the stranger alone, although case 1 is on the LAN too: being trusted
  // moves a device to the other list.
  const DeviceView& stranger = s.nearby[0];
  EXPECT_EQ(stranger.id, device_id('n'));
  EXPECT_EQ(stranger.via, Via::lan);
  EXPECT_TRUE(stranger.online);
  EXPECT_FALSE(stranger.trusted);
  EXPECT_FALSE(stranger.auto_receive);
  EXPECT_EQ(stranger.verified, std::nullopt);
  EXPECT_EQ(stranger.link, LinkWord::none);
  EXPECT_EQ(stranger.last_seen, 1'800'000'000'000);
}

TEST(EngineState, TransfersNewestFirstAndTheOtherLists) {
  TestEngine e;
  // Added neither in rising nor in falling order of time, so the expected order can only come from
  // sorting.
  for (auto [id, at] : {std::pair{"old", 100}, std::pair{"new", 300}, std::pair{"mid", 200}}) {
    TransferView v = test::stored_transfer(id, at).view;
    e->transfers.lock()->insert_or_assign(id, transfer::Transfer::make(v, false, false));
  }
  // The list is shown in the order it was filled: s2 stays ahead of s1, with no sorting by id or
  // name.
  e->staged.lock()->push_back(StagedItem{"s2", "b", "/x/b", 5, 1, false});
  e->staged.lock()->push_back(StagedItem{"s1", "a", "/x/a", 9, 3, true});
  e->rules.lock()->push_back(transfer::Rule{"r1", "/w", device_id('1'), false, "send-failed", {}});
  transfer::Approval a;
  a.transfer_id = "in1";
  a.name = "photos";
  a.file_count = 2;
  a.expires_at = 42;
  e->approvals.lock()->insert_or_assign("in1", std::move(a));
  e->history_changed();
  e->set_signaling("online");
  // The LAN run sets the same word when it starts, so the check below holds whichever of the two
  // comes first.
  e->set_lan("on");

  StateView s = e.engine().state();
  ASSERT_EQ(s.transfers.size(), 3u);
  EXPECT_EQ(s.transfers[0].id, "new");
  EXPECT_EQ(s.transfers[1].id, "mid");
  EXPECT_EQ(s.transfers[2].id, "old");
  // The views leave out the path, which the staged items above do have.
  EXPECT_EQ(s.staged, (std::vector<StagedView>{{"s2", "b", 5, 1, false}, {"s1", "a", 9, 3, true}}));
  EXPECT_EQ(s.auto_send,
            (std::vector<RuleView>{{"r1", "/w", device_id('1'), false, "send-failed"}}));
  ASSERT_EQ(s.approvals.size(), 1u);
  EXPECT_EQ(s.approvals[0].transfer_id, "in1");
  EXPECT_EQ(s.approvals[0].expires_at, 42);
  EXPECT_EQ(s.history_rev, 1u);
  EXPECT_EQ(s.signaling, "online");
  EXPECT_EQ(s.lan, "on");
}

TEST(EngineState, PairingAndShareSlotsShowTheirViews) {
  // A share with a fixed view and no server behind it, enough to see what the snapshot takes from
  // the slot.
  struct FixedShare final : Share {
    void raise_stop() override {}
    ShareView view() const override {
      return ShareView{
          {{"Wi-Fi", "http://192.168.1.2:48620/t/"}}, "photos", 3, 10, true, 7, 0, 0, 0};
    }
  };
  TestEngine e;
  // Built here and then moved into the slot, so the slot never holds a half-filled pairing. After
  // the move only the snapshot may be read, not this object.
  Pairing pairing(pairing::Role::creator, std::nullopt);
  pairing.stage = pairing::Stage::code;
  pairing.code = "123456";
  *e->pairing.lock() = std::move(pairing);
  *e->share.lock() = std::make_shared<FixedShare>();
  StateView s = e.engine().state();
  ASSERT_TRUE(s.pairing.has_value());
  EXPECT_EQ(s.pairing->code, "123456");
  ASSERT_TRUE(s.share.has_value());
  EXPECT_EQ(s.share->name, "photos");
  // The share can be asked for alone or as part of the snapshot, and both must give the same view.
  EXPECT_EQ(e->share_view(), s.share);
}

}  // namespace
}  // namespace korvexa
