// The history and received-file commands on a real engine and store, with a
// recording opener, clipboard and save dialog.

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <fstream>
#include <iterator>

#include "base/clock.hpp"
#include "commands.hpp"
#include "db/db.hpp"
#include "engine/files.hpp"
#include "engine/inner.hpp"
#include "fake_app.hpp"
#include "rt/runtime.hpp"
#include "support/engine_fixture.hpp"
#include "support/stored_rows.hpp"
#include "support/temp_dir.hpp"

namespace korvexa::shell {
namespace {

namespace fs = std::filesystem;
using korvexa::test::BareEngine;
using korvexa::test::write_file;
using test::FakeApp;
using transfer::Status;

// Compared with a Reply, this matches only a call that succeeded with a JSON null, so one check
// covers both success and the lack of a result.
const json::Value kNull(nullptr);

std::string read_all(const fs::path& p) {
  // A file that cannot be opened reads as an empty string, so a comparison with non-empty text
  // also fails when the file is missing.
  std::ifstream in(p, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

class ShellFiles : public ::testing::Test {
 protected:
  // Blocks until the command has replied, so a test can look at the recorded opens, reveals and
  // clipboard text right afterwards. Without arguments the command gets an empty object, not null.
  commands::Reply call(std::string cmd, json::Value args = json::Value::object()) {
    return rt::block_on(commands::call(std::move(cmd), std::move(args), a.engine(), app));
  }
  // A Reply equals this only if it failed with exactly this code; a successful reply never
  // matches.
  static std::unexpected<std::string> err(const char* code) {
    return std::unexpected(std::string(code));
  }
  static json::Value id(const std::string& v) { return json::Value{{"id", v}}; }

  // A finished transfer in the store (and its history).
  void add(const std::string& tid, const std::string& direction, Status status,
           const std::string& name, std::vector<StoredFile> files = {},
           std::optional<std::string> path = std::nullopt) {
    // The counter gives each row its own time: the first gets 1000 here and 1001 as its completion
    // time below, the second 1001 and 1002.
    StoredTransfer row = korvexa::test::stored_transfer(tid, created_++);
    row.view.direction = direction;
    row.view.status = status;
    row.view.name = name;
    row.view.path = path;
    row.view.completed_at = created_;
    // A fatal assertion in a helper leaves only the helper. The test goes on after a refused
    // insert, and its later checks then fail too.
    ASSERT_TRUE(a->db.with([&](Db& d) { return d.insert_transfer(row, files); }));
  }
  // A completed receive whose files were placed at these paths, finished in
  // this order.
  void received(const std::string& tid, const std::vector<fs::path>& placed) {
    // The position in the list becomes the file's index, so the first path is addressed as "t:0"
    // for a transfer "t". The stored name is f0, f1 and so on; the real path arrives with
    // file_done.
    std::vector<StoredFile> files;
    for (std::uint32_t i = 0; i < placed.size(); ++i)
      files.push_back(korvexa::test::stored_file(i, "f" + std::to_string(i)));
    add(tid, "receive", Status::Completed, tid, files);
    for (std::uint32_t i = 0; i < placed.size(); ++i) {
      // file_done is given no time, so the clock moves on by one second before each file:
      // 1'800'000'001'000 for the first, 1'800'000'002'000 for the second. The counter belongs to
      // the fixture and keeps rising over several calls.
      clock_.set_wall_ms(1'800'000'000'000 + 1000 * (++finished_));
      ASSERT_TRUE(
          a->db.with([&](Db& d) { return d.file_done(tid, i, "done", placed[i].native()); }));
    }
  }
  fs::path in(const std::string& name) const { return a.receive_dir() / name; }

  clock::Manual clock_;
  BareEngine a{"Alpha"};
  FakeApp app;
  std::int64_t created_ = 1000;
  int finished_ = 0;
};

TEST_F(ShellFiles, OpenFileOpensDocumentsAndShowsProgramsInTheirFolder) {
  // The mode doubles as a marker: 0 and 1 are never passed to chmod, they choose what is put at
  // the path instead.
  struct Case {
    const char* name;
    mode_t mode;          // 0: a folder in place of the file; 1: nothing there
    const char* outcome;  // "open", "reveal" or an error code
  };
  // Either the name or the mode is enough for a reveal. Setup.EXE and run.sh are 0644 and go by
  // their extension, whatever its case, while notes.txt and .profile have harmless names but an
  // execute bit. A leading dot alone changes nothing, as .bashrc shows.
  const Case cases[] = {
      {"Setup.EXE", 0644, "reveal"},  {"notes.txt", 0755, "reveal"},
      {"notes2.txt", 0644, "open"},   {"archive.tar.gz", 0644, "open"},
      {".bashrc", 0644, "open"},      {".profile", 0700, "reveal"},
      {"run.sh", 0644, "reveal"},     {"disk.IMG", 0600, "reveal"},
      {"folder.txt", 0, "not-found"}, {"missing.txt", 1, "not-found"},
  };
  std::vector<fs::path> placed;
  for (const Case& c : cases)
    placed.push_back(in(c.name));
  // The rows are stored before anything exists on disk. What the command finds at the path when it
  // is called decides the outcome, not what was there when the transfer finished.
  received("t", placed);
  for (std::size_t i = 0; i < std::size(cases); ++i) {
    const Case& c = cases[i];
    SCOPED_TRACE(c.name);
    if (c.mode == 0) {
      fs::create_directories(placed[i]);
    } else if (c.mode != 1) {
      write_file(placed[i], "x");
      // The mode is set explicitly because the one a new file gets depends on the umask of the
      // process running the tests.
      ASSERT_EQ(::chmod(placed[i].c_str(), c.mode), 0);
    }
    // The recorder keeps its entries over all cases, so each case compares against the counts from
    // just before its own call.
    const std::size_t opens = app.opened().size(), reveals = app.revealed().size();
    commands::Reply r = call("openFile", id("t:" + std::to_string(i)));
    const std::string outcome(c.outcome);
    if (outcome == "open" || outcome == "reveal") {
      EXPECT_EQ(r, kNull);
      const auto& list = outcome == "open" ? app.opened() : app.revealed();
      ASSERT_EQ(list.size(), (outcome == "open" ? opens : reveals) + 1);
      // An opened file is passed on with its stored path, a revealed one with its canonical path.
      // The two differ in text when the receive folder is reached through a symlink.
      EXPECT_EQ(list.back(),
                outcome == "open" ? placed[i].native() : fs::canonical(placed[i]).native());
    } else {
      EXPECT_EQ(r, err(c.outcome));
    }
    // A success adds exactly one entry to the two lists together and an error adds none, so a
    // revealed program cannot have been opened as well.
    EXPECT_EQ(app.opened().size() + app.revealed().size(),
              opens + reveals + (r.has_value() ? 1 : 0));
  }
}

TEST_F(ShellFiles, AFileNoLongerListedIsNotFoundForEveryCommand) {
  write_file(in("a.txt"), "a");
  received("t", {in("a.txt")});
  // Taken before copyPath, so that the toast it raises can be read from this receiver without
  // waiting.
  auto events = a.engine().events();
  EXPECT_EQ(call("copyPath", id("t:0")), kNull);
  EXPECT_EQ(app.clipboard(), in("a.txt").native());
  auto toast = events.try_recv();
  ASSERT_TRUE(toast);
  EXPECT_EQ(std::get<Event::Toast>(toast->value), (Event::Toast{"success", "copied"}));
  EXPECT_EQ(call("showInFolder", id("t:0")), kNull);
  EXPECT_EQ(app.revealed().back(), fs::canonical(in("a.txt")).native());

  EXPECT_EQ(call("deleteFile", id("t:0")), kNull);
  EXPECT_FALSE(fs::exists(in("a.txt")));
  // A new file at the same path is not the deleted one.
  write_file(in("a.txt"), "new");
  // Every command gets the same arguments; the name matters to renameFile. The file now at the
  // path must not bring the deleted entry back.
  for (const char* cmd : {"openFile", "showInFolder", "copyPath", "deleteFile", "renameFile"})
    EXPECT_EQ(call(cmd, json::Value{{"id", "t:0"}, {"name", "b.txt"}}), err("not-found")) << cmd;
  // deleteFile and renameFile were among the refused calls, so the content shows that neither
  // touched the new file.
  EXPECT_EQ(read_all(in("a.txt")), "new");
  for (const char* bad : {"", "t", "nope:0"})
    EXPECT_EQ(call("openFile", id(bad)), err("not-found")) << bad;
  // An index that is not a number is a plain "error", unlike an id without an index or with an
  // unknown transfer, which is "not-found".
  EXPECT_EQ(call("openFile", id("t:x")), err("error"));
  EXPECT_EQ(call("received").value(), json::Value::array());
}

TEST_F(ShellFiles, RenameFileCodes) {
  write_file(in("a.txt"), "a");
  write_file(in("taken.txt"), "t");
  // A dangling link occupies its name although fs::exists, which follows links, says false for it.
  // A check by fs::exists alone would take the name for free.
  fs::create_symlink(in("nowhere"), in("dangling"));
  received("t", {in("a.txt")});
  // The codes are told apart by cause: a forbidden character, trailing dot or reserved name is
  // "bad-name", the parent folder "traversal", and a name that is blank after trimming
  // "empty-path".
  const std::pair<const char*, const char*> refused[] = {
      {"x/y.txt", "bad-name"},     {"what?.txt", "bad-name"}, {"star*", "bad-name"},
      {"trail.", "bad-name"},      {"con", "bad-name"},       {"..", "traversal"},
      {"   ", "empty-path"},       {"", "empty-path"},        {"taken.txt", "name-exists"},
      {"dangling", "name-exists"},
  };
  for (const auto& [name, code] : refused) {
    EXPECT_EQ(call("renameFile", json::Value{{"id", "t:0"}, {"name", name}}), err(code)) << name;
    EXPECT_EQ(read_all(in("a.txt")), "a") << name;
  }
  EXPECT_EQ(read_all(in("taken.txt")), "t");
  // Renaming a file to its own name succeeds without counting as a change, so the revision stays
  // put; the real rename below has to raise it.
  const std::uint64_t rev = a->history_rev.load();
  EXPECT_EQ(call("renameFile", json::Value{{"id", "t:0"}, {"name", "a.txt"}}), kNull);
  EXPECT_EQ(a->history_rev.load(), rev);
  // Surrounding spaces are cut off before the rename, so the file ends up as "new.txt".
  EXPECT_EQ(call("renameFile", json::Value{{"id", "t:0"}, {"name", "  new.txt "}}), kNull);
  EXPECT_EQ(read_all(in("new.txt")), "a");
  EXPECT_FALSE(fs::exists(in("a.txt")));
  EXPECT_GT(a->history_rev.load(), rev);
  EXPECT_EQ(call("received").value()[0]["name"], "new.txt");
}

TEST(FileRename, NeverReplacesATargetThatAppeared) {
  korvexa::test::TempDir dir;
  write_file(dir / "from", "from");
  write_file(dir / "to", "to");
  // The result is an errno value, with 0 for success. A plain rename would silently replace the
  // target here, so both files are read back to show that neither changed.
  EXPECT_EQ(engine::rename_no_replace(dir / "from", dir / "to"), EEXIST);
  EXPECT_EQ(read_all(dir / "to"), "to");
  EXPECT_EQ(read_all(dir / "from"), "from");
  EXPECT_EQ(engine::rename_no_replace(dir / "from", dir / "free"), 0);
  EXPECT_EQ(read_all(dir / "free"), "from");
}

TEST_F(ShellFiles, OpenTransferFolderBranches) {
  write_file(in("many/1.txt"), "1");
  write_file(in("many/2.txt"), "2");
  write_file(in("many/3.txt"), "3");
  received("many", {in("many/1.txt"), in("many/2.txt"), in("many/3.txt")});
  // The store still lists this file as the first to finish, so the command has to look at the
  // disk, skip it and settle on 2.txt, which finished before 3.txt.
  fs::remove(in("many/1.txt"));
  // The earliest finished file still in place.
  EXPECT_EQ(call("openTransferFolder", id("many")), kNull);
  EXPECT_EQ(app.revealed(), std::vector<std::string>{fs::canonical(in("many/2.txt")).native()});

  fs::create_directories(a.root() / "sources");
  // This path exists but is no folder, so the transfer that points to it is answered like one
  // without a path.
  write_file(a.root() / "plain.txt", "p");
  add("to-folder", "send", Status::Completed, "s", {}, (a.root() / "sources").native());
  add("to-file", "send", Status::Completed, "s", {}, (a.root() / "plain.txt").native());
  add("no-path", "send", Status::Failed, "s");
  EXPECT_EQ(call("openTransferFolder", id("to-folder")), kNull);
  EXPECT_EQ(app.opened(), std::vector<std::string>{(a.root() / "sources").native()});
  for (const char* missing : {"to-file", "no-path", "unknown"})
    EXPECT_EQ(call("openTransferFolder", id(missing)), err("not-found")) << missing;
  // Both counts are still one: the refused calls opened nothing, and the send with a folder was
  // opened, not revealed.
  EXPECT_EQ(app.opened().size(), 1u);
  EXPECT_EQ(app.revealed().size(), 1u);
}

TEST_F(ShellFiles, HistorySearchDeleteClearAndExport) {
  // The percent sign has to be matched literally. Taken as an SQL wildcard, the search "50%" would
  // also find "item 50 b".
  add("pct", "send", Status::Completed, "50% off");
  add("fifty", "send", Status::Completed, "item 50 b");
  add("failed-in", "receive", Status::Failed, "x");
  add("cancelled-in", "receive", Status::Cancelled, "y");
  add("done-in", "receive", Status::Completed, "z");
  // Collected into a set, so the checks do not depend on the order of the rows.
  auto ids = [](const json::Value& rows) {
    std::set<std::string> out;
    for (const json::Value& r : rows)
      out.insert(r["id"].get<std::string>());
    return out;
  };
  EXPECT_EQ(
      ids(call("history", json::Value{{"search", "50%"}, {"direction", "all"}, {"status", "all"}})
              .value()),
      std::set<std::string>{"pct"});
  // The "failed" filter takes in cancelled transfers as well; the completed receive stays out.
  EXPECT_EQ(
      ids(call("history", json::Value{{"direction", "receive"}, {"status", "failed"}}).value()),
      (std::set<std::string>{std::string("failed-in"), std::string("cancelled-in")}));
  EXPECT_TRUE(call("history").value().empty());  // an absent direction matches nothing

  auto all = [&] {
    return ids(call("history", json::Value{{"direction", "all"}, {"status", "all"}}).value());
  };
  // A missing or empty id succeeds but removes nothing. It must not be read as "delete
  // everything", which is what clearHistory does.
  EXPECT_EQ(call("deleteHistory"), kNull);
  EXPECT_EQ(call("deleteHistory", id("")), kNull);
  EXPECT_EQ(all().size(), 5u);
  EXPECT_EQ(call("deleteHistory", id("pct")), kNull);
  EXPECT_EQ(all().size(), 4u);

  // Export: a cancelled dialog writes nothing and raises nothing.
  auto events = a.engine().events();
  // The dialog's answer is queued before the call, because call blocks until the command is done.
  // An empty optional stands for a cancelled dialog.
  app.saves.try_send(std::nullopt);
  EXPECT_EQ(call("exportCsv"), kNull);
  EXPECT_EQ(app.save_requests(), std::vector<std::string>{"KORVEXA riwayat.csv|CSV|csv"});
  EXPECT_FALSE(events.try_recv());
  const fs::path out = a.root() / "export.csv";
  write_file(out, std::string(10000, 'o'));  // replaced, not appended to
  app.saves.try_send(out);
  EXPECT_EQ(call("exportCsv"), kNull);
  const std::string csv = read_all(out);
  EXPECT_EQ(csv, *a.engine().history_csv());
  // The file starts with the UTF-8 byte order mark, EF BB BF, directly followed by the quoted
  // column names.
  EXPECT_TRUE(csv.starts_with("\xEF\xBB\xBF\"id\",\"direction\",\"name\"")) << csv.substr(0, 40);
  auto toast = events.try_recv();
  ASSERT_TRUE(toast);
  EXPECT_EQ(std::get<Event::Toast>(toast->value), (Event::Toast{"success", "exported"}));
  // The parent folder is missing, so the file cannot be written; the command reports an error and
  // raises no success toast.
  app.saves.try_send(a.root() / "no-such-folder" / "x.csv");
  EXPECT_EQ(call("exportCsv"), err("error"));
  EXPECT_FALSE(events.try_recv());

  EXPECT_EQ(call("clearHistory"), kNull);
  EXPECT_TRUE(all().empty());
}

}  // namespace
}  // namespace korvexa::shell
