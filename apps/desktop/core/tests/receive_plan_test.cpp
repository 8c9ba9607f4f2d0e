// The receiving side before data flows and at each file's end: offer and
// manifest checks, the destination folder, existing names, the plan under
// each conflict choice, and the move of a finished file into its place.

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fstream>
#include <iterator>
#include <sstream>
#include <string>
#include <vector>

#include "protocol/control.hpp"
#include "support/temp_dir.hpp"
#include "transfer/receive_checks.hpp"
#include "transfer/receive_plan.hpp"

using namespace korvexa;
using namespace korvexa::receiver;
namespace fs = std::filesystem;

namespace {

// A whole number of seconds, so files get a zero nanosecond part by default; the duplicate cases
// shift it by 2000 or 2001 ms.
constexpr std::int64_t kTime = 1'700'000'000'000;  // ms

// Creates missing parents, then writes and stamps the file. The stream is a temporary that closes
// at the end of its statement, so the last flush comes before the time is set; a stream still open
// could write later and replace that time.
void write(const fs::path& p, std::string_view bytes, std::int64_t mtime_ms = kTime) {
  fs::create_directories(p.parent_path());
  std::ofstream(p, std::ios::binary) << bytes;
  // UTIME_OMIT leaves the access time alone. The split suits times from 1970 on: 1500 ms gives 1 s
  // and 500,000,000 ns, while a negative value would give a negative nanosecond part, which
  // utimensat refuses.
  const struct timespec t[2] = {{0, UTIME_OMIT}, {mtime_ms / 1000, (mtime_ms % 1000) * 1'000'000}};
  ASSERT_EQ(::utimensat(AT_FDCWD, p.c_str(), t, 0), 0);
}

std::string read(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), {}};
}

// The default size and time equal those of the three-byte "old" file in the conflict test, so
// file("x.txt") there matches the disk exactly until a case changes one of them.
protocol::ManifestItem file(std::string p, std::uint64_t s = 3, std::int64_t m = kTime) {
  protocol::ManifestItem item;
  item.p = std::move(p);
  item.s = s;
  item.m = m;
  return item;
}

// A folder normally has size 0. The parameter exists for the case where check_manifest must refuse
// a folder that claims bytes.
protocol::ManifestItem folder(std::string p, std::uint64_t s = 0) {
  protocol::ManifestItem item = file(std::move(p), s);
  item.d = 1;
  return item;
}

std::vector<std::string> dests(const std::vector<PlanEntry>& plan) {
  std::vector<std::string> out;
  for (const PlanEntry& e : plan)
    out.push_back(e.dest);
  return out;
}

// Sorted, since directory iteration has no fixed order, and relative, so that two listings compare
// directly. The iterator does not follow directory symlinks: a link shows up as a name, but what
// lies behind it does not.
std::vector<std::string> listing(const fs::path& dir) {
  std::vector<std::string> names;
  for (const auto& e : fs::recursive_directory_iterator(dir))
    names.push_back(fs::relative(e.path(), dir).string());
  std::sort(names.begin(), names.end());
  return names;
}

// Derives the count and total from the items, so an offer agrees with its manifest until a test
// alters one field. The id mixes upper and lower case hex digits, and the chunk size is the
// smallest one accepted.
protocol::Control::Offer offer_for(const std::vector<protocol::ManifestItem>& items) {
  protocol::Control::Offer o;
  o.id = "0123456789abcdef0123456789ABCDEF";
  o.name = "holiday";
  o.kind = "files";
  o.files = static_cast<std::uint32_t>(items.size());
  o.chunk = 65536;
  for (const auto& i : items)
    o.size += i.s;
  return o;
}

}  // namespace

// The rows sit on both sides of each limit: 65535 is refused while the unedited 65536 passes, and
// 8388608 passes while 8388609 does not. The 200000-file row passes with an offer built from one
// item, because check_offer sees no manifest to compare the count with.
TEST(ReceiveChecks, OfferBounds) {
  struct Case {
    const char* what;
    // A plain function pointer is enough because the lambdas capture nothing; their auto&
    // parameter is deduced from this signature.
    void (*edit)(protocol::Control::Offer&);
    bool ok;
  };
  const Case cases[] = {
      {"valid", [](auto&) {}, true},
      {"chunk 65535", [](auto& o) { o.chunk = 65535; }, false},
      {"chunk 8388608", [](auto& o) { o.chunk = 8388608; }, true},
      {"chunk 8388609", [](auto& o) { o.chunk = 8388609; }, false},
      {"no files", [](auto& o) { o.files = 0; }, false},
      {"200000 files", [](auto& o) { o.files = 200000; }, true},
      {"200001 files", [](auto& o) { o.files = 200001; }, false},
      {"id of 31", [](auto& o) { o.id.pop_back(); }, false},
      {"id not hex", [](auto& o) { o.id[0] = 'g'; }, false},
      {"kind dir", [](auto& o) { o.kind = "dir"; }, false},
      {"kind folder", [](auto& o) { o.kind = "folder"; }, true},
  };
  for (const Case& c : cases) {
    // Built anew for each row, so an edit cannot carry over into the next one.
    auto o = offer_for({file("a")});
    c.edit(o);
    EXPECT_EQ(check_offer(o), c.ok) << c.what;
  }
}

// The table takes the offer and the hash from the very items under test, so a refusal there comes
// from the items themselves. The second half does the reverse: good items with a wrong hash, count
// or total.
TEST(ReceiveChecks, ManifestMustMatchTheOffer) {
  using Items = std::vector<protocol::ManifestItem>;
  struct Case {
    const char* what;
    Items items;
    bool ok;
  };
  // The limit rows work out as follows. 4294967294 chunks of 65536 bytes pass, and one byte more
  // would need another chunk. Two sizes of 2^62 add up to 2^63, which still fits an unsigned
  // 64-bit sum but not a signed one. "fab/c" passes beside "fa" because whole path segments count,
  // not a shared prefix of characters.
  const Case cases[] = {
      {"valid tree", {folder("a"), file("a/x"), file("a/y", 0)}, true},
      {"bad path", {file("a/../x")}, false},
      {"listed twice", {file("a"), file("a")}, false},
      {"folder with a size", {folder("a", 1)}, false},
      // Named like the partial folder: the plan places them beside it.
      {"partial folder", {file(".korvexa-partial/0123/0.part")}, true},
      {"partial folder itself", {folder(".korvexa-partial")}, true},
      {"deeper partial name", {file("a/.korvexa-partial/x")}, true},
      // "fa" a file and "fa/b" below it could never both be placed.
      {"item below a file", {file("fa"), file("fa/b")}, false},
      {"folder below a file", {file("fa"), folder("fa/b")}, false},
      {"file then a deeper one", {file("a/b"), file("a/b/c/d")}, false},
      {"a file beside a like-named one", {file("fa"), file("fab/c")}, true},
      {"long MIME type",
       {protocol::ManifestItem{"x", 1, 0, std::string(256, 'm'), std::nullopt}},
       false},
      {"MIME type of 255 bytes",
       {protocol::ManifestItem{"x", 1, 0, std::string(255, 'm'), std::nullopt}},
       true},
      {"most chunks", {file("big", 4294967294ULL * 65536)}, true},
      {"one chunk too many", {file("big", 4294967294ULL * 65536 + 1)}, false},
      {"size of 2^63", {file("a", 1ULL << 62), file("b", 1ULL << 62)}, false},
  };
  for (const Case& c : cases) {
    const auto o = offer_for(c.items);
    EXPECT_EQ(check_manifest(o, c.items, protocol::manifest_hash(c.items)), c.ok) << c.what;
  }

  const Items items = {file("a"), file("b")};
  const std::string hash = protocol::manifest_hash(items);
  auto o = offer_for(items);
  EXPECT_FALSE(check_manifest(o, items, std::string(64, '0'))) << "hash";
  o.files = 3;
  EXPECT_FALSE(check_manifest(o, items, hash)) << "count";
  // Rebuilt because the count was just set to 3; with that left in place, the refusal below would
  // say nothing about the total.
  o = offer_for(items);
  o.size += 1;
  EXPECT_FALSE(check_manifest(o, items, hash)) << "total size";
  // UINT64_MAX + 2 wraps to 1, the very size put into the offer, so comparing the totals alone
  // would find them equal.
  const Items overflow = {file("a", UINT64_MAX), file("b", 2)};
  o = offer_for(overflow);
  o.size = 1;  // what the wrapped sum would give
  EXPECT_FALSE(check_manifest(o, overflow, protocol::manifest_hash(overflow))) << "overflow";
}

// The flag decides whether the device name adds a folder below the root. When it is false the name
// is ignored, even one with a slash in it.
TEST(ReceiveChecks, DestinationFolder) {
  const fs::path root = "/home/u/Downloads";
  EXPECT_EQ(destination(root, false, "Ann/Mac"), root);
  // Both kinds of slash become "_", so one device name stays one path segment; the apostrophe is
  // kept. Below, "con" gets a prefix because Windows reserves that name, and ".." loses its dots
  // because it would lead to the root's parent.
  EXPECT_EQ(destination(root, true, "Ann's/Mac\\Book"), root / "Ann's_Mac_Book");
  EXPECT_EQ(destination(root, true, "con"), root / "_con");
  EXPECT_EQ(destination(root, true, ".."), root / "__");
  // A device named like the partial folder would otherwise have its files
  // placed among the receive folder's partial files.
  EXPECT_EQ(destination(root, true, ".korvexa-partial"), root / "_.korvexa-partial");
}

// Only the first segment of each item is looked up: "a/x" and "a/y" report "a" once, though
// neither file exists, and "b" and "d" are left out because nothing on disk has those names.
TEST(ReceivePlan, ExistingNamesAreFirstSegmentsOnce) {
  test::TempDir dest;
  fs::create_directory(dest / "a");
  fs::create_symlink(dest / "nowhere", dest / "c");  // dangling: still a name in use
  const std::vector items = {file("a/x"), file("a/y"), file("b"), file("c/z"), file("d")};
  const auto names = existing_names(dest.path(), items);
  // The streamed message is evaluated only when the assertion fails, so error() is not called on a
  // result that holds a value.
  ASSERT_TRUE(names) << names.error().code;
  EXPECT_EQ(*names, (std::vector<std::string>{"a", "c"}));
}

// "x.txt" and "x (1).txt" are both taken, so a renamed "x.txt" becomes "x (2).txt". A duplicate
// has the same size and a time at most 2000 ms away in either direction, and it is skipped before
// the conflict choice counts, even under overwrite.
TEST(ReceivePlan, ConflictChoicesAndDuplicates) {
  test::TempDir dest;
  write(dest / "x.txt", "old");  // 3 bytes at kTime
  write(dest / "x (1).txt", "one");
  fs::create_directory(dest / "dir");
  struct Case {
    const char* what;
    // After the conflict choice come two flags: keep the folder structure, and look for
    // duplicates. Rows that give only the choice rely on the defaults, which keep the structure
    // and do not look for duplicates: the plain "rename" row matches the disk exactly and is still
    // renamed.
    PlanRules rules;
    protocol::ManifestItem item;
    std::string dest;
    FileState state;
  };
  const Conflict rename = Conflict::rename, skip = Conflict::skip, over = Conflict::overwrite;
  // A folder that meets an existing folder keeps its name and merges, while a file that meets one
  // is numbered. With the structure dropped, "a/b/x.txt" is reduced to "x.txt" first and only then
  // checked against the disk, hence "x (2).txt".
  const Case cases[] = {
      {"new name", {rename}, file("new.txt"), "new.txt", FileState::pending},
      {"rename", {rename}, file("x.txt"), "x (2).txt", FileState::pending},
      {"skip", {skip}, file("x.txt"), "x.txt", FileState::skipped},
      {"overwrite", {over}, file("x.txt"), "x.txt", FileState::pending},
      {"duplicate, 2000 ms later",
       {rename, true, true},
       file("x.txt", 3, kTime + 2000),
       "x.txt",
       FileState::skipped},
      {"duplicate, 2000 ms earlier",
       {over, true, true},
       file("x.txt", 3, kTime - 2000),
       "x.txt",
       FileState::skipped},
      {"not a duplicate, 2001 ms",
       {rename, true, true},
       file("x.txt", 3, kTime + 2001),
       "x (2).txt",
       FileState::pending},
      {"not a duplicate, other size",
       {over, true, true},
       file("x.txt", 4),
       "x.txt",
       FileState::pending},
      {"duplicates not looked for",
       {over, true, false},
       file("x.txt"),
       "x.txt",
       FileState::pending},
      {"existing folder merged", {rename}, folder("dir"), "dir", FileState::pending},
      {"existing folder, skip", {skip}, folder("dir"), "dir", FileState::skipped},
      {"file on a folder's name", {rename}, file("dir"), "dir (1)", FileState::pending},
      {"structure dropped", {rename, false}, file("a/b/x.txt"), "x (2).txt", FileState::pending},
      {"unsafe path", {rename}, file("a//b"), "file-0", FileState::pending},
      {"partial folder name inside",
       {rename},
       file("a/.korvexa-partial/T/0.part"),
       "a/_.korvexa-partial/T/0.part",
       FileState::pending},
      {"partial folder name last",
       {rename, false},
       file("a/.korvexa-partial"),
       "_.korvexa-partial",
       FileState::pending},
  };
  for (const Case& c : cases) {
    // One item per plan keeps numbering between files of the same transfer out of these results.
    const std::vector items = {c.item};
    const auto p = plan(dest.path(), items, c.rules);
    ASSERT_EQ(p.size(), 1U);
    EXPECT_EQ(p[0].dest, c.dest) << c.what;
    EXPECT_EQ(p[0].state, c.state) << c.what;
    EXPECT_EQ(p[0].index, 0U);
    // The plan changes only the destination; the item keeps the sender's path, even where that
    // path was unsafe.
    EXPECT_EQ(p[0].item, c.item);
  }
}

// With the structure dropped, files of one transfer that share a name used
// to be planned onto one path; under "overwrite" each replaced the one
// before and only the last survived.
TEST(ReceivePlan, SameNamesWithinOneTransferAreNumbered) {
  // "x.txt" is not on disk at first, so even skip has nothing to skip. The clash lies within the
  // transfer, and all three choices must resolve it by numbering.
  for (const Conflict choice : {Conflict::overwrite, Conflict::rename, Conflict::skip}) {
    SCOPED_TRACE(std::string(conflict_word(choice)));
    test::TempDir dest;
    write(dest / "x (1).txt", "kept");  // a numbered name already on disk is not reused
    const std::vector items = {file("a/x.txt"), file("b/x.txt"), file("c/x.txt"), file("x.txt")};
    const auto p = plan(dest.path(), items, {choice, false});
    // The first file takes "x.txt". The second passes over "x (1).txt", which is on disk, and gets
    // "x (2).txt"; the third gets "x (3).txt", and the top-level "x.txt" comes last with "x
    // (4).txt".
    EXPECT_EQ(dests(p), (std::vector<std::string>{"x.txt", "x (2).txt", "x (3).txt", "x (4).txt"}));

    test::TempDir partials;
    for (const PlanEntry& e : p) {
      ASSERT_EQ(e.state, FileState::pending);
      const fs::path part = partials / (std::to_string(e.index) + ".part");
      write(part, "file " + std::to_string(e.index));
      // Carries the plan out for real. Each destination is still free at this point, so place must
      // use the planned name, and the contents read below show which source ended up where.
      ASSERT_TRUE(place(dest.path(), part, e.dest, choice, kTime));
    }
    EXPECT_EQ(read(dest / "x.txt"), "file 0");
    EXPECT_EQ(read(dest / "x (1).txt"), "kept");
    EXPECT_EQ(read(dest / "x (2).txt"), "file 1");
    EXPECT_EQ(read(dest / "x (3).txt"), "file 2");
    EXPECT_EQ(read(dest / "x (4).txt"), "file 3");
  }
}

TEST(ReceivePlace, MovesIntoNewFoldersAndSetsTime) {
  test::TempDir dest;
  const fs::path part = dest / ".korvexa-partial" / "T" / "0.part";
  write(part, "data");
  // The parents "a" and "a/b" do not exist yet, and the time lies 1.5 s before 1970, so the file
  // system under the temporary folder must be able to store such times.
  const auto placed = place(dest.path(), part, "a/b/c.txt", Conflict::rename, -1500);
  ASSERT_TRUE(placed) << placed.error().code;
  EXPECT_EQ(*placed, dest / "a/b/c.txt");
  EXPECT_EQ(read(*placed), "data");
  EXPECT_FALSE(fs::exists(part));
  struct stat st {};
  ASSERT_EQ(::stat(placed->c_str(), &st), 0);
  // -2 s plus 500,000,000 ns is -1.5 s. Division that truncates toward zero would give -1 s and a
  // negative nanosecond part, which is not a valid file time.
  EXPECT_EQ(st.st_mtim.tv_sec, -2);  // floor(-1500 / 1000)
  EXPECT_EQ(st.st_mtim.tv_nsec, 500'000'000);
}

// Covers a name that was free when planned and is taken by the time the file is finished, so place
// has to look again. Skip does not discard the received data at this stage; it lands under a
// numbered name, as with rename.
TEST(ReceivePlace, TakenNames) {
  struct Case {
    const char* what;
    Conflict conflict;
    bool folder_there;
    std::string placed;  // where the new data lands
  };
  const Case cases[] = {
      {"rename", Conflict::rename, false, "x (1).txt"},
      {"skip", Conflict::skip, false, "x (1).txt"},
      {"overwrite", Conflict::overwrite, false, "x.txt"},
      {"overwrite never replaces a folder", Conflict::overwrite, true, "x (1).txt"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    test::TempDir dest;
    // Appears after the plan chose "x.txt" as free.
    if (c.folder_there) {
      // The subfolder makes the folder non-empty, and finding it again afterwards shows that the
      // folder was neither replaced nor emptied.
      fs::create_directories(dest / "x.txt" / "inner");
    } else {
      write(dest / "x.txt", "appeared");
    }
    const fs::path part = dest / "0.part";
    write(part, "new");
    const auto placed = place(dest.path(), part, "x.txt", c.conflict, kTime);
    ASSERT_TRUE(placed) << placed.error().code;
    EXPECT_EQ(*placed, dest / c.placed);
    EXPECT_EQ(read(dest / c.placed), "new");
    // Whatever took the name first must survive, except in the plain overwrite row, where "x.txt"
    // now holds the new data and there is nothing older to look for.
    if (c.folder_there) {
      EXPECT_TRUE(fs::is_directory(dest / "x.txt" / "inner"));
    } else if (c.placed != "x.txt") {
      EXPECT_EQ(read(dest / "x.txt"), "appeared");
    }
  }
}

// Each refusal must come before any change on disk, including the creation of parent folders:
// "out/sub/f.txt" would otherwise leave a "sub" behind the link.
TEST(ReceivePlace, RefusesWhatLeadsOutOrIntoPartialFiles) {
  test::TempDir outside;
  struct Case {
    const char* what;
    std::string dest;  // below the test folder
    std::string relative;
    std::string error;
  };
  // "to-partial" never leaves the receive folder, so that row passes only if links are resolved
  // before the partial folder is looked for. The upper-case row needs a comparison that ignores
  // case, and "a/" ends in a slash, which leaves no file name.
  const Case cases[] = {
      {"symlinked parent", "recv", "out/f.txt", "path leaves the receive folder"},
      {"symlink deeper", "recv", "out/sub/f.txt", "path leaves the receive folder"},
      {"dot dot", "recv", "../f.txt", "path leaves the receive folder"},
      {"partial folder", "recv", ".korvexa-partial/T/0.part", "inside the partial folder"},
      {"partial folder, other case", "recv", ".KORVEXA-PARTIAL/f", "inside the partial folder"},
      {"link into partial folder", "recv", "to-partial/f", "inside the partial folder"},
      {"destination is a partial folder", "recv/.korvexa-partial", "T/f",
       "inside the partial folder"},
      {"no name", "recv", "a/", "no name"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    test::TempDir root;
    const fs::path recv = root / "recv";
    fs::create_directories(recv / ".korvexa-partial" / "T");
    fs::create_directory_symlink(outside.path(), recv / "out");
    fs::create_directory_symlink(recv / ".korvexa-partial", recv / "to-partial");
    // Kept beside "recv" but below the root, so one listing of the root covers both the source and
    // the destination.
    const fs::path part = root / "0.part";
    write(part, "data");
    const auto before = listing(root.path());

    const auto placed = place(root / c.dest, part, c.relative, Conflict::overwrite, kTime);
    ASSERT_FALSE(placed) << placed->string();
    EXPECT_EQ(placed.error().code, c.error);
    EXPECT_EQ(listing(root.path()), before) << "nothing created or moved";
    // Needed as well as the listing, which does not look behind the "out" link.
    EXPECT_TRUE(fs::is_empty(outside.path()));
  }
}
