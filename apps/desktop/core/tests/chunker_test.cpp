// The outgoing scan on real temporary trees (order, names, links, limit,
// errors) and the chunk reader on real files (chunk sequences, digests,
// changes during a send, stopping).

#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <optional>
#include <string>
#include <vector>

#include "base/base64url.hpp"
#include "base/crypto.hpp"
#include "rt/runtime.hpp"
#include "support/temp_dir.hpp"
#include "support/wait.hpp"
#include "transfer/chunker.hpp"

using namespace korvexa;
namespace fs = std::filesystem;
using chunker::Read_;

namespace {

void write(const fs::path& p, std::string_view content) {
  // Parent folders are made on the way, so a test can name a deep path at once. The stream is a
  // temporary that closes at the end of its statement, so the content is written out before the
  // caller goes on.
  fs::create_directories(p.parent_path());
  std::ofstream(p, std::ios::binary) << content;
}

void append(const fs::path& p, std::string_view content) {
  // Extends the existing file instead of replacing it, so a reader that already has it open sees
  // the new size.
  std::ofstream(p, std::ios::binary | std::ios::app) << content;
}

void set_mtime(const fs::path& p, std::int64_t sec, long nsec) {
  // UTIME_OMIT leaves the access time alone. The assertion below returns only from this helper;
  // the calling test records the failure and runs on.
  const timespec times[2] = {{0, UTIME_OMIT}, {static_cast<time_t>(sec), nsec}};
  ASSERT_EQ(::utimensat(AT_FDCWD, p.c_str(), times, AT_SYMLINK_NOFOLLOW), 0) << p;
}

Result<chunker::Scan> scan(std::vector<fs::path> sources, std::size_t limit = 200000) {
  return chunker::scan(sources, limit);
}

std::vector<std::string> item_paths(const chunker::Scan& s) {
  std::vector<std::string> out;
  for (const auto& item : s.items)
    out.push_back(item.p);
  return out;
}

std::string error_of(const Result<chunker::Scan>& r) {
  // Success becomes a plain word, so a limit just met and one just passed can be compared in the
  // same way.
  return r ? "ok" : r.error().code;
}

// The source file as a scan would record it.
chunker::SourceFile source(const fs::path& p, std::uint32_t index = 0) {
  // The file must exist at this point. Tests that need a stale record call this first and change
  // the file afterwards.
  auto meta = platform::read_meta(p, true);
  EXPECT_TRUE(meta) << p;
  return {p, meta->size, chunker::mtime_ms(*meta), index};
}

std::vector<Read_> drain(rt::Receiver<Read_> rx) {
  // Collects until recv gives nothing more, so it returns only once the sending side has finished.
  // The receiver is a parameter of the coroutine, not a capture, so that it lives in the
  // coroutine's own frame.
  return rt::block_on([](rt::Receiver<Read_> rx) -> rt::awaitable<std::vector<Read_>> {
    std::vector<Read_> out;
    while (auto item = co_await rx.recv())
      out.push_back(std::move(*item));
    co_return out;
  }(std::move(rx)));
}

// One item in a short form: "c0/1:abcd" (file 0, chunk 1, its bytes),
// "skip", "done0", "fail:source-changed".
std::string describe(const Read_& r) {
  if (const auto* c = std::get_if<Read_::Chunk>(&r.item)) {
    const auto span = c->bytes.span();
    // The digest is checked here, so each test that describes its items also verifies the hash of
    // every chunk it was sent.
    EXPECT_EQ(c->digest, crypto::sha256(span)) << "chunk digest";
    return "c" + std::to_string(c->file) + "/" + std::to_string(c->chunk) + ":" +
           std::string(span.begin(), span.end());
  }
  if (std::holds_alternative<Read_::Skipped>(r.item)) return "skip";
  if (const auto* d = std::get_if<Read_::FileDone>(&r.item))
    return "done" + std::to_string(d->file);
  return "fail:" + std::get<Read_::Failed>(r.item).code;
}

std::vector<std::string> describe(const std::vector<Read_>& items) {
  std::vector<std::string> out;
  for (const Read_& r : items)
    out.push_back(describe(r));
  return out;
}

std::string root_of(const std::vector<Read_>& items, std::uint32_t file) {
  // A file that never reached its FileDone gives an empty string, which cannot equal a real root.
  for (const Read_& r : items)
    if (const auto* d = std::get_if<Read_::FileDone>(&r.item); d && d->file == file) return d->root;
  return "";
}

// The root digest computed independently from the file's chunk contents.
std::string expected_root(const std::vector<std::string>& chunks) {
  // The root is the hash of the raw chunk digests joined in order, not of the file's bytes. For
  // "0123", "4567", "89" that is 3 digests of 32 bytes, so 96 bytes are hashed, and the 32-byte
  // result is written in base64url.
  std::string joined;
  for (const std::string& c : chunks) {
    const auto d = crypto::sha256(c);
    joined.append(d.begin(), d.end());
  }
  return base64url::encode(crypto::sha256(joined));
}

int open_descriptors_on(const fs::path& p) {
  int n = 0;
  std::error_code ec;
  // On Linux each entry here is a link to what the descriptor has open. A descriptor may close
  // during the walk, so errors go into a code and that entry simply does not match.
  for (const auto& e : fs::directory_iterator("/proc/self/fd", ec)) {
    std::error_code link_ec;
    if (fs::read_symlink(e.path(), link_ec) == p) ++n;
  }
  return n;
}

}  // namespace

// ---- Scan ---------------------------------------------------------------------

TEST(ChunkerScan, WalksDepthFirstInByteOrderWithDirectoriesBeforeTheirEntries) {
  test::TempDir tmp;
  const fs::path album = tmp / "Album";
  write(album / "B.txt", "bbb");
  write(album / "C" / "X.JPG", "xx");
  write(album / "C" / "notes", "n");
  fs::create_directories(album / "a");
  write(album / ".hidden", "h");
  fs::create_directories(album / "sub" / "deeper" / "empty");
  write(album / "sub" / "z.tar.gz", "zz");
  // The two links and the pipe lie inside the source folder and must leave no trace in the result.
  fs::create_symlink(album / "B.txt", album / "link-to-file");
  fs::create_directory_symlink(album / "C", album / "link-to-dir");
  ::mkfifo((album / "pipe").c_str(), 0600);
  set_mtime(album / "B.txt", 1767225600, 123456789);

  const auto s = scan({album});
  ASSERT_TRUE(s) << s.error().code;

  struct Row {
    std::string p;
    std::uint64_t s;
    std::optional<std::string> t;
    bool dir;
  };
  // Byte order puts the dot before capitals and capitals before small letters, so everything in
  // "C" comes before "a". A folder gets a row only when it is empty; Album, C and sub show up just
  // as prefixes of their contents.
  const std::vector<Row> expected = {
      {"Album/.hidden", 1, std::nullopt, false},
      {"Album/B.txt", 3, "text/plain", false},
      {"Album/C/X.JPG", 2, "image/jpeg", false},
      {"Album/C/notes", 1, std::nullopt, false},
      {"Album/a", 0, std::nullopt, true},
      {"Album/sub/deeper/empty", 0, std::nullopt, true},
      {"Album/sub/z.tar.gz", 2, "application/gzip", false},
  };
  ASSERT_EQ(s->items.size(), expected.size()) << ::testing::PrintToString(item_paths(*s));
  for (std::size_t i = 0; i < expected.size(); ++i) {
    const auto& item = s->items[i];
    EXPECT_EQ(item.p, expected[i].p);
    EXPECT_EQ(item.s, expected[i].s) << item.p;
    EXPECT_EQ(item.t, expected[i].t) << item.p;
    EXPECT_EQ(item.d, expected[i].dir ? std::optional<std::uint8_t>(1) : std::nullopt) << item.p;
  }
  // 1767225600 s and 123456789 ns give 1767225600123 ms; the rest of the nanoseconds is cut off.
  EXPECT_EQ(s->items[1].m, 1767225600123);
  // The paths run parallel to the items: the same index gives the manifest entry and the place on
  // disk to read it from.
  EXPECT_EQ(s->paths,
            (std::vector<fs::path>{
                album / ".hidden", album / "B.txt", album / "C" / "X.JPG", album / "C" / "notes",
                album / "a", album / "sub" / "deeper" / "empty", album / "sub" / "z.tar.gz"}));
  // 1 + 3 + 2 + 1 + 2 bytes. The two empty folders are items but do not count as files.
  EXPECT_EQ(s->total, 9u);
  EXPECT_EQ(s->files, 5u);
}

TEST(ChunkerScan, TopLevelNamesAreMadeUniqueIgnoringCase) {
  test::TempDir tmp;
  fs::create_directories(tmp / "1" / "Photos");
  fs::create_directories(tmp / "2" / "photos");
  fs::create_directories(tmp / "3" / "PHOTOS");
  write(tmp / "1" / "a.txt", "1");
  write(tmp / "2" / "a.txt", "2");
  fs::create_directories(tmp / "4" / "sub");
  write(tmp / "4" / "sub" / "f", "f");

  const auto s = scan({tmp / "1" / "Photos", tmp / "2" / "photos", tmp / "3" / "PHOTOS",
                       tmp / "1" / "a.txt", tmp / "2" / "a.txt",
                       // No final name: the first component, "/", is stripped away.
                       tmp / "4" / "sub" / ".."});
  ASSERT_TRUE(s) << s.error().code;
  // The first source keeps its name, and later ones keep their own case and take the next free
  // number. For files the number goes before the extension. The three photo folders are empty, so
  // each is itself an item.
  EXPECT_EQ(item_paths(*s), (std::vector<std::string>{"Photos", "photos (1)", "PHOTOS (2)", "a.txt",
                                                      "a (1).txt", "Files/sub/f"}));
}

TEST(ChunkerScan, EmptyFolderIsOneItemAndAFolderWithContentIsNone) {
  test::TempDir tmp;
  fs::create_directories(tmp / "Empty");
  fs::create_directories(tmp / "Full" / "inner");
  // Just below the next second, to show that the time is cut and not rounded: 1000999 ms, not
  // 1001000.
  set_mtime(tmp / "Empty", 1000, 999999999);

  const auto s = scan({tmp / "Empty", tmp / "Full"});
  ASSERT_TRUE(s) << s.error().code;
  // "Full" is already implied by the path of "Full/inner", so it needs no item of its own.
  ASSERT_EQ(item_paths(*s), (std::vector<std::string>{"Empty", "Full/inner"}));
  EXPECT_EQ(s->items[0], (protocol::ManifestItem{"Empty", 0, 1000999, std::nullopt, 1}));
  EXPECT_EQ(s->total, 0u);
  EXPECT_EQ(s->files, 0u);
}

TEST(ChunkerScan, SymbolicLinksAreFollowedOnlyForTheSource) {
  test::TempDir tmp;
  write(tmp / "real" / "inside.txt", "i");
  write(tmp / "file.txt", "ff");
  fs::create_directory_symlink(tmp / "real", tmp / "Linked");
  fs::create_symlink(tmp / "file.txt", tmp / "linked.txt");
  fs::create_symlink(tmp / "nowhere", tmp / "dangling");

  // Names come from the links and not from their targets, while the contents and sizes are those
  // of the targets.
  const auto s = scan({tmp / "Linked", tmp / "linked.txt"});
  ASSERT_TRUE(s) << s.error().code;
  EXPECT_EQ(item_paths(*s), (std::vector<std::string>{"Linked/inside.txt", "linked.txt"}));
  // The path on disk still leads through the link.
  EXPECT_EQ(s->paths[0], tmp / "Linked" / "inside.txt");
  EXPECT_EQ(s->items[1].s, 2u);

  EXPECT_EQ(error_of(scan({tmp / "dangling"})), "source-missing");
}

TEST(ChunkerScan, NamesWithBackslashesAndInvalidUtf8) {
  test::TempDir tmp;
  write(tmp / "Dir" / "a\\b", "x");
  write(tmp / "Odd" / "caf\xE9.txt", "x");  // Latin-1 byte, not UTF-8
  write(tmp / "Odd" / "x.\xE9", "x");
  write(tmp / "back\\slash.txt", "x");
  write(tmp / "Bad\\Dir" / "f", "x");
  fs::create_directories(tmp / "Empty\\Dir");

  const auto s = scan({tmp / "Dir", tmp / "Odd"});
  ASSERT_TRUE(s) << s.error().code;
  // Below the top level a backslash becomes an underscore, and a byte that is not UTF-8 becomes
  // the replacement character, so the item paths are always valid text.
  EXPECT_EQ(item_paths(*s),
            (std::vector<std::string>{"Dir/a_b", "Odd/caf\uFFFD.txt", "Odd/x.\uFFFD"}));
  EXPECT_EQ(s->items[1].t, "text/plain");
  EXPECT_EQ(s->items[2].t, std::nullopt);  // an extension that is not UTF-8 has no type

  // The top-level name is kept as it is, so a backslash in it is refused for
  // files; an empty folder's item is not checked.
  EXPECT_EQ(error_of(scan({tmp / "back\\slash.txt"})), "bad-separator");
  EXPECT_EQ(error_of(scan({tmp / "Bad\\Dir"})), "bad-separator");
  EXPECT_EQ(error_of(scan({tmp / "Empty\\Dir"})), "ok");
}

TEST(ChunkerScan, ItemLimitCountsFilesAndEmptyFoldersOfAllSources) {
  test::TempDir tmp;
  write(tmp / "one" / "a", "");
  write(tmp / "one" / "b", "");
  fs::create_directories(tmp / "one" / "c");
  write(tmp / "two" / "d", "");
  // Links and pipes add no item and so do not count.
  fs::create_symlink(tmp / "one" / "a", tmp / "two" / "e");

  // "one" holds 3 items and "two" adds 1. The limit is inclusive: 4 items pass with a limit of 4
  // and fail with 3.
  EXPECT_EQ(error_of(scan({tmp / "one", tmp / "two"}, 4)), "ok");
  EXPECT_EQ(error_of(scan({tmp / "one", tmp / "two"}, 3)), "too-many-files");
  EXPECT_EQ(error_of(scan({tmp / "one"}, 3)), "ok");
  EXPECT_EQ(error_of(scan({tmp / "one"}, 2)), "too-many-files");
}

TEST(ChunkerScan, TwoHundredThousandItemsScanAndOneMoreFails) {
  // The real limit on real empty files. The limit counts the items of all
  // sources together, so one folder of 2000 files given 100 times makes
  // 200000 items without creating them all.
  test::TempDir tmp;
  const fs::path folder = tmp / "folder";
  fs::create_directory(folder);
  for (int i = 0; i < 2000; ++i) {
    const std::string p = folder.native() + "/" + std::to_string(i);
    // Each descriptor is closed again before the next file, so 2000 files do not use up the
    // process's limit.
    int fd = ::open(p.c_str(), O_CREAT | O_WRONLY | O_CLOEXEC, 0644);
    ASSERT_GE(fd, 0) << p;
    ::close(fd);
  }
  write(tmp / "one", "");
  std::vector<fs::path> sources(100, folder);
  // Calls the real function without a limit, so that its own default is tested and not the one of
  // the helper above.
  Result<chunker::Scan> full = chunker::scan(sources);
  ASSERT_TRUE(full) << full.error().code;
  EXPECT_EQ(full->items.size(), 200000u);
  // The first copy keeps the plain name, so the hundredth is number 99. Names sort as text, which
  // puts "999" after "1999".
  EXPECT_EQ(full->items.back().p, "folder (99)/999");
  sources.push_back(tmp / "one");
  EXPECT_EQ(error_of(chunker::scan(sources)), "too-many-files");
}

TEST(ChunkerScan, SourcesThatCannotBeReadFailTheWholeScan) {
  test::TempDir tmp;
  write(tmp / "ok.txt", "x");
  // One missing source is enough; the readable one does not give a partial result.
  EXPECT_EQ(error_of(scan({tmp / "ok.txt", tmp / "missing"})), "source-missing");
  fs::path deep = tmp / "deep";  // 65 folders and a file: too deep for a manifest path
  for (int i = 0; i < 65; ++i)
    deep /= "d";
  write(deep / "f", "x");
  EXPECT_EQ(error_of(scan({tmp / "deep"})), "too-deep");

  if (::geteuid() != 0) {  // permissions do not stop root
    write(tmp / "locked" / "inner" / "f", "x");
    fs::permissions(tmp / "locked" / "inner", fs::perms::none);
    EXPECT_EQ(error_of(scan({tmp / "locked"})), "source-missing");
    // Gives access back so that the tree can be listed and removed afterwards.
    fs::permissions(tmp / "locked" / "inner", fs::perms::owner_all);
  }
}

TEST(ChunkerScan, ModificationTimesBeforeTheEpochOrUnrepresentableAreZero) {
  test::TempDir tmp;
  write(tmp / "old.txt", "x");
  set_mtime(tmp / "old.txt", -86400, 0);
  const auto s = scan({tmp / "old.txt"});
  ASSERT_TRUE(s) << s.error().code;
  EXPECT_EQ(s->items[0].m, 0);

  using platform::FileKind;
  using platform::FileMeta;
  struct Case {
    std::int64_t sec, nsec, ms;
  };
  // A part of a millisecond is dropped: 999999 ns adds nothing, 1000000 ns adds 1. One nanosecond
  // before the epoch still gives 0, as does a nanosecond field of a full second. 9223372036854775
  // s with 807 ms is exactly the largest signed 64-bit value, and one millisecond more gives 0
  // instead of overflowing.
  const Case cases[] = {
      {0, 0, 0},
      {1, 999999, 1000},
      {1, 1000000, 1001},
      {-1, 999999999, 0},
      {5, 1000000000, 0},
      {9223372036854775, 807000000, 9223372036854775807},
      {9223372036854775, 808000000, 0},
      {9223372036854776, 0, 0},
  };
  for (const Case& c : cases)
    EXPECT_EQ(chunker::mtime_ms(FileMeta{FileKind::regular, 0, c.sec, c.nsec}), c.ms)
        << c.sec << "s " << c.nsec << "ns";
}

TEST(ChunkerScan, ChunkCounts) {
  struct Case {
    std::uint64_t size;
    std::uint32_t chunk;
    std::uint32_t count;
  };
  // A started chunk counts as a whole one, so 5 bytes in chunks of 4 make 2, and no bytes make
  // none. Twice 4294967295 plus 1 byte would need 4294967296 chunks of 2, one more than 32 bits
  // hold, so the count stays at the maximum.
  const Case cases[] = {
      {0, 4, 0},
      {1, 4, 1},
      {4, 4, 1},
      {5, 4, 2},
      {std::uint64_t{4294967295} * 2, 2, 4294967295},
      {std::uint64_t{4294967295} * 2 + 1, 2, 4294967295},  // saturated
      {18446744073709551615u, 1, 4294967295},
  };
  for (const Case& c : cases)
    EXPECT_EQ(chunker::chunk_count(c.size, c.chunk), c.count) << c.size << "/" << c.chunk;
}

// ---- Reader -------------------------------------------------------------------

TEST(ChunkerReader, ChunkSequencesAndRootDigests) {
  test::TempDir tmp;
  write(tmp / "empty", "");
  write(tmp / "ten", "0123456789");  // two and a half chunks of 4
  write(tmp / "four", "abcd");

  const auto items = drain(chunker::spawn(
      {source(tmp / "empty", 0), source(tmp / "ten", 1), source(tmp / "four", 2)}, 4, {}));
  // An empty file sends no chunk, only its end. The last chunk of "ten" holds the 2 bytes left
  // over, while "four" fits exactly and gets no empty chunk after it.
  EXPECT_EQ(describe(items), (std::vector<std::string>{"done0", "c1/0:0123", "c1/1:4567", "c1/2:89",
                                                       "done1", "c2/0:abcd", "done2"}));
  // With no chunks there are no digests to join, so the root is the hash of empty input.
  EXPECT_EQ(root_of(items, 0), base64url::encode(crypto::sha256(std::string_view())));
  EXPECT_EQ(root_of(items, 1), expected_root({"0123", "4567", "89"}));
  EXPECT_EQ(root_of(items, 1).size(), 43u);
}

TEST(ChunkerReader, HeldChunksAreReadAndHashedButNotSent) {
  test::TempDir tmp;
  write(tmp / "ten", "0123456789");
  // The last argument lists, by file index, the chunks that the other side already holds. The
  // index is the one stored in the source, here 7, and not the position in the list.
  const auto all = drain(chunker::spawn({source(tmp / "ten", 7)}, 4, {{7, {0, 1, 2}}}));
  EXPECT_EQ(describe(all), (std::vector<std::string>{"skip", "skip", "skip", "done7"}));
  // Skipped chunks still go into the root, so it is the same however much was sent.
  EXPECT_EQ(root_of(all, 7), expected_root({"0123", "4567", "89"}));

  // Entries for other files do not matter.
  const auto some = drain(chunker::spawn({source(tmp / "ten", 7)}, 4, {{7, {1}}, {8, {0, 2}}}));
  EXPECT_EQ(describe(some), (std::vector<std::string>{"c7/0:0123", "skip", "c7/2:89", "done7"}));
  EXPECT_EQ(root_of(some, 7), root_of(all, 7));
}

TEST(ChunkerReader, LongFilesAreReadAheadInOrderWithTheSameRoot) {
  // Enough chunks for the helper threads that read and hash ahead.
  test::TempDir tmp;
  std::vector<std::string> pieces;
  std::string content;
  // Ten pieces of 4 bytes and a last one of 2, each with a letter of its own, so a chunk out of
  // place would show.
  for (char c = 'a'; c <= 'k'; ++c) {
    pieces.emplace_back(c == 'k' ? 2 : 4, c);
    content += pieces.back();
  }
  write(tmp / "long", content);
  const auto items = drain(chunker::spawn({source(tmp / "long", 3)}, 4, {{3, {2, 9}}}));
  std::vector<std::string> expected;
  for (std::size_t i = 0; i < pieces.size(); ++i)
    expected.push_back(i == 2 || i == 9 ? "skip" : "c3/" + std::to_string(i) + ":" + pieces[i]);
  expected.push_back("done3");
  EXPECT_EQ(describe(items), expected);
  EXPECT_EQ(root_of(items, 3), expected_root(pieces));
}

TEST(ChunkerReader, LongFileCutShortWhileReadFailsWithoutAShortChunk) {
  test::TempDir tmp;
  // 1024 chunks of 4, far more than the channel takes at once.
  write(tmp / "cut", std::string(4096, 'x'));
  auto rx = chunker::spawn({source(tmp / "cut", 0)}, 4, {});
  ASSERT_TRUE(test::wait_until([&] { return rx.size() == 3; }));
  // Three waiting items mean that reading has begun but cannot be finished. Only 25 whole chunks
  // remain in the file after the cut.
  fs::resize_file(tmp / "cut", 100);
  const auto items = describe(drain(std::move(rx)));
  ASSERT_FALSE(items.empty());
  EXPECT_EQ(items.back(), "fail:source-changed");
  // How many chunks arrive depends on how far the reader had got, so only their order and full
  // length are checked. The failure must come last.
  for (std::size_t i = 0; i + 1 < items.size(); ++i)
    EXPECT_EQ(items[i], "c0/" + std::to_string(i) + ":xxxx");
}

TEST(ChunkerReader, ChangedOrMissingSourcesFailAndNothingFollows) {
  test::TempDir tmp;
  write(tmp / "first", "ab");
  write(tmp / "touched", "same size");
  // Recorded before the time is changed. The size stays the same, so the time alone must give the
  // change away.
  const chunker::SourceFile touched = source(tmp / "touched", 1);
  set_mtime(tmp / "touched", 1000, 0);
  write(tmp / "gone", "x");
  const chunker::SourceFile gone = source(tmp / "gone", 1);
  fs::remove(tmp / "gone");
  write(tmp / "shrunk", "abcdef");
  chunker::SourceFile shrunk = source(tmp / "shrunk", 1);
  shrunk.size = 8;  // recorded larger than the file now is
  fs::create_directories(tmp / "dir");
  chunker::SourceFile dir{tmp / "dir", 0, 0, 1};
  // The true time is filled in, so that the refusal does not come from a differing time.
  dir.mtime = chunker::mtime_ms(*platform::read_meta(tmp / "dir", true));

  struct Case {
    const char* what;
    chunker::SourceFile second;
    std::string code;
  };
  const Case cases[] = {
      {"touched after the scan", touched, "source-changed"},
      {"deleted after the scan", gone, "source-missing"},
      {"size differs", shrunk, "source-changed"},
      {"no longer a regular file", dir, "source-changed"},
  };
  for (const Case& c : cases) {
    // The file under test stands between two good ones: the first must arrive complete, and the
    // third must send nothing once the second has failed.
    const auto items = drain(
        chunker::spawn({source(tmp / "first", 0), c.second, source(tmp / "first", 2)}, 4, {}));
    EXPECT_EQ(describe(items), (std::vector<std::string>{"c0/0:ab", "done0", "fail:" + c.code}))
        << c.what;
  }
}

TEST(ChunkerReader, FileGrowingDuringTheSendFailsBeforeItsFileDone) {
  test::TempDir tmp;
  write(tmp / "log", "aaaabbbbccccdddd");
  auto rx = chunker::spawn({source(tmp / "log", 0)}, 4, {});
  // The reader has passed its first check once it fills the channel; it
  // cannot reach the check after the last chunk until we take items.
  ASSERT_TRUE(test::wait_until([&] { return rx.size() == 3; }));
  // The added bytes lie behind the 16 recorded ones, so all four chunks arrive unchanged. Only the
  // check after the last chunk sees the growth, and it puts a failure where the root would have
  // been.
  append(tmp / "log", "more");
  EXPECT_EQ(describe(drain(std::move(rx))),
            (std::vector<std::string>{"c0/0:aaaa", "c0/1:bbbb", "c0/2:cccc", "c0/3:dddd",
                                      "fail:source-changed"}));
}

TEST(ChunkerReader, DroppingTheReceiverStopsTheReaderAndClosesItsFile) {
  test::TempDir tmp;
  write(tmp / "big", std::string(4096, 'x'));
  auto rx = chunker::spawn({source(tmp / "big", 0)}, 4, {});
  ASSERT_TRUE(test::wait_until([&] { return rx.size() == 3; }));
  // The full channel holds the reader back in the middle of the file, so its descriptor is still
  // open.
  EXPECT_EQ(open_descriptors_on(tmp / "big"), 1);
  // Replacing the receiver destroys the old one while the reader has chunks left to send. The file
  // is closed by the reader in its own time, so the test waits for it.
  rx = {};
  EXPECT_TRUE(test::wait_until([&] { return open_descriptors_on(tmp / "big") == 0; }));
}

TEST(ChunkerReadOne, ReadsOneChunkAfterCheckingTheFile) {
  test::TempDir tmp;
  write(tmp / "ten", "0123456789");
  write(tmp / "empty", "");
  const chunker::SourceFile ten = source(tmp / "ten");

  // Chunk 2 starts at byte 8 of 10 and so holds only 2 bytes.
  const auto last = chunker::read_one(ten, 4, 2);
  ASSERT_TRUE(last) << last.error().code;
  EXPECT_EQ(std::string(last->bytes.span().begin(), last->bytes.span().end()), "89");
  EXPECT_EQ(last->digest, crypto::sha256(std::string_view("89")));
  const auto first = chunker::read_one(ten, 4, 0);
  ASSERT_TRUE(first);
  EXPECT_EQ(std::string(first->bytes.span().begin(), first->bytes.span().end()), "0123");

  // Ten bytes make chunks 0 to 2, and an empty file has not even a chunk 0. Asking beyond the end
  // has its own code, apart from those for a changed or missing file.
  EXPECT_EQ(chunker::read_one(ten, 4, 3).error().code, "protocol");
  EXPECT_EQ(chunker::read_one(source(tmp / "empty"), 4, 0).error().code, "protocol");
  EXPECT_EQ(chunker::read_one(chunker::SourceFile{tmp / "missing", 10, 0, 0}, 4, 0).error().code,
            "source-missing");
  chunker::SourceFile stale = ten;
  // A difference of one millisecond is enough to refuse the file.
  stale.mtime += 1;
  EXPECT_EQ(chunker::read_one(stale, 4, 0).error().code, "source-changed");
}

// A source replaced by a named pipe used to block the open for good, hanging
// the blocking task; it is now refused as no longer a regular file.
TEST(ChunkerReadOne, SourceReplacedByAPipeIsChangedNotAHang) {
  test::TempDir tmp;
  ASSERT_EQ(::mkfifo((tmp / "pipe").c_str(), 0600), 0);
  // Nothing opens the pipe for writing, so a plain blocking open would wait for a writer. The
  // recorded size of 5 makes chunk 0 a valid request, so the refusal is about the kind of file and
  // not the chunk number.
  EXPECT_EQ(chunker::read_one(chunker::SourceFile{tmp / "pipe", 5, 0, 0}, 4, 0).error().code,
            "source-changed");
  // The streaming reader must refuse it too, with the failure as its only item.
  EXPECT_EQ(describe(drain(chunker::spawn({chunker::SourceFile{tmp / "pipe", 5, 0, 0}}, 4, {}))),
            (std::vector<std::string>{"fail:source-changed"}));
}
