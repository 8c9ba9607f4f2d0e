// LAN discovery through the fake daemon: which resolved services are listed
// and how, the new-device notifications, the nearby cap, removals, a daemon
// that cannot start, and a device that is not visible.

#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include <boost/asio/ip/address.hpp>

#include "base/clock.hpp"
#include "base/log.hpp"
#include "engine/inner.hpp"
#include "lan/daemon.hpp"
#include "support/engine_fixture.hpp"
#include "support/fake_lan.hpp"
#include "support/session_fixture.hpp"
#include "support/wait.hpp"

namespace korvexa {
namespace {

using namespace std::chrono_literals;
using boost::asio::ip::make_address;
using test::FakeLan;
using test::TestEngine;

// Drives a running engine's discovery through FakeLan, which passes services and removals to the
// browser and reports registrations, browsers and starts. The results are read from the nearby
// map, the change counter and the event channel. Handling is asynchronous but in order, so many
// tests send a valid sentinel service last and wait for it to be listed before checking what
// happened to the earlier ones. The Discovery fixture gives each test a fresh engine that is
// already browsing. The last two tests do without it: one moves a manual clock past a failed
// start, the other exercises the announced set directly.
json::Value patch(std::string_view text) {
  return *json::parse(text);
}

// Pads to 32 lowercase hex digits, the length of a valid id, so hex_id(10) is 31 zeros and an "a".
// The buffer's extra byte holds the terminator.
std::string hex_id(int n) {
  char buf[33];
  std::snprintf(buf, sizeof buf, "%032x", n);
  return buf;
}

// Builds a service that discovery accepts unless the arguments spoil it. The default instance uses
// the first twelve digits of the id, which are all zeros for the small hex_id values used here, so
// those services share one instance name. A test that removes by instance must pass a name of its
// own.
lan::Service service(const std::string& id, std::vector<std::string> addresses = {"192.168.1.5"},
                     std::string instance = "") {
  lan::Service s;
  s.instance = instance.empty() ? "korvexa-" + id.substr(0, std::min<std::size_t>(12, id.size())) +
                                      "._korvexa._tcp.local."
                                : instance;
  s.host = "h.local.";
  s.port = 48000;
  for (const std::string& a : addresses)
    s.addresses.push_back(make_address(a));
  s.txt = {{"v", "1"}, {"id", id}, {"name", "Box"}, {"type", "laptop"}, {"os", "Debian"}};
  return s;
}

// Removes every entry with the key before adding one, so no duplicate is left. No value makes the
// key absent, while an empty string keeps it present but empty, and discovery treats the two cases
// differently.
void set_txt(lan::Service& s, const std::string& key, std::optional<std::string> value) {
  std::erase_if(s.txt, [&](const auto& e) { return e.first == key; });
  if (value) s.txt.emplace_back(key, *value);
}

// Notifications raised so far.
std::vector<Event::Notify> notifications(rt::BroadcastReceiver<Event>& events) {
  std::vector<Event::Notify> out;
  for (;;) {
    // Reading consumes the events, including the other kinds that are dropped here, so a second
    // call returns only the notifications raised since the first.
    auto e = events.try_recv();
    if (!e) return out;
    if (auto* n = std::get_if<Event::Notify>(&e->value)) out.push_back(*n);
  }
}

struct Discovery : ::testing::Test {
  std::shared_ptr<FakeLan> fake = FakeLan::make();
  std::optional<TestEngine> engine;
  std::optional<rt::BroadcastReceiver<Event>> events;

  void SetUp() override { start(); }

  void start() {
    engine.emplace("Alpha", nullptr, [&](EngineConfig& c) { c.lan_daemon = fake->starter(); });
    // Subscribed before a test hands in its first service, so that service's notification is there
    // to be read later.
    events.emplace((*engine)->event_sender.subscribe());
    ASSERT_TRUE(test::wait_until([&] { return fake->browsers() == 1 && e().lan_state() == "on"; }));
    // The run's own change signal follows its status word at once.
    std::this_thread::sleep_for(20ms);
  }
  Inner& e() { return engine->inner(); }
  bool listed(const std::string& id) { return e().nearby.lock()->contains(id); }
  // Returns a copy made under the lock, which stays valid if the browser changes or removes the
  // entry afterwards.
  std::optional<Nearby> entry(const std::string& id) {
    return e().nearby.with([&](IdMap<Nearby>& m) -> std::optional<Nearby> {
      auto it = m.find(id);
      if (it == m.end()) return std::nullopt;
      return it->second;
    });
  }
  // Hands the events to the browser, then one good service; true once that
  // one is listed (every event before it has then been handled).
  bool resolve_then_sentinel(const std::vector<lan::Service>& services,
                             const std::string& sentinel) {
    for (const lan::Service& s : services)
      fake->resolved(s);
    // The sentinel's id must not be listed yet, or the wait would succeed at once and prove
    // nothing. It also raises a change and a notification of its own, which the callers' expected
    // counts include.
    fake->resolved(service(sentinel));
    return test::wait_until([&] { return listed(sentinel); });
  }
};

TEST_F(Discovery, MalformedServicesAreNotListedAnnouncedOrSignalled) {
  std::vector<lan::Service> bad;
  lan::Service v2 = service(hex_id(1));
  set_txt(v2, "v", "2");
  bad.push_back(v2);
  lan::Service no_v = service(hex_id(2));
  set_txt(no_v, "v", std::nullopt);
  bad.push_back(no_v);
  // One digit short, 31 in all; the next id is one too long with 33.
  lan::Service short_id = service(hex_id(3).substr(1));
  bad.push_back(short_id);
  lan::Service long_id = service(hex_id(4) + "0");
  bad.push_back(long_id);
  std::string not_hex = hex_id(5);
  not_hex[7] = 'g';
  bad.push_back(service(not_hex));
  // Well formed, but it carries the engine's own id: a device must not list itself.
  bad.push_back(service(e().identity.device_id()));
  // Only IPv6 addresses, which discovery drops, so nothing is left to connect to.
  bad.push_back(service(hex_id(6), {"fe80::1", "2001:db8::5"}));
  lan::Service no_id = service(hex_id(7));
  set_txt(no_id, "id", std::nullopt);
  bad.push_back(no_id);

  // start() has already let the run's own change signal pass, so the difference below counts only
  // what these services cause.
  const std::uint64_t before = e().changes.value();
  ASSERT_TRUE(resolve_then_sentinel(bad, hex_id(100)));
  // The entry can become visible before its change is signalled, so the signal is awaited before
  // the exact count is checked.
  ASSERT_TRUE(test::wait_until([&] { return e().changes.value() - before >= 1; }));
  EXPECT_EQ(e().changes.value() - before, 1u);  // the sentinel's alone
  EXPECT_EQ(e().nearby.lock()->size(), 1u);
  std::vector<Event::Notify> raised = notifications(*events);
  ASSERT_EQ(raised.size(), 1u);
  EXPECT_EQ(raised[0].kind, "newDevice");
  EXPECT_EQ(raised[0].subject, "Box");
  EXPECT_EQ(raised[0].detail, "");
}

TEST_F(Discovery, EntriesAreCleanedAndLoopbackComesLast) {
  lan::Service s = service(hex_id(1), {"127.0.0.1", "192.168.1.5", "fe80::2", "10.0.0.2"});
  set_txt(s, "name", "");
  set_txt(s, "os", std::nullopt);
  set_txt(s, "type", "");
  s.port = 40123;
  fake->resolved(s);
  ASSERT_TRUE(test::wait_until([&] { return listed(hex_id(1)); }));
  Nearby n = *entry(hex_id(1));
  EXPECT_EQ(n.addresses,
            (std::vector<std::string>{"192.168.1.5:40123", "10.0.0.2:40123", "127.0.0.1:40123"}));
  // An empty name and a missing os get substitutes, while an empty type stays empty.
  EXPECT_EQ(n.name, "KORVEXA");
  EXPECT_EQ(n.os, "?");
  EXPECT_EQ(n.type, "");
  EXPECT_EQ(n.service, s.instance);
}

TEST_F(Discovery, UntrustedDevicesAreAnnouncedOnceTrustedOnesMarkedSeen) {
  TestEngine beta("Beta");
  ASSERT_TRUE(e().add_trusted(beta->my_info(), "code"));
  const std::string stranger = hex_id(9);

  // The second round repeats both services, so an announcement made per sighting instead of per
  // device would raise the count below.
  for (int round = 0; round < 2; ++round) {
    fake->resolved(service(stranger));
    fake->resolved(service(beta.id()));
  }
  ASSERT_TRUE(resolve_then_sentinel({}, hex_id(10)));
  std::vector<Event::Notify> raised = notifications(*events);
  ASSERT_EQ(raised.size(), 2u);  // the stranger and the sentinel, once each
  std::int64_t seen =
      e().trusted.with([&](IdMap<Trusted>& m) { return m.at(beta.id()).last_seen; });
  EXPECT_GT(seen, 0);

  // Discovery off and on again: a new run, the same announced set.
  ASSERT_TRUE(engine->engine().update_settings(patch(R"({"lanDiscovery":false})")));
  // Waiting for the old browser to go ensures that the later wait for one browser is met by the
  // new run.
  ASSERT_TRUE(test::wait_until([&] { return e().lan_state() == "off" && fake->browsers() == 0; }));
  EXPECT_TRUE(e().nearby.lock()->empty());
  ASSERT_TRUE(engine->engine().update_settings(patch(R"({"lanDiscovery":true})")));
  ASSERT_TRUE(test::wait_until([&] { return fake->browsers() == 1; }));
  ASSERT_TRUE(resolve_then_sentinel({service(stranger)}, hex_id(11)));
  raised = notifications(*events);
  ASSERT_EQ(raised.size(), 1u);
  EXPECT_EQ(raised[0].subject, "Box");  // the new sentinel only
  EXPECT_TRUE(listed(stranger));
}

TEST_F(Discovery, TwoHundredDevicesAtMostExistingOnesStillRefreshed) {
  std::vector<lan::Service> many;
  for (int i = 0; i < 199; ++i)
    many.push_back(service(hex_id(1000 + i)));
  // The 199 services and the sentinel fill the list to exactly 200.
  ASSERT_TRUE(resolve_then_sentinel(many, hex_id(2000)));
  ASSERT_EQ(e().nearby.lock()->size(), 200u);

  fake->resolved(service(hex_id(3000)));  // a new device: ignored
  fake->resolved(service(hex_id(1000), {"10.1.1.1"}));
  // The new device was handed in before this refresh, so once the refreshed address shows, the new
  // device has been handled too and its absence means it was refused.
  ASSERT_TRUE(test::wait_until([&] {
    std::optional<Nearby> n = entry(hex_id(1000));
    return n && n->addresses == std::vector<std::string>{"10.1.1.1:48000"};
  }));
  EXPECT_FALSE(listed(hex_id(3000)));
  EXPECT_EQ(e().nearby.lock()->size(), 200u);
}

TEST_F(Discovery, RemovedServicesTakeExactlyTheirEntries) {
  // An instance name of its own keeps the removal below from matching the sentinel, which has the
  // default name.
  fake->resolved(service(hex_id(1), {"192.168.1.5"}, "one._korvexa._tcp.local."));
  ASSERT_TRUE(resolve_then_sentinel({}, hex_id(2)));
  auto sub = e().changes.subscribe();
  fake->removed("one._korvexa._tcp.local.");
  ASSERT_TRUE(test::wait_until([&] { return !listed(hex_id(1)); }));
  EXPECT_TRUE(listed(hex_id(2)));
  EXPECT_TRUE(test::wait_until([&] { return sub.has_changed(); }));
  (void)sub.get_and_mark_seen();
  fake->removed("nobody._korvexa._tcp.local.");
  // A removal that matches no entry still signals a change, but the list keeps its one entry.
  EXPECT_TRUE(test::wait_until([&] { return sub.has_changed(); }));
  EXPECT_EQ(e().nearby.lock()->size(), 1u);
}

TEST_F(Discovery, NotVisibleBrowsesWithoutListenerOrRegistration) {
  ASSERT_EQ(fake->registrations().size(), 1u);
  const std::string instance = fake->registrations()[0].instance;
  EXPECT_EQ(instance,
            "korvexa-" + e().identity.device_id().substr(0, 12) + "._korvexa._tcp.local.");
  lan::Service mine = fake->registrations()[0];
  EXPECT_EQ(mine.host, "korvexa-" + e().identity.device_id().substr(0, 12) + ".local.");
  EXPECT_NE(mine.port, 0);
  EXPECT_EQ(mine.txt.size(), 5u);

  ASSERT_TRUE(engine->engine().update_settings(patch(R"({"visible":false})")));
  // One browser was already running before the change, so the second start is what shows that a
  // new run has replaced it.
  ASSERT_TRUE(test::wait_until([&] { return fake->browsers() == 1 && fake->starts() == 2; }));
  ASSERT_TRUE(resolve_then_sentinel({}, hex_id(1)));
  EXPECT_TRUE(fake->registrations().empty());
  EXPECT_EQ(e().lan_state(), "on");
}

TEST(DiscoveryFailure, DaemonThatCannotStartRetriesFifteenSecondsLater) {
  // The clock, the log capture and the failing starter are set up before the engine, whose first
  // start attempt comes without any time being advanced.
  clock::Manual manual;
  log::Capture lines("korvexa_core::lan", log::Level::warn);
  auto fake = FakeLan::make();
  fake->fail_starts(true);
  TestEngine e("Alpha", nullptr, [&](EngineConfig& c) { c.lan_daemon = fake->starter(); });
  ASSERT_TRUE(test::wait_until([&] { return e->lan_state() == "error"; }));
  EXPECT_EQ(fake->starts(), 1);
  std::vector<log::Line> logged = lines.lines();
  ASSERT_FALSE(logged.empty());
  EXPECT_EQ(logged[0], (log::Line{log::Level::warn, "lan: fake mdns: cannot start"}));

  // One second short of the retry, so the count must still be 1. Starting is then allowed again,
  // and the next step brings the total to 15.01 s, just past the delay. Failed attempts count as
  // starts too, hence 2 at the end.
  test::advance_in_steps(manual, 14s);
  EXPECT_EQ(fake->starts(), 1);
  fake->fail_starts(false);
  test::advance_in_steps(manual, 1s + 10ms);
  ASSERT_TRUE(test::wait_until([&] { return e->lan_state() == "on"; }));
  EXPECT_EQ(fake->starts(), 2);
}

// The announced set used to keep every id it was given: a host that kept
// advertising new ids grew it for as long as the application ran.
TEST(DiscoveryAnnounced, SetKeepsOnlyTheMostRecentIds) {
  // insert() returns true for an id the set does not hold. After 5000 distinct ids only the newest
  // kKeep remain: 4999 is still known, while 0 has been pushed out and counts as new. Adding it
  // again pushes out another, so the size stays the same.
  lan::Announced set;
  for (int i = 0; i < 5000; ++i)
    EXPECT_TRUE(set.insert(hex_id(i)));
  EXPECT_EQ(set.size(), lan::Announced::kKeep);
  EXPECT_FALSE(set.insert(hex_id(4999)));
  EXPECT_TRUE(set.insert(hex_id(0)));  // fell out: may be announced again
  EXPECT_EQ(set.size(), lan::Announced::kKeep);
}

}  // namespace
}  // namespace korvexa
