// Engine start-up: what it creates, loads and leaves alone.

#include <cstring>
#include <fstream>

#include <gtest/gtest.h>

#include "db/db.hpp"
#include "engine/inner.hpp"
#include "support/engine_fixture.hpp"
#include "support/stored_rows.hpp"
#include "support/temp_dir.hpp"
#include "support/wait.hpp"

namespace korvexa {
namespace {

using test::TestEngine;
using transfer::Status;

// Opens the database file a second time, so it sees what is stored and not what the engine holds
// in memory. nullopt means there is no settings row at all.
std::optional<std::string> stored_setting(const std::filesystem::path& file) {
  Result<Db> db = Db::open(file);
  EXPECT_TRUE(db.has_value());
  Result<std::optional<std::string>> row = db->setting("settings");
  EXPECT_TRUE(row.has_value());
  return *row;
}

// Meant for the callback that prepares a test engine's data folder: the row has to be in place
// before the engine starts and loads it.
void store_setting(const std::filesystem::path& data_dir, std::string_view text) {
  Result<Db> db = Db::open(data_dir / "korvexa.db");
  ASSERT_TRUE(db.has_value());
  ASSERT_TRUE(db->set_setting("settings", text).has_value());
}

// The second engine starts on the same folder while the first still exists, so it finds the key
// and the database already there. The device id must come from the stored key, otherwise the two
// ids would differ.
TEST(EngineStart, EmptyFolderGetsKeyAndDatabaseAndKeepsTheDeviceIdOnTheNextStart) {
  test::TempDir root;
  EngineConfig config = test::engine_config(root.path());
  Result<Engine> first = test::start_engine(config);
  ASSERT_TRUE(first.has_value()) << first.error().code;
  EXPECT_TRUE(std::filesystem::exists(config.data_dir / "identity.key"));
  EXPECT_TRUE(std::filesystem::exists(config.data_dir / "korvexa.db"));
  std::string id = first->inner().identity.device_id();

  Result<Engine> second = test::start_engine(config);
  ASSERT_TRUE(second.has_value()) << second.error().code;
  EXPECT_EQ(second->inner().identity.device_id(), id);
}

TEST(EngineStart, FreshEngineReportsItsInitialState) {
  TestEngine e("Desk");
  Inner& in = e.inner();
  EXPECT_EQ(in.signaling_state(), "offline");
  // "off" from the start until the LAN run (on the quiet daemon of test
  // engines) has begun, which it does at once.
  const std::string_view lan = in.lan_state();
  EXPECT_TRUE(lan == "off" || lan == "on") << lan;
  EXPECT_TRUE(test::wait_until([&] { return in.lan_state() == "on"; }));
  EXPECT_EQ(in.history_rev.load(), 0u);
  Settings s = in.settings();
  EXPECT_EQ(s.device_name, "Desk");
  // The receive folder comes from the test's config and lies beside the data folder, not in it.
  EXPECT_EQ(s.receive_dir, (e.data_dir().parent_path() / "received").string());
  // Defaults live in memory only until the first settings change.
  EXPECT_EQ(stored_setting(e.db_file()), std::nullopt);
}

TEST(EngineStart, UnreadableSettingsRowGivesDefaultsAndStaysAsItWas) {
  // Valid in each part, but the key "theme" appears twice. The whole row is then refused: neither
  // value is picked, and the defaults apply.
  const std::string damaged = R"({"theme":"dark","theme":"light"})";
  TestEngine e("Desk", [&](const std::filesystem::path& dir) { store_setting(dir, damaged); });
  Settings expected = Settings::defaults();
  expected.device_name = "Desk";
  expected.receive_dir = (e.data_dir().parent_path() / "received").string();
  // Normalized like the engine's own settings, so the two can be compared as a whole.
  expected.normalize();
  EXPECT_EQ(e->settings(), expected);
  // The damaged text is kept byte for byte, so starting the engine does not destroy what the user
  // had stored.
  EXPECT_EQ(stored_setting(e.db_file()), damaged);
}

TEST(EngineStart, EmptyNameAndFolderAreFilledInMemoryOnly) {
  Settings stored = Settings::defaults();
  stored.theme = "dark";
  // The defaults leave the device name and the receive folder empty. The changed theme shows that
  // the row was really read, and not replaced by defaults as in the test above.
  const std::string text = stored.to_text();
  TestEngine e("Desk", [&](const std::filesystem::path& dir) { store_setting(dir, text); });
  EXPECT_EQ(e->settings().theme, "dark");
  EXPECT_EQ(e->settings().device_name, "Desk");
  EXPECT_FALSE(e->settings().receive_dir.empty());
  EXPECT_EQ(stored_setting(e.db_file()), text);
}

TEST(EngineStart, DataFolderThatCannotBeCreatedFailsWithTheSystemMessage) {
  test::TempDir root;
  // A plain file where a parent folder is needed makes creating the data folder fail with ENOTDIR,
  // whose system text becomes the error code.
  std::ofstream(root / "file") << "x";
  EngineConfig config = test::engine_config(root.path());
  config.data_dir = root / "file" / "data";
  Result<Engine> e = test::start_engine(config);
  ASSERT_FALSE(e.has_value());
  EXPECT_EQ(e.error().code, std::strerror(ENOTDIR));
  EXPECT_FALSE(std::filesystem::exists(root / "file" / "data"));
}

TEST(EngineStart, DamagedKeyFileFailsTheStart) {
  test::TempDir root;
  EngineConfig config = test::engine_config(root.path());
  std::filesystem::create_directories(config.data_dir);
  std::ofstream(config.data_dir / "identity.key") << std::string(32, '\0');
  Result<Engine> e = test::start_engine(config);
  ASSERT_FALSE(e.has_value());
  EXPECT_EQ(e.error().code, "identity.key is damaged");
  // The key is checked before the database is created, so this failed start leaves no database
  // behind.
  EXPECT_FALSE(std::filesystem::exists(config.data_dir / "korvexa.db"));
}

TEST(EngineStart, StoredUnfinishedTransfersBecomeInterruptedExceptPending) {
  struct Case {
    const char* id;
    Status stored;
    bool paused;
    Status loaded;
  };
  // A paused transfer also becomes Interrupted, but its pause flag is kept apart from the status
  // and survives. That is why its control word below is Pause while the others get Go.
  const std::vector<Case> cases = {
      {"t-pending", Status::Pending, false, Status::Pending},
      {"t-connecting", Status::Connecting, false, Status::Interrupted},
      {"t-transferring", Status::Transferring, false, Status::Interrupted},
      {"t-paused", Status::Paused, true, Status::Interrupted},
      {"t-verifying", Status::Verifying, false, Status::Interrupted},
      {"t-interrupted", Status::Interrupted, false, Status::Interrupted},
  };
  // Runs before the engine starts. The database is closed when the callback returns, so the engine
  // opens a file with all rows written.
  TestEngine e("Desk", [&](const std::filesystem::path& dir) {
    Result<Db> db = Db::open(dir / "korvexa.db");
    ASSERT_TRUE(db.has_value());
    std::int64_t at = 1000;
    for (const Case& c : cases) {
      StoredTransfer t = test::stored_transfer(c.id, at++);
      t.view.status = c.stored;
      t.user_paused = c.paused;
      ASSERT_TRUE(db->insert_transfer(t, {}).has_value());
    }
    StoredTransfer done = test::stored_transfer("t-completed", at);
    done.view.status = Status::Completed;
    ASSERT_TRUE(db->insert_transfer(done, {}).has_value());
  });

  Result<Db> db = Db::open(e.db_file());
  ASSERT_TRUE(db.has_value());
  // A finished transfer stays in the store only and is not loaded into memory.
  EXPECT_EQ(e->transfer("t-completed"), nullptr);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.id);
    TransferPtr t = e->transfer(c.id);
    ASSERT_NE(t, nullptr);
    EXPECT_EQ(t->status(), c.loaded);
    EXPECT_EQ(t->state.user_paused, c.paused);
    EXPECT_EQ(t->ctl.get(), c.paused ? transfer::Ctl::Pause : transfer::Ctl::Go);
    EXPECT_TRUE(t->stored);
    // The new status must be in the stored row as well as in memory, so the database is read
    // through a connection of its own.
    auto row = db->transfer(c.id);
    ASSERT_TRUE(row.has_value() && row->has_value());
    EXPECT_EQ((*row)->view.status, c.loaded);
    EXPECT_EQ((*row)->user_paused, c.paused);
  }
}

}  // namespace
}  // namespace korvexa
