// Settings changes: what is stored, what is announced, what is refused.

#include <barrier>
#include <thread>

#include <gtest/gtest.h>

#include "db/db.hpp"
#include "engine/inner.hpp"
#include "support/engine_fixture.hpp"

namespace korvexa {
namespace {

using test::TestEngine;

// Opens its own connection to the database file, so the text it returns is what was really written
// and not the engine's copy in memory.
std::optional<std::string> stored_row(const TestEngine& e) {
  Result<Db> db = Db::open(e.db_file());
  EXPECT_TRUE(db.has_value());
  return db->setting("settings").value();
}

json::Value patch(std::string_view text) {
  return json::parse(text).value();
}

TEST(EngineSettings, PatchesAreStoredAndAnnouncedByWhatTheyChange) {
  struct Case {
    const char* patch;
    bool network;  // the LAN and signaling tasks restart
  };
  // One engine takes these patches in order, so each starts from the result of the ones before.
  // The last one sets the theme to the value the first already set, and it still counts as a
  // change of settings.
  const std::vector<Case> cases = {
      {R"({"theme":"dark"})", false},
      {R"({"concurrentTransfers":5})", false},
      {R"({"visible":false})", true},
      {R"({"lanDiscovery":false})", true},
      {R"({"internetTransfer":false})", true},
      {R"({"deviceName":"Studio"})", true},
      {R"({"signalingUrl":"ws://192.168.1.20:8080/ws"})", true},
      {R"({"signalingUrl":"wss://signal.korvexa.example/ws"})", true},
      {R"({"theme":"dark"})", false},  // the same value again
  };
  TestEngine e;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.patch);
    // Both receivers are subscribed anew for each case, just before the patch. One kept from an
    // earlier case could still report that case's network change.
    auto net = e->net_changes.subscribe();
    auto changes = e->changes.subscribe();
    ASSERT_TRUE(e.engine().update_settings(patch(c.patch)).has_value());
    EXPECT_EQ(net.has_changed(), c.network);
    EXPECT_TRUE(changes.has_changed());
    // The row holds the whole settings record, not just the patched keys, so it must equal the
    // full text of the live settings.
    EXPECT_EQ(stored_row(e), e->settings().to_text());
  }
  // Values from early cases must outlast the later patches: a patch merges into the record and
  // leaves other keys alone.
  EXPECT_EQ(e->settings().theme, "dark");
  EXPECT_EQ(e->settings().device_name, "Studio");
  EXPECT_FALSE(e->settings().visible);
}

TEST(EngineSettings, RefusedPatchesChangeNothing) {
  struct Case {
    const char* patch;
    const char* error;  // a prefix of the error
  };
  const std::vector<Case> cases = {
      {R"({"signalingUrl":"ws://signal.example.net/ws"})", "insecure-url"},
      {R"({"signalingUrl":"ws://127.0.0.1:80@evil.example/ws"})", "insecure-url"},
      {R"({"signalingUrl":"http://10.0.0.1/ws"})", "insecure-url"},
      {R"({"noSuchKey":1})", "unknown setting noSuchKey"},
      {R"({"visible":"yes"})", "invalid type"},
  };
  TestEngine e;
  // An accepted patch first makes sure a row exists, so the later comparisons are against real
  // stored text.
  ASSERT_TRUE(e.engine().update_settings(patch(R"({"theme":"light"})")).has_value());
  const Settings before = e->settings();
  const std::optional<std::string> row = stored_row(e);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.patch);
    auto net = e->net_changes.subscribe();
    auto changes = e->changes.subscribe();
    Result<> r = e.engine().update_settings(patch(c.patch));
    ASSERT_FALSE(r.has_value());
    // rfind with position 0 matches only at the start, so the error may carry more detail after
    // the prefix.
    EXPECT_EQ(r.error().code.rfind(c.error, 0), 0u) << r.error().code;
    EXPECT_EQ(e->settings(), before);
    EXPECT_EQ(stored_row(e), row);
    EXPECT_FALSE(net.has_changed());
    EXPECT_FALSE(changes.has_changed());
  }
}

TEST(EngineSettings, UnchangedAddressSkipsTheAddressCheck) {
  // An address from an earlier release, allowed then; a patch of other keys
  // must still go through.
  Settings stored = Settings::defaults();
  stored.signaling_url = "ws://signal.example.net/ws";
  const std::string text = stored.to_text();
  // The callback writes the row before the engine loads its settings, which gets the address in
  // without passing through update_settings.
  TestEngine e("Alpha", [&](const std::filesystem::path& dir) {
    Result<Db> db = Db::open(dir / "korvexa.db");
    ASSERT_TRUE(db.has_value() && db->set_setting("settings", text).has_value());
  });
  // If loading had replaced the address, the patches below would no longer exercise an unchanged
  // one.
  ASSERT_EQ(e->settings().signaling_url, "ws://signal.example.net/ws");
  EXPECT_TRUE(
      e.engine().update_settings(patch(R"({"signalingUrl":"ws://signal.example.net/ws"})")));
  EXPECT_TRUE(e.engine().update_settings(patch(R"({"theme":"dark"})")));
}

TEST(EngineSettings, StoreFailureChangesNothing) {
  TestEngine e;
  // The trigger aborts each insert into the settings table, so the patch itself is valid and only
  // the write fails.
  test::exec_sql(e.db_file(),
                 "CREATE TRIGGER refuse BEFORE INSERT ON settings "
                 "BEGIN SELECT RAISE(ABORT, 'read-only'); END;");
  const Settings before = e->settings();
  auto net = e->net_changes.subscribe();
  Result<> r = e.engine().update_settings(patch(R"({"visible":false})"));
  ASSERT_FALSE(r.has_value());
  EXPECT_NE(r.error().code.find("read-only"), std::string::npos);
  // A failed write must leave the live settings as they were and must not restart the network
  // tasks.
  EXPECT_EQ(e->settings(), before);
  EXPECT_FALSE(net.has_changed());
}

// Two patches at once used to start from the same record, so the one stored
// last dropped the other's change.
TEST(EngineSettings, ConcurrentPatchesOfDifferentKeysAllSurvive) {
  TestEngine e;
  const std::vector<std::string> keys = {"deviceName", "theme",          "language",
                                         "receiveDir", "conflictPolicy", "signalingUrl"};
  // Values differ from one round to the next, so a lost patch shows up as the previous round's
  // value: theme is "dark" in round 1 and "light" in round 2.
  auto value_for = [](const std::string& key, int round) -> json::Value {
    if (key == "deviceName") return "Device " + std::to_string(round);
    if (key == "theme") return round % 2 ? "dark" : "light";
    if (key == "language") return round % 2 ? "en" : "id";
    if (key == "receiveDir") return "/srv/in/" + std::to_string(round);
    if (key == "conflictPolicy") return round % 2 ? "overwrite" : "skip";
    return "wss://s" + std::to_string(round) + ".example/ws";
  };
  for (int round = 1; round <= 15; ++round) {
    std::barrier start(static_cast<std::ptrdiff_t>(keys.size()));
    std::vector<std::thread> threads;
    for (const std::string& key : keys) {
      threads.emplace_back([&, key] {
        json::Value p = json::Value::object();
        p[key] = value_for(key, round);
        // The patch is built before the wait, so all six threads are released straight into
        // update_settings and overlap as much as possible.
        start.arrive_and_wait();
        EXPECT_TRUE(e.engine().update_settings(p).has_value());
      });
    }
    // The threads hold references to the barrier and the round number, so they must end before
    // this pass of the loop does.
    for (auto& t : threads)
      t.join();
    json::Value live = e->settings().to_value();
    for (const std::string& key : keys)
      EXPECT_EQ(live[key], value_for(key, round)) << key;
    // The last row written must also be the final merged record; writes landing in another order
    // than the changes in memory would fail here.
    ASSERT_EQ(stored_row(e), e->settings().to_text());
  }
}

}  // namespace
}  // namespace korvexa
