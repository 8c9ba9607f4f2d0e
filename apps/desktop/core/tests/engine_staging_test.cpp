// The staging list, received files and storage figures on real temporary
// folders and a real store.

#include <sys/stat.h>

#include <filesystem>

#include <gtest/gtest.h>

#include "db/db.hpp"
#include "engine/files.hpp"
#include "engine/inner.hpp"
#include "rt/runtime.hpp"
#include "support/engine_fixture.hpp"
#include "support/stored_rows.hpp"

namespace korvexa {
namespace {

namespace fs = std::filesystem;
using test::BareEngine;
constexpr auto write = test::write_file;

// Drains the receiver and keeps each toast as "level:code"; events of another kind are taken out
// and dropped. A second call therefore sees only what was sent after the first.
std::vector<std::string> toasts(rt::BroadcastReceiver<Event>& events) {
  std::vector<std::string> out;
  // The loop ends at the first result without a value. That is normally an empty queue, but a lag
  // notice would end it too, so a test has to collect its toasts before the receiver falls behind.
  while (auto e = events.try_recv())
    if (const auto* t = std::get_if<Event::Toast>(&e->value))
      out.push_back(std::string(t->level) + ":" + t->code);
  return out;
}

// Runs the engine's awaitable to its end on this thread, so the list, the toasts and the change
// signal can be checked as soon as it returns.
Result<> stage(const BareEngine& e, std::vector<fs::path> paths) {
  return rt::block_on(e.engine().stage(std::move(paths)));
}

// The comparison works on the text of the path: doubled and trailing slashes and an inner "." do
// not count, while a leading "." does. ".." is not resolved, so "a/../b" differs from "b", and
// case matters. None of the paths has to exist.
TEST(EnginePaths, EqualityByComponents) {
  struct Case {
    const char* a;
    const char* b;
    bool equal;
  };
  const Case cases[] = {
      {"/a/b", "/a/b/", true},  {"/a/b", "/a//b", true},   {"/a/b", "/a/./b", true},
      {"/a/b", "/a/b/.", true}, {"./a", "./a/", true},     {"a/../b", "b", false},
      {"/a", "a", false},       {"./a", "a", false},       {"a/./b", "a/b", true},
      {"/", "//", true},        {"/a/b", "/a/B", false},   {"", "", true},
      {"a/..", "a", false},     {"/a/b/c", "/a/b", false},
  };
  for (const Case& c : cases) {
    // Asked both ways round, since the answer must not depend on the order of the arguments.
    EXPECT_EQ(engine::same_path(c.a, c.b), c.equal) << c.a << " vs " << c.b;
    EXPECT_EQ(engine::same_path(c.b, c.a), c.equal) << c.b << " vs " << c.a;
  }
}

// Trailing slashes and a final "." are skipped before the name is taken, so "/a/b/." gives "b" in
// "/a". A path ending in ".." has a parent but no name, and the root and the empty path have
// neither. A byte that is not UTF-8 comes back as U+FFFD, the three bytes EF BF BD.
TEST(EnginePaths, FinalNamesAndParents) {
  struct Case {
    const char* path;
    std::optional<std::string> name;
    std::optional<std::string> parent;
  };
  const Case cases[] = {
      {"/Users/x/Photos", "Photos", "/Users/x"},
      {"/Users/x/Photos/", "Photos", "/Users/x"},
      {"/a", "a", "/"},
      {"a", "a", ""},
      {"/", std::nullopt, std::nullopt},
      {"", std::nullopt, std::nullopt},
      {"/a/..", std::nullopt, "/a"},
      {"/a/b/.", "b", "/a"},
      {"bad\xff", "bad\xEF\xBF\xBD", ""},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(engine::final_name(c.path), c.name) << c.path;
    auto parent = engine::parent_of(c.path);
    // No parent and an empty parent are different answers: "/" gives nullopt, the single component
    // "a" gives "". Comparing the native text also catches a stray trailing slash.
    EXPECT_EQ(parent ? std::optional<std::string>(parent->native()) : std::nullopt, c.parent)
        << c.path;
  }
}

// The source that fails stands second of five, so the four rows expected below show that a failure
// neither stops the later scans nor fails the call.
TEST(EngineStaging, EachSourceIsScannedAloneAndFailuresBecomeToasts) {
  BareEngine e;
  write(e.root() / "src" / "Photos" / "a.jpg", "12345");
  write(e.root() / "src" / "Photos" / "sub" / "b.jpg", "123");
  write(e.root() / "src" / "notes.txt", "1");
  fs::create_directory_symlink(e.root() / "src" / "Photos", e.root() / "src" / "link");
  write(e.root() / "src" / (std::string("bad\xff") + ".txt"), "22");
  auto events = e.engine().events();
  // Read right before the call: the check for exactly one more signal holds only if nothing else
  // signals in between.
  const std::uint64_t before = e->changes.value();

  ASSERT_TRUE(stage(
      e, {e.root() / "src" / "Photos", e.root() / "src" / "missing", e.root() / "src" / "notes.txt",
          e.root() / "src" / "link", e.root() / "src" / (std::string("bad\xff") + ".txt")}));
  EXPECT_EQ(toasts(events), std::vector<std::string>{"error:source-missing"});
  EXPECT_EQ(e->changes.value(), before + 1) << "one change signal per call";

  // Checks run on a copy, so the list's lock is not held while they do.
  std::vector<StagedItem> list = e->staged.copy();
  ASSERT_EQ(list.size(), 4u);
  // Packs the fields into "name|size|files|kind" so that one comparison covers a row. Photos holds
  // 5 bytes in a.jpg and 3 in sub/b.jpg, hence "Photos|8|2|folder".
  auto row = [](const StagedItem& i) {
    return i.name + "|" + std::to_string(i.size) + "|" + std::to_string(i.files) + "|" +
           (i.folder ? "folder" : "file");
  };
  EXPECT_EQ(row(list[0]), "Photos|8|2|folder");
  EXPECT_EQ(row(list[1]), "notes.txt|1|1|file");
  EXPECT_EQ(row(list[2]), "link|8|2|folder") << "a link to a folder is a folder";
  // The file is found by its raw name with the byte FF, while the name to show carries the
  // replacement character instead.
  EXPECT_EQ(row(list[3]), "bad\xEF\xBF\xBD.txt|2|1|file");
  EXPECT_EQ(list[0].path, e.root() / "src" / "Photos");
  for (const StagedItem& i : list) {
    // Ids are 32 lowercase hex digits, and each staged item gets its own.
    EXPECT_EQ(i.id.size(), 32u);
    EXPECT_EQ(i.id.find_first_not_of("0123456789abcdef"), std::string::npos);
  }
  EXPECT_NE(list[0].id, list[1].id);
}

TEST(EngineStaging, AnEqualPathIsNotAddedTwiceButIsScannedAgain) {
  BareEngine e;
  write(e.root() / "a" / "b" / "f", "x");
  ASSERT_TRUE(stage(e, {e.root() / "a" / "b"}));
  // Taken after the first call, so it sees only the toasts of the repeated ones.
  auto events = e.engine().events();

  // Both spellings differ from the staged path as text, ".../a/b/" and ".../a/./b" against
  // ".../a/b", but have the same components. They also equal each other, so even within one call
  // nothing is added.
  std::string slash = (e.root() / "a" / "b").native() + "/";
  std::string dot = (e.root() / "a").native() + "/./b";
  ASSERT_TRUE(stage(e, {slash, dot}));
  EXPECT_EQ(e->staged.lock()->size(), 1u);
  EXPECT_TRUE(toasts(events).empty());

  // Gone since it was staged: the new scan fails and says so; the old item stays.
  fs::remove_all(e.root() / "a" / "b");
  ASSERT_TRUE(stage(e, {slash}));
  EXPECT_EQ(toasts(events), std::vector<std::string>{"error:source-missing"});
  EXPECT_EQ(e->staged.lock()->size(), 1u);
}

TEST(EngineStaging, UnstageRemovesOneOrAllAndAlwaysSignals) {
  BareEngine e;
  for (const char* n : {"one", "two", "three"})
    write(e.root() / n, n);
  const std::uint64_t before = e->changes.value();
  ASSERT_TRUE(stage(e, {}));
  EXPECT_EQ(e->changes.value(), before + 1) << "an empty call signals too";
  ASSERT_TRUE(stage(e, {e.root() / "one", e.root() / "two", e.root() / "three"}));
  // Ids are generated, so the test has to read the one it needs; items keep the order they were
  // staged in, which puts "two" at index 1. The lock is released at the end of this statement,
  // before unstage needs the list.
  std::string two = e->staged.lock()->at(1).id;

  e.engine().unstage(two);
  auto names = [&] {
    std::vector<std::string> out;
    for (const StagedItem& i : e->staged.copy())
      out.push_back(i.name);
    return out;
  };
  EXPECT_EQ(names(), (std::vector<std::string>{"one", "three"}));
  std::uint64_t at = e->changes.value();
  // An unknown id removes nothing and is no error, yet the signal is still sent.
  e.engine().unstage("not-an-id");
  EXPECT_EQ(names(), (std::vector<std::string>{"one", "three"}));
  EXPECT_EQ(e->changes.value(), at + 1);
  // No id at all means every item.
  e.engine().unstage(std::nullopt);
  EXPECT_TRUE(names().empty());
}

// A received transfer "in" whose files 0..n-1 are done at the given paths.
void add_received(BareEngine& e, const std::vector<fs::path>& finals) {
  // The transfer's id "in" and a file's index make up the id of a received file: "in:0" is the
  // first path given.
  StoredTransfer t = test::stored_transfer("in");
  t.view.direction = "receive";
  t.view.status = transfer::Status::Completed;
  t.view.completed_at = 5000;
  std::vector<StoredFile> files;
  for (std::uint32_t i = 0; i < finals.size(); ++i)
    files.push_back(test::stored_file(i, "f" + std::to_string(i)));
  // The rows must be there before file_done can mark them by transfer id and index. A failed
  // ASSERT here leaves only this helper, not the calling test, which would then go on without its
  // rows.
  ASSERT_TRUE(e->db.with([&](Db& d) { return d.insert_transfer(t, files); }));
  for (std::uint32_t i = 0; i < finals.size(); ++i)
    ASSERT_TRUE(
        e->db.with([&](Db& d) { return d.file_done("in", i, "done", finals[i].native()); }));
}

// Folds success and failure into one string, so a table can state either outcome as plain text.
std::string error_of(const Result<>& r) {
  return r ? "ok" : r.error().code;
}

// Only a regular file counts as still there: a missing path and a folder in its place both give
// false.
TEST(EngineReceived, ListingChecksThatEachFileIsStillThere) {
  BareEngine e;
  fs::path dir = e.receive_dir();
  write(dir / "kept.txt", "k");
  write(dir / "folder", "x");
  add_received(e, {dir / "kept.txt", dir / "gone.txt", dir / "folder"});
  fs::remove(dir / "folder");
  fs::create_directory(dir / "folder");  // a folder where the file was

  auto rows = rt::block_on(e.engine().received());
  ASSERT_TRUE(rows);
  // Keyed by file name, so the check does not depend on the order of the rows.
  std::map<std::string, bool> exists;
  for (const ReceivedView& r : *rows)
    exists[fs::path(r.path).filename()] = r.exists;
  EXPECT_EQ(exists, (std::map<std::string, bool>{
                        {"kept.txt", true}, {"gone.txt", false}, {"folder", false}}));
}

TEST(EngineReceived, DeleteRemovesTheFileAndHidesItsRow) {
  BareEngine e;
  fs::path dir = e.receive_dir();
  write(dir / "a.txt", "a");
  write(dir / "b.txt", "b");
  // A folder stands at the third path, so deleting that file has to fail.
  fs::create_directories(dir / "c.txt");
  add_received(e, {dir / "a.txt", dir / "b.txt", dir / "c.txt"});
  fs::remove(dir / "b.txt");  // removed by hand
  const std::uint64_t rev = e->history_rev.load();

  EXPECT_EQ(error_of(e.engine().delete_received("in:0")), "ok");
  EXPECT_FALSE(fs::exists(dir / "a.txt"));
  // A file that is already gone counts as deleted: the call succeeds, hides the row and raises the
  // revision like the first one.
  EXPECT_EQ(error_of(e.engine().delete_received("in:1")), "ok");
  EXPECT_EQ(e->history_rev.load(), rev + 2);
  // Not a plain file: the system's error, and nothing changes.
  Result<> dir_removal = e.engine().delete_received("in:2");
  EXPECT_FALSE(dir_removal);
  EXPECT_TRUE(fs::is_directory(dir / "c.txt"));
  EXPECT_EQ(e->history_rev.load(), rev + 2);
  // The two deleted rows no longer appear; the one whose removal failed stays listed, so the user
  // can still see it and try again.
  auto rows = rt::block_on(e.engine().received());
  ASSERT_TRUE(rows);
  ASSERT_EQ(rows->size(), 1u);
  EXPECT_EQ(rows->front().id, "in:2");

  // Index 7 has no row and "in" has no index part, which both read as not found. "in:x" has an
  // index that is not a number and fails with a different error, so only the failure is checked
  // there.
  EXPECT_EQ(error_of(e.engine().delete_received("in:7")), "not-found");
  EXPECT_EQ(error_of(e.engine().delete_received("in")), "not-found");
  EXPECT_FALSE(e.engine().delete_received("in:x")) << "the store's number error";
}

TEST(EngineReceived, AStaleIdNeverReachesANewFileAtTheOldPath) {
  // A deleted file's row kept its path and the lookup ignored that it was
  // hidden: deleting or renaming by the old id again acted on whatever the
  // user had put at that path since.
  BareEngine e;
  fs::path dir = e.receive_dir();
  write(dir / "a.txt", "old");
  add_received(e, {dir / "a.txt"});
  ASSERT_TRUE(e.engine().delete_received("in:0"));
  write(dir / "a.txt", "new, not received");

  // Looking up, deleting and renaming must each refuse the hidden row, since any one of them could
  // otherwise reach the new file.
  Result<std::string> path = e.engine().received_path("in:0");
  ASSERT_FALSE(path);
  EXPECT_EQ(path.error().code, "not-found");
  EXPECT_EQ(error_of(e.engine().delete_received("in:0")), "not-found");
  EXPECT_EQ(error_of(e.engine().rename_received("in:0", "b.txt")), "not-found");
  EXPECT_TRUE(fs::exists(dir / "a.txt"));
  EXPECT_FALSE(fs::exists(dir / "b.txt"));
}

TEST(EngineReceived, AStoredPathWithANulByteNeverReachesTheFileBeforeIt) {
  BareEngine e;
  fs::path dir = e.receive_dir();
  write(dir / "a.txt", "a");
  // The length 3 is needed: without it the string would end at the NUL and add nothing. The stored
  // path is then "a.txt", a NUL and ".x", which a C call taking a plain string would read as
  // "a.txt".
  add_received(e, {fs::path(std::string((dir / "a.txt").native()) + std::string("\0.x", 3))});
  EXPECT_FALSE(e.engine().delete_received("in:0"));
  EXPECT_FALSE(e.engine().rename_received("in:0", "b.txt"));
  EXPECT_TRUE(fs::exists(dir / "a.txt"));
  auto rows = rt::block_on(e.engine().received());
  ASSERT_TRUE(rows && rows->size() == 1);
  // The listing must not be cut short at the NUL either, or it would report the neighbour a.txt as
  // this row's file.
  EXPECT_FALSE(rows->front().exists);
}

TEST(EngineReceived, RenameChecksTheNameAndKeepsTheFolder) {
  struct Case {
    const char* name;
    const char* error;     // "ok" when renamed
    const char* new_name;  // the file's name afterwards
  };
  // Which error wins is part of the table: "x:y" is taken for a drive path while "ab:c" is just a
  // bad name, and ".." is traversal although it also ends in a dot. "con" is refused because
  // Windows reserves it.
  const Case cases[] = {
      {"a.txt", "ok", "a.txt"},              // the same name: nothing happens
      {"  a.txt\t", "ok", "a.txt"},          // the same after trimming
      {"b.txt\xE2\x80\x83", "ok", "b.txt"},  // a trailing em space is trimmed
      {"a/b", "bad-name", "a.txt"},
      {"con", "bad-name", "a.txt"},
      {"ab:c", "bad-name", "a.txt"},
      {"name.", "bad-name", "a.txt"},
      {"x:y", "absolute-path", "a.txt"},  // a drive letter
      {"", "empty-path", "a.txt"},
      {"   ", "empty-path", "a.txt"},
      {"..", "traversal", "a.txt"},
      {"a\\b", "bad-separator", "a.txt"},
      {"/b", "absolute-path", "a.txt"},
      {"taken.txt", "name-exists", "a.txt"},
      {"dangling", "name-exists", "a.txt"},
  };
  for (const Case& c : cases) {
    BareEngine e;
    fs::path dir = e.receive_dir();
    write(dir / "a.txt", "a");
    write(dir / "taken.txt", "t");
    // A link to nothing still occupies its name, so the check for a taken name must not follow
    // links; one that did would find the name free.
    fs::create_symlink(dir / "nowhere", dir / "dangling");
    add_received(e, {dir / "a.txt"});
    const std::uint64_t rev = e->history_rev.load();
    const std::uint64_t changes = e->changes.value();

    EXPECT_EQ(error_of(e.engine().rename_received("in:0", c.name)), c.error) << c.name;
    EXPECT_TRUE(fs::exists(dir / c.new_name)) << c.name;
    EXPECT_EQ(*e.engine().received_path("in:0"), (dir / c.new_name).native()) << c.name;
    // Derived from the expected name, not from "ok": the first two cases succeed without renaming,
    // so they must leave the revision and the signal count alone.
    bool renamed = std::string(c.new_name) != "a.txt";
    EXPECT_EQ(fs::exists(dir / "a.txt"), !renamed) << c.name;
    EXPECT_EQ(e->history_rev.load(), rev + (renamed ? 1 : 0)) << c.name;
    EXPECT_EQ(e->changes.value(), changes + (renamed ? 1 : 0)) << c.name;
    // Still one byte, so no case has written over the neighbour.
    EXPECT_EQ(fs::file_size(dir / "taken.txt"), 1u);
  }
}

TEST(EngineStorage, FreeSpaceLooksAtTheNearestExistingAncestor) {
  test::TempDir tmp;
  std::optional<std::uint64_t> here = engine::free_space(tmp.path());
  // Neither folder exists, so the figure has to come from the temporary folder above them and
  // should be nearly the same as the first.
  std::optional<std::uint64_t> below = engine::free_space(tmp / "not" / "yet");
  ASSERT_TRUE(here && below);
  // Other tests write to the same volume meanwhile.
  EXPECT_LT(*here > *below ? *here - *below : *below - *here, 256u << 20);
  // A relative path with no existing component ends at the empty path, which has no figure; the
  // current folder is not used in its place.
  EXPECT_EQ(engine::free_space("no-such-folder-here/at/all"), std::nullopt);
  EXPECT_EQ(engine::free_space(""), std::nullopt);
}

TEST(EngineStorage, FolderSizeCountsRegularFilesAndNeverFollowsLinksBelowTheRoot) {
  test::TempDir tmp;
  write(tmp / "root" / "a", "12345");
  write(tmp / "root" / "sub" / "deeper" / "b", "123");
  write(tmp / "outside" / "big", std::string(1000, 'x'));
  // Following either link would add the 1000 bytes of "big" to the 8 bytes that belong to the
  // root.
  fs::create_directory_symlink(tmp / "outside", tmp / "root" / "dir-link");
  fs::create_symlink(tmp / "outside" / "big", tmp / "root" / "file-link");
  fs::create_directory_symlink(tmp / "root", tmp / "root-link");

  EXPECT_EQ(engine::dir_size(tmp / "root"), 8u);
  EXPECT_EQ(engine::dir_size(tmp / "root-link"), 8u) << "the root is followed";
  // A root that is a plain file gives its own size, and a missing one counts as 0 instead of
  // failing.
  EXPECT_EQ(engine::dir_size(tmp / "outside" / "big"), 1000u);
  EXPECT_EQ(engine::dir_size(tmp / "missing"), 0u);
}

TEST(EngineStorage, FiguresOfTheReceiveFolder) {
  BareEngine e;
  fs::path dir = e.receive_dir();
  write(dir / "a.txt", "12345");
  // Three bytes of an unfinished file: they count as partial bytes and must not show up among the
  // received ones.
  write(dir / ".korvexa-partial" / "t" / "0.part", "123");
  add_received(e, {dir / "a.txt", dir / "gone.txt"});
  auto v = rt::block_on(e.engine().storage());
  ASSERT_TRUE(v);
  EXPECT_EQ(v->location, dir.native());
  EXPECT_EQ(v->partial_bytes, 3u);
  // Only the 5 bytes of a.txt: the row of gone.txt is still in the store but adds nothing, as its
  // file is missing.
  EXPECT_EQ(v->received_bytes, 5u);
  EXPECT_TRUE(v->free.has_value());
  EXPECT_EQ(e.engine().dest(), dir);
}

}  // namespace
}  // namespace korvexa
