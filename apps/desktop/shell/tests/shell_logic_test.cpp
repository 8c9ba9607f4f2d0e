// The shell's decisions without GTK: start parameters, tray texts and
// handlers, the close rule, notifications and the two forwarders, on a real
// engine and a recording desktop.

#include <sys/stat.h>

#include <functional>

#include <gtest/gtest.h>

#include "autostart.hpp"
#include "base/log.hpp"
#include "engine/inner.hpp"
#include "engine_config.hpp"
#include "fake_app.hpp"
#include "forward.hpp"
#include "notify.hpp"
#include "rt/runtime.hpp"
#include "support/engine_fixture.hpp"
#include "support/temp_dir.hpp"
#include "support/wait.hpp"
#include "tray.hpp"

namespace korvexa::shell {
namespace {

namespace fs = std::filesystem;
using korvexa::test::BareEngine;
using test::FakeApp;

TEST(ShellEngineConfig, DeviceNameLosesEveryTrailingDotLocal) {
  // The suffix is cut repeatedly and with its case respected: "laptop.local.local" loses two,
  // "laptop.LOCAL" none, and ".local" leaves an empty name. The byte FF is not valid UTF-8 and
  // comes out as U+FFFD, encoded EF BF BD.
  const std::pair<const char*, const char*> cases[] = {
      {"laptop.local", "laptop"},
      {"laptop.local.local", "laptop"},
      {"laptop.LOCAL", "laptop.LOCAL"},
      {"laptop.localhost", "laptop.localhost"},
      {"a.local.b", "a.local.b"},
      {".local", ""},
      {"laptop", "laptop"},
      {"bad\xff.local", "bad\xEF\xBF\xBD"},
  };
  for (const auto& [node, name] : cases)
    EXPECT_EQ(device_name(node), name) << node;
}

TEST(ShellEngineConfig, FoldersKeychainAndFixedFields) {
  ConfigSources s;
  s.data_home = "/home/u/.local/share";
  s.downloads = "/home/u/Downloads";
  s.home = "/home/u";
  s.node_name = "box.local";

  Result<EngineConfig> c = engine_config(s);
  ASSERT_TRUE(c);
  EXPECT_EQ(c->data_dir, "/home/u/.local/share/com.orbimsoft.korvexa");
  EXPECT_TRUE(c->use_keychain);
  EXPECT_EQ(c->default_receive_dir, "/home/u/Downloads/KORVEXA Received");
  EXPECT_EQ(c->default_name, "box");
  EXPECT_EQ(c->device_type, "desktop");
  EXPECT_EQ(c->os, "Linux");
  EXPECT_TRUE(c->pair_base.starts_with("https://"));
  EXPECT_TRUE(c->pair_base.ends_with(".example/app"));

  // The variable is taken verbatim and keeps the keychain out.
  s.data_dir_var = "relative//dir/";
  c = engine_config(s);
  ASSERT_TRUE(c);
  // Compared as text on purpose: fs::path equality goes by path elements, so "relative/dir/" would
  // count as equal and hide a normalised value.
  EXPECT_EQ(c->data_dir.native(), "relative//dir/");
  EXPECT_FALSE(c->use_keychain);

  // No download folder: the home folder.
  s.downloads.reset();
  EXPECT_EQ(engine_config(s)->default_receive_dir, "/home/u/KORVEXA Received");
  // Neither: no receive folder can be made out.
  s.home.reset();
  // The data folder variable is still set from above, so the data folder is settled and the error
  // can only come from the receive folder.
  EXPECT_EQ(engine_config(s).error().code, "unknown path");
  // No variable and no data folder.
  s = ConfigSources{};
  // The home folder alone would be enough for the receive folder, as shown above, so this failure
  // is about the data folder. Home is not used to make one up.
  s.home = "/home/u";
  EXPECT_EQ(engine_config(s).error().code, "unknown path");
}

TEST(ShellTray, LabelsAreIndonesianOnlyForExactlyId) {
  TrayLabels id = tray_labels("id");
  EXPECT_EQ(id.open, "Buka KORVEXA");
  EXPECT_EQ(id.folder, "Buka folder penerimaan");
  EXPECT_EQ(id.auto_receive, "Terima otomatis");
  EXPECT_EQ(id.quit, "Keluar");
  // The match is exact: another case or a trailing space already falls back to English, as do an
  // empty and an unknown language.
  for (const char* other : {"en", "", "ID", "id ", "fr"}) {
    TrayLabels en = tray_labels(other);
    EXPECT_EQ(en.open, "Open KORVEXA") << other;
    EXPECT_EQ(en.folder, "Open receive folder");
    EXPECT_EQ(en.auto_receive, "Receive automatically");
    EXPECT_EQ(en.quit, "Quit");
  }
}

TEST(ShellTray, CloseHidesOnlyWithTrayAndCloseToTray) {
  struct Case {
    bool tray;
    bool close_to_tray;
    bool hides;
  };
  // All four combinations are covered. Without a tray a hidden window would have no icon to bring
  // it back, so the setting alone is not enough.
  for (const Case c : {Case{true, true, true}, Case{true, false, false}, Case{false, true, false},
                       Case{false, false, false}}) {
    Settings s;
    s.close_to_tray = c.close_to_tray;
    EXPECT_EQ(close_hides(c.tray, s), c.hides) << c.tray << c.close_to_tray;
  }
}

TEST(ShellTray, MenuItems) {
  BareEngine e;
  FakeApp app;
  const Engine engine = e.engine();

  tray_menu_handler(engine, app, "open");
  EXPECT_EQ(app.shows(), 1);

  // "auto" flips the setting; the tick is left to the next snapshot.
  ASSERT_TRUE(engine.settings().auto_receive);
  tray_menu_handler(engine, app, "auto");
  EXPECT_FALSE(engine.settings().auto_receive);
  tray_menu_handler(engine, app, "auto");
  EXPECT_TRUE(engine.settings().auto_receive);
  EXPECT_TRUE(app.ticks().empty());

  // A store that refuses the change leaves the value as it was.
  korvexa::test::exec_sql(e.root() / "data" / "korvexa.db",
                          "CREATE TRIGGER no_write BEFORE UPDATE ON settings "
                          "BEGIN SELECT RAISE(FAIL, 'refused'); END;"
                          "CREATE TRIGGER no_insert BEFORE INSERT ON settings "
                          "BEGIN SELECT RAISE(FAIL, 'refused'); END;");
  // A refused change must not be announced either: the counter has to stand still, not just the
  // setting.
  const std::uint64_t changes = e->changes.value();
  tray_menu_handler(engine, app, "auto");
  EXPECT_TRUE(engine.settings().auto_receive);
  EXPECT_EQ(e->changes.value(), changes);

  // "folder" makes the receive folder with its parents, then opens it.
  ASSERT_FALSE(fs::exists(e.receive_dir()));
  tray_menu_handler(engine, app, "folder");
  EXPECT_TRUE(fs::is_directory(e.receive_dir()));
  EXPECT_EQ(app.opened(), std::vector<std::string>{e.receive_dir().native()});
  // An opener failure is logged only.
  log::Capture warnings("korvexa::commands", spdlog::level::warn);
  app.open_result = fail("no handler for it");
  tray_menu_handler(engine, app, "folder");
  EXPECT_TRUE(warnings.contains("open: no handler for it"));

  // An unknown item is ignored. The quit status is still empty after it, so the 0 below comes from
  // "quit" itself.
  tray_menu_handler(engine, app, "nothing");
  EXPECT_EQ(app.quit_status(), std::nullopt);
  tray_menu_handler(engine, app, "quit");
  EXPECT_EQ(app.quit_status(), 0);
}

TEST(ShellOpener, ExecutableFiles) {
  korvexa::test::TempDir dir;
  // Three kinds of mode follow: 0755 for an ordinary program, 0644 for a document, and 0610, where
  // the owner may not execute but the group may. The last shows that any execute bit counts, not
  // just the caller's own right.
  korvexa::test::write_file(dir / "run.sh", "#!/bin/sh\n");
  korvexa::test::write_file(dir / "doc.txt", "text");
  korvexa::test::write_file(dir / "group.sh", "#!/bin/sh\n");
  ::chmod((dir / "run.sh").c_str(), 0755);
  ::chmod((dir / "doc.txt").c_str(), 0644);
  ::chmod((dir / "group.sh").c_str(), 0610);
  // The link is followed, so it is judged by the mode of run.sh.
  fs::create_symlink(dir / "run.sh", dir / "link");
  EXPECT_TRUE(is_executable_file(dir / "run.sh"));
  EXPECT_TRUE(is_executable_file(dir / "group.sh"));
  EXPECT_TRUE(is_executable_file(dir / "link"));
  EXPECT_FALSE(is_executable_file(dir / "doc.txt"));
  // A missing file is simply not executable; the question raises no error.
  EXPECT_FALSE(is_executable_file(dir / "missing"));
}

TEST(ShellAutostart, EntryFollowsEnableAndDisable) {
  korvexa::test::TempDir dir;
  // The program path contains a space, so the Exec line has to quote it; unquoted, it would be
  // split into a program and an argument.
  XdgAutostart a(dir / "autostart", "/opt/kor vexa/bin/korvexa");
  // The autostart folder does not exist yet. That reads as switched off, not as a failed query,
  // and enable has to cope with the missing folder.
  EXPECT_EQ(a.is_enabled(), false);
  ASSERT_TRUE(a.enable());
  EXPECT_EQ(a.is_enabled(), true);
  std::string text = korvexa::test::read_file(a.entry());
  EXPECT_NE(text.find("Exec=\"/opt/kor vexa/bin/korvexa\"\n"), std::string::npos) << text;
  EXPECT_NE(text.find("Type=Application"), std::string::npos);
  ASSERT_TRUE(a.disable());
  EXPECT_EQ(a.is_enabled(), false);
  EXPECT_TRUE(a.disable());  // nothing to remove is no error
}

// ---- notifications

struct NotifyCase {
  const char* kind;
  const char* language;
  bool hide_names;
  const char* subject;
  const char* title;  // nullptr: nothing shown
  const char* body;
  // The value sent with the sound event: true for good news or a request, false for a failure.
  // Empty means that this kind makes no sound.
  std::optional<bool> sound;
};

TEST(ShellNotify, TitlesBodiesAndSounds) {
  // With names hidden, a file name becomes the generic word for a file, just as when the subject
  // is empty, while the peer's name stays. For "newDevice" and "pairRequest" the subject is the
  // device itself, so hiding it swaps the whole body for a neutral sentence.
  const NotifyCase cases[] = {
      {"sent", "en", false, "report.pdf", "File sent", "report.pdf to Laptop", true},
      {"sent", "id", false, "report.pdf", "File terkirim", "report.pdf ke Laptop", true},
      {"received", "en", true, "report.pdf", "File received", "File from Laptop", true},
      {"received", "en", false, "report.pdf", "File received", "report.pdf from Laptop", true},
      {"received", "id", false, "", "File diterima", "File dari Laptop", true},
      {"incomingAuto", "en", false, "a.txt", "Receiving files", "a.txt from Laptop", std::nullopt},
      {"incoming", "en", false, "a.txt", "Approval needed", "Laptop wants to send files", true},
      {"incoming", "id", true, "a.txt", "Persetujuan diperlukan", "Laptop ingin mengirim file",
       true},
      {"failed", "en", false, "a.txt", "Transfer failed", "a.txt, Laptop", false},
      {"failed", "en", false, "", "Transfer failed", "File, Laptop", false},
      {"interrupted", "en", false, "a.txt", "Transfer interrupted",
       "a.txt, Laptop. Continues when reconnected.", std::nullopt},
      {"interrupted", "id", true, "a.txt", "Transfer terputus",
       "File, Laptop. Dilanjutkan saat tersambung lagi.", std::nullopt},
      {"noSpace", "en", false, "", "Not enough space",
       "Incoming files were refused because storage is full", std::nullopt},
      {"noSpace", "id", false, "", "Ruang tidak cukup",
       "File masuk ditolak karena penyimpanan penuh", std::nullopt},
      {"newDevice", "en", false, "Desk", "New device in sight", "Desk", std::nullopt},
      {"newDevice", "en", false, "", "New device in sight", "", std::nullopt},
      {"newDevice", "id", true, "Desk", "Perangkat baru terlihat",
       "Ada perangkat KORVEXA lain di jaringan ini", std::nullopt},
      {"pairRequest", "en", false, "Desk", "Pairing request", "Desk", true},
      {"pairRequest", "en", true, "Desk", "Pairing request", "Open KORVEXA to check the code",
       true},
      {"pairRequest", "id", true, "Desk", "Permintaan pemasangan",
       "Buka KORVEXA untuk memeriksa kodenya", true},
      {"somethingElse", "en", false, "x", nullptr, nullptr, std::nullopt},
  };
  for (const NotifyCase& c : cases) {
    Settings s;
    s.language = c.language;
    // This preference is off by default; it is switched on so that no row depends on it.
    s.notify.started = true;
    s.notify.hide_names = c.hide_names;
    // Device kinds carry no detail; transfer kinds the peer's name.
    const std::string_view kind = c.kind;
    const char* detail = kind == "newDevice" || kind == "pairRequest" ? "" : "Laptop";
    std::optional<notify::Notification> n = notify::notification_for(s, kind, c.subject, detail);
    // A row without a title expects no notification at all. The loop moves on here because the
    // checks below need one to look at.
    if (c.title == nullptr) {
      EXPECT_FALSE(n) << c.kind;
      continue;
    }
    ASSERT_TRUE(n) << c.kind;
    EXPECT_EQ(n->title, c.title) << c.kind << " " << c.language;
    EXPECT_EQ(n->body, c.body) << c.kind << " " << c.language;
    EXPECT_EQ(n->sound, c.sound) << c.kind;
  }
}

TEST(ShellNotify, PreferencesDecideWhatIsShown) {
  struct Case {
    // A pointer to member names the one switch that the case turns off.
    bool Notify::*off;
    const char* kind;
    bool shown;
  };
  // Each switch covers a group: "failed" also silences "interrupted" and "noSpace", and "incoming"
  // also "incomingAuto" and "pairRequest". Turning off completed transfers leaves failures
  // visible, and turning off the sound does not hide the notification.
  const Case cases[] = {
      {&Notify::completed, "sent", false},       {&Notify::completed, "received", false},
      {&Notify::completed, "failed", true},      {&Notify::failed, "failed", false},
      {&Notify::failed, "interrupted", false},   {&Notify::failed, "noSpace", false},
      {&Notify::incoming, "incoming", false},    {&Notify::incoming, "incomingAuto", false},
      {&Notify::incoming, "pairRequest", false}, {&Notify::new_device, "newDevice", false},
      {&Notify::started, "started", false},      {&Notify::sound, "sent", true},
  };
  for (const Case& c : cases) {
    Settings s;
    // The other switches are on by default. With this one on too, the switch cleared on the next
    // line is the only one off.
    s.notify.started = true;
    s.notify.*(c.off) = false;
    EXPECT_EQ(notify::notification_for(s, c.kind, "a", "b").has_value(), c.shown) << c.kind;
  }
  // "started" is off by default.
  EXPECT_FALSE(notify::notification_for(Settings{}, "started", "a", "b"));
}

TEST(ShellNotify, SoundGoesFirstAndAFailureIsLoggedAtInfo) {
  FakeApp app;
  Settings s;
  s.language = "en";
  notify::notify_event(app, s, "failed", "a.txt", "Laptop");
  ASSERT_EQ(app.payloads("sound").size(), 1u);
  EXPECT_EQ(app.payloads("sound")[0], json::Value(false));
  // The notification is shown, but the count of sound events stays at one.
  notify::notify_event(app, s, "interrupted", "a.txt", "Laptop");  // no sound event
  EXPECT_EQ(app.payloads("sound").size(), 1u);
  EXPECT_EQ(app.notes().size(), 2u);

  // With the sound preference off, "sent" still shows its notification, the third, but sends no
  // sound event, although this kind normally has one.
  s.notify.sound = false;
  notify::notify_event(app, s, "sent", "a.txt", "Laptop");
  EXPECT_EQ(app.payloads("sound").size(), 1u);
  EXPECT_EQ(app.notes().size(), 3u);

  log::Capture info("korvexa::notify", spdlog::level::info);
  // A notification service that fails must not stop the caller; the error text ends up in the log,
  // at info level.
  app.notify_result = fail("service unavailable");
  notify::notify_event(app, s, "sent", "a.txt", "Laptop");
  EXPECT_TRUE(info.contains("notification: service unavailable", spdlog::level::info));
}

// ---- forwarders

TEST(ShellLaunchAtLogin, TheServiceIsAskedAndChangedOnlyWhenItDiffers) {
  struct Case {
    std::optional<bool> enabled;  // none: the query fails
    bool want;
    std::vector<std::string> calls;
  };
  // The service is queried first and changed only if the answer differs from the wish. A failed
  // query counts as switched off: it leads to "enable" when the start is wanted and to nothing
  // when it is not.
  const Case cases[] = {
      {false, false, {"query"}},
      {true, true, {"query"}},
      {false, true, {"query", "enable"}},
      {true, false, {"query", "disable"}},
      {std::nullopt, true, {"query", "enable"}},
      {std::nullopt, false, {"query"}},
  };
  for (const Case& c : cases) {
    test::FakeLaunch launch;
    launch.enabled = c.enabled.value_or(false);
    // An empty optional makes the query itself fail, so the false set on the line above is only a
    // filler in that case.
    launch.query_fails = !c.enabled;
    apply_launch_at_login(launch, c.want);
    EXPECT_EQ(launch.calls, c.calls) << c.enabled.value_or(-1) << " " << c.want;
  }
}

class ShellForwarders : public ::testing::Test {
 protected:
  // The forwarders are started before the test body runs, so they are in place for its first
  // change.
  void SetUp() override { spawn_background_tasks(app, e.engine()); }
  BareEngine e;
  FakeApp app;
};

TEST_F(ShellForwarders, ABurstOfChangesGivesOneOrTwoSnapshotsTheLastFinal) {
  EXPECT_TRUE(app.payloads("state").empty());  // nothing before the first change
  for (int i = 0; i < 100; ++i) {
    // Editing the list and announcing it are separate steps: changed() after each edit is the
    // signal that the forwarder merges into snapshots.
    e->staged.with([&](std::vector<StagedItem>& list) {
      StagedItem item;
      item.id = std::to_string(i);
      item.name = "item-" + std::to_string(i);
      list.push_back(item);
    });
    e->changed();
  }
  // Waits for the content, not for a number of snapshots, since how the burst is divided depends
  // on timing.
  ASSERT_TRUE(korvexa::test::wait_until([&] {
    auto states = app.payloads("state");
    return !states.empty() && states.back()["staged"].size() == 100;
  }));
  // Leaves time for surplus snapshots to arrive. Without the pause the upper limit below could
  // pass merely because it was checked too early.
  std::this_thread::sleep_for(std::chrono::milliseconds(250));
  auto states = app.payloads("state");
  EXPECT_GE(states.size(), 1u);
  EXPECT_LE(states.size(), 2u);
  // The last snapshot must equal the engine's present state; a merged burst may drop states in
  // between, but not the final one.
  EXPECT_EQ(states.back(), e.engine().state().to_value());
  // The tray tick follows every snapshot.
  EXPECT_EQ(app.ticks().size(), states.size());
  EXPECT_TRUE(app.ticks().back());
}

TEST_F(ShellForwarders, LaunchAtLoginIsReconciledOnceAndThenOnlyOnChange) {
  // Makes the change and waits for a snapshot that follows it.
  auto forwarded = [&](const std::function<void()>& change) {
    // The count is taken before the change. Taken afterwards, it could already include the new
    // snapshot, and the wait would run out.
    const std::size_t seen = app.payloads("state").size();
    change();
    return korvexa::test::wait_until([&] { return app.payloads("state").size() > seen; });
  };
  auto update = [&](json::Value patch) {
    // The patch is captured by value because the lambda outlives this call. The assertion inside
    // leaves only the lambda, so a refused update also shows up as a snapshot that never comes.
    return [this, patch] { ASSERT_TRUE(e.engine().update_settings(patch)); };
  };
  auto signal = [&] { e->changed(); };

  app.launch.enabled = true;  // switched on outside the program; startOnBoot is off
  ASSERT_TRUE(forwarded(signal));
  // The first snapshot compares the service with the setting: it is on but not wanted, so it is
  // queried and then disabled.
  EXPECT_EQ(app.launch.take_calls(), (std::vector<std::string>{"query", "disable"}));

  // Further snapshots with the same value leave the service alone.
  ASSERT_TRUE(forwarded(signal));
  // The earlier calls were taken out of the record above, so an empty list means that this
  // snapshot caused none.
  EXPECT_TRUE(app.launch.take_calls().empty());

  // A failing enable is logged once and not tried again.
  log::Capture warnings("korvexa", spdlog::level::warn);
  app.launch.change_fails = true;
  ASSERT_TRUE(forwarded(update(json::Value{{"startOnBoot", true}})));
  EXPECT_EQ(app.launch.take_calls(), (std::vector<std::string>{"query", "enable"}));
  EXPECT_TRUE(warnings.contains("autostart: cannot change"));
  // The service still differs from the setting after the failed enable, yet an unchanged setting
  // gives no reason for another attempt.
  ASSERT_TRUE(forwarded(signal));
  EXPECT_TRUE(app.launch.take_calls().empty());

  // Toggling autoReceive moves the tick with the next snapshot.
  ASSERT_TRUE(forwarded(update(json::Value{{"autoReceive", false}})));
  EXPECT_FALSE(app.ticks().back());
}

TEST_F(ShellForwarders, ToastsAndNotifications) {
  e->toast("error", "no-space");
  ASSERT_TRUE(korvexa::test::wait_until([&] { return !app.payloads("toast").empty(); }));
  EXPECT_EQ(app.payloads("toast")[0], (json::Value{{"level", "error"}, {"code", "no-space"}}));

  // A pairing request brings the window forward even when its notification
  // is off.
  ASSERT_TRUE(e.engine().update_settings(
      json::Value{{"notify", {{"incoming", false}}}, {"language", "en"}}));
  // The preference set above suppresses this notification, so the window coming forward is the
  // only visible effect to wait for.
  e->emit(Event::notify("pairRequest", "Desk", ""));
  ASSERT_TRUE(korvexa::test::wait_until([&] { return app.shows() == 1; }));
  e->emit(Event::notify("sent", "a.txt", "Desk"));
  ASSERT_TRUE(korvexa::test::wait_until([&] { return app.notes().size() == 1; }));
  // The first recorded notification is the one for "sent", which shows that the earlier pairing
  // request left none.
  EXPECT_EQ(app.notes()[0].first, "File sent");
  // Still one: a finished transfer notifies without bringing the window forward.
  EXPECT_EQ(app.shows(), 1);
}

}  // namespace
}  // namespace korvexa::shell
