// Single-file downloads with byte ranges, and the streamed ZIP64 archive,
// fetched with curl and checked with unzip, bsdtar and Python's zipfile.

#include <fcntl.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <thread>

#include <gtest/gtest.h>

#include "share/download.hpp"
#include "share/zip.hpp"
#include "support/loopback_netns.hpp"
#include "support/share_fixture.hpp"
#include "support/wait.hpp"

namespace korvexa {
namespace {

namespace fs = std::filesystem;

// Initialised before main runs the tests, which is why the call sits in a namespace-scope constant
// and not in a fixture. Its effect is what matters; the result is not read in this file.
[[maybe_unused]] const bool kInNamespace = test::enter_loopback_netns();

// Turns the variant into text so that a table row can state the outcome as a string. Both ends of
// a partial range are inclusive, so 0-99 stands for 100 bytes.
std::string describe(const share::Range& r) {
  if (std::holds_alternative<share::Whole>(r)) return "whole";
  if (std::holds_alternative<share::Invalid>(r)) return "invalid";
  const auto& p = std::get<share::Partial>(r);
  return std::to_string(p.start) + "-" + std::to_string(p.end);
}

// Two refusals are kept apart. A header the parser does not take as a single byte range, such as
// one with two ranges, a capital B or a control byte, is ignored and gives the whole file. A
// header that starts as a byte range but is malformed or cannot be met is invalid.
TEST(ShareRange, OverAThousandBytes) {
  // With 1000 bytes the last position is 999. A suffix counts from the end, so -100 starts at 1000
  // - 100 = 900, and -2000 is cut to start at 0. An end past the file, 5000, becomes 999, whereas
  // a start of 1000 is already outside and invalid. A plus sign before a number is accepted.
  const std::pair<std::optional<std::string>, std::string> cases[] = {
      {std::nullopt, "whole"},
      {"", "whole"},
      {"bytes=0-99", "0-99"},
      {"bytes=900-", "900-999"},
      {"bytes=0-", "0-999"},
      {"bytes=-100", "900-999"},
      {"bytes=-2000", "0-999"},
      {"bytes=0-5000", "0-999"},
      {"bytes=500-100", "invalid"},
      {"bytes=1000-", "invalid"},
      {"bytes=-0", "invalid"},
      {"bytes=-", "invalid"},
      {"bytes=5", "invalid"},
      {"bytes=abc-", "invalid"},
      {"bytes=1--5", "invalid"},
      {"bytes=+5-9", "5-9"},
      {"bytes=0-1,5-6", "whole"},
      {"Bytes=0-1", "whole"},
      {"bytes= 0-1", "invalid"},
      {"bytes=0-1\x7f", "whole"},
      {"bytes=99999999999999999999-", "invalid"},
  };
  for (const auto& [header, want] : cases) {
    std::optional<std::string_view> h;
    if (header) h = *header;
    EXPECT_EQ(describe(share::range(h, 1000)), want) << header.value_or("(none)");
  }
  // A file of zero bytes has no first position, so even an open range from 0 is invalid, while a
  // request without the header still gets the whole of it.
  EXPECT_EQ(describe(share::range("bytes=0-", 0)), "invalid");
  EXPECT_EQ(describe(share::range(std::nullopt, 0)), "whole");
}

// The plain name replaces each unsuitable character, not each byte, with one underscore: é is two
// bytes but gives one. The encoded name works on bytes instead, so the same é becomes %C3%A9.
TEST(ShareRange, SaveNamesAndTags) {
  struct Case {
    std::string name, ascii, encoded;
  };
  const Case cases[] = {
      {"résumé.pdf", "r_sum_.pdf", "r%C3%A9sum%C3%A9.pdf"},
      {"a \"b\"%;\\.txt", "a _b____.txt", "a%20%22b%22%25%3B%5C.txt"},
      {"tab\there", "tab_here", "tab%09here"},
      {"日本.txt", "__.txt", "%E6%97%A5%E6%9C%AC.txt"},
      {"ok-._~Z9", "ok-._~Z9", "ok-._~Z9"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(share::ascii_name(c.name), c.ascii);
    EXPECT_EQ(share::encode_name(c.name), c.encoded);
  }
  EXPECT_EQ(share::disposition("résumé.pdf"),
            "attachment; filename=\"r_sum_.pdf\"; filename*=UTF-8''r%C3%A9sum%C3%A9.pdf");
  // Both arguments are written in hexadecimal: 1536 is 0x600 and 4096 is 0x1000.
  EXPECT_EQ(share::entity_tag(1536, 4096), "\"600-1000\"");
  EXPECT_EQ(share::entity_tag(0, 0), "\"0-0\"");
}

class ShareDownload : public test::ShareFixture {
 protected:
  // The base already ends with a slash, so rest is given without a leading one.
  std::string url(const share::Share& s, const std::string& rest) { return base(s) + rest; }
};

TEST_F(ShareDownload, RangesCountsAndHeaders) {
  test::write_random_file(files / "Docs" / "résumé.pdf", 1000, 1);
  test::write_file(files / "Docs" / "empty", "");
  test::write_file(files / "Docs" / "notes", "plain");
  const std::string content = test::read_file(files / "Docs" / "résumé.pdf");
  share::SharePtr s = started({files / "Docs"});
  ASSERT_EQ(s->files.size(), 3u);
  // File numbers in the URLs are indexes into s->files. They are looked up by name so that the
  // test does not rely on the order in which the folder was read.
  std::size_t pdf = 0, empty = 0, notes = 0;
  for (std::size_t i = 0; i < s->files.size(); ++i) {
    if (s->files[i].name == "Docs/résumé.pdf") pdf = i;
    if (s->files[i].name == "Docs/empty") empty = i;
    if (s->files[i].name == "Docs/notes") notes = i;
  }
  const std::string f = "f/" + std::to_string(pdf);

  test::CurlReply whole = get(url(*s, f));
  EXPECT_EQ(whole.status, 200);
  EXPECT_EQ(whole.body, content);
  EXPECT_EQ(whole.header("content-length"), "1000");
  EXPECT_EQ(whole.header("accept-ranges"), "bytes");
  EXPECT_EQ(whole.header("content-type"), "application/pdf");
  EXPECT_EQ(whole.header("content-disposition"),
            "attachment; filename=\"r_sum_.pdf\"; filename*=UTF-8''r%C3%A9sum%C3%A9.pdf");
  EXPECT_EQ(whole.header("x-content-type-options"), "nosniff");
  EXPECT_EQ(whole.header("referrer-policy"), "no-referrer");
  EXPECT_EQ(whole.header("cache-control"), "no-store");
  EXPECT_EQ(whole.header("x-frame-options"), "DENY");
  // Kept for the requests below: partial answers must carry the same tag, and If-Range is tested
  // with it.
  const std::string tag = whole.header("etag");
  EXPECT_EQ(tag.front(), '"');
  // Counted by the writer once its last chunk was handed over.
  EXPECT_TRUE(test::wait_until([&] { return s->downloads.load() == 1; }));

  struct Case {
    std::string range;
    int status;
    std::string content_range;
    std::uint32_t counted;
  };
  // In these rows an answer is counted when it delivers the last byte of the file. bytes=0-99
  // stops early and adds nothing, 900- and -100 reach byte 999 and add one, and the two-range
  // header is answered with the whole file, which counts too.
  const Case cases[] = {
      {"bytes=0-99", 206, "bytes 0-99/1000", 0}, {"bytes=900-", 206, "bytes 900-999/1000", 1},
      {"bytes=0-", 206, "bytes 0-999/1000", 1},  {"bytes=-100", 206, "bytes 900-999/1000", 1},
      {"bytes=500-100", 416, "bytes */1000", 0}, {"bytes=0-1,5-6", 200, "", 1},
  };
  for (const Case& c : cases) {
    const std::uint32_t before = s->downloads.load();
    test::CurlReply r = get(url(*s, f), {"-H", "Range: " + c.range});
    EXPECT_EQ(r.status, c.status) << c.range;
    EXPECT_EQ(r.header("content-range"), c.content_range) << c.range;
    EXPECT_EQ(s->downloads.load() - before, c.counted) << c.range;
    if (c.status == 206) {
      // The start is cut out of the expected header: in "bytes 900-999/1000" the prefix "bytes "
      // takes 6 characters and the dash is at 9, so substr(6, 3) gives 900.
      const auto dash = c.content_range.find('-');
      const auto start = std::stoul(c.content_range.substr(6, dash - 6));
      EXPECT_EQ(r.body, content.substr(start, r.body.size())) << c.range;
      EXPECT_EQ(r.header("etag"), tag);
    }
    // The refusal has an empty body and carries neither the file's tag nor the frame header that
    // the full answer has.
    if (c.status == 416) {
      EXPECT_EQ(r.body, "");
      EXPECT_FALSE(r.has("etag"));
      EXPECT_FALSE(r.has("x-frame-options"));
    }
  }

  // if-range: the tag honours the range, anything else gives the whole file.
  test::CurlReply same = get(url(*s, f), {"-H", "Range: bytes=0-9", "-H", "If-Range: " + tag});
  EXPECT_EQ(same.status, 206);
  test::CurlReply other =
      get(url(*s, f), {"-H", "Range: bytes=0-9", "-H", "If-Range: Wed, 21 Oct 2015 07:28:00 GMT"});
  EXPECT_EQ(other.status, 200);
  EXPECT_EQ(other.body.size(), 1000u);

  // HEAD: the GET's headers, no body, no count, the guard gone at once.
  const std::uint32_t before_head = s->downloads.load();
  test::CurlReply head = get(url(*s, f), {"-I"});
  EXPECT_EQ(head.status, 200);
  EXPECT_EQ(head.header("content-length"), "1000");
  EXPECT_EQ(head.body, head.head);  // -I writes the head as its output
  EXPECT_EQ(s->downloads.load(), before_head);
  EXPECT_TRUE(test::wait_until([&] { return s->active.load() == 0; }));

  // File numbers.
  EXPECT_EQ(get(url(*s, "f/abc")).status, 400);
  EXPECT_EQ(get(url(*s, "f/-1")).status, 400);
  EXPECT_EQ(get(url(*s, "f/99999999999999999999")).status, 400);
  // Three files are shared, so 3 is the first number past the end: well formed but absent, hence
  // 404. Text that does not parse as an index, including a negative or overflowing number, gives
  // 400 above.
  EXPECT_EQ(get(url(*s, "f/3")).status, 404);
  // The number parser takes a leading plus, so this reaches the same file as the bare index. The
  // name has no extension, which gives the generic content type.
  test::CurlReply plus = get(url(*s, "f/+" + std::to_string(notes)));
  EXPECT_EQ(plus.status, 200);
  EXPECT_EQ(plus.body, "plain");
  EXPECT_EQ(plus.header("content-type"), "application/octet-stream");

  // An empty file: never counted, and every range is unsatisfiable.
  const std::uint32_t before_empty = s->downloads.load();
  test::CurlReply e0 = get(url(*s, "f/" + std::to_string(empty)));
  EXPECT_EQ(e0.status, 200);
  EXPECT_EQ(e0.header("content-length"), "0");
  EXPECT_EQ(s->downloads.load(), before_empty);
  test::CurlReply e1 = get(url(*s, "f/" + std::to_string(empty)), {"-H", "Range: bytes=0-"});
  EXPECT_EQ(e1.status, 416);
  EXPECT_EQ(e1.header("content-range"), "bytes */0");

  // Changed since the start: served as it is now; removed: 404.
  test::write_file(files / "Docs" / "notes", "longer text");
  // Length, content and tag come from the file at the time of the request and not from what the
  // share noted when it started.
  test::CurlReply changed = get(url(*s, "f/" + std::to_string(notes)));
  EXPECT_EQ(changed.body, "longer text");
  EXPECT_NE(changed.header("etag"), plus.header("etag"));
  fs::remove(files / "Docs" / "notes");
  EXPECT_EQ(get(url(*s, "f/" + std::to_string(notes))).status, 404);

  // A request that passed the token check, and each piece it sent, moved
  // the expiry on; a request that failed it did not.
  s->last_activity.store(5);
  std::string wrong = base(*s);
  char& first = wrong[wrong.find(s->token)];
  // Swapping one character for A, or for B when it already is A, makes a token that surely differs
  // but has the same length.
  first = first == 'A' ? 'B' : 'A';
  EXPECT_EQ(get(wrong + f).status, 404);
  EXPECT_EQ(s->last_activity.load(), 5);
  (void)get(url(*s, f));
  EXPECT_GT(s->last_activity.load(), 5);
  // The expiry is derived from the last activity, so moving that value is all it takes to keep a
  // share alive.
  EXPECT_EQ(s->view().expires_at, s->last_activity.load() + share::kIdleMs);
}

TEST(ShareZip, RecordsAndTimes) {
  struct T {
    std::int64_t ms;
    std::uint16_t time, date;
  };
  // DOS time counts two-second steps from 1980. 1700000000123 is 2023-11-14 22:13:20 UTC: the time
  // is 22<<11 | 13<<5 | 10 = 0xB1AA and the date is 43<<9 | 11<<5 | 14 = 0x576E. Earlier moments,
  // including negative ones, become 1980-01-01, which is 0x0021.
  const T times[] = {
      {0, 0x0000, 0x0021},
      {-5000, 0x0000, 0x0021},
      {1700000000123, 0xB1AA, 0x576E},
      {1700000001123, 0xB1AA, 0x576E},  // odd seconds round down
      {4354819200000, 0x0000, 0xFE21},  // 2108-01-01: the year stops at 2107
  };
  for (const T& t : times) {
    EXPECT_EQ(share::dos_time(t.ms), std::make_pair(t.time, t.date)) << t.ms;
  }
  // The sizes follow from ZIP's fixed parts, the 5-byte name and the ZIP64 extra field: 30 + 5 +
  // 20 = 55 for the local header and 46 + 5 + 28 = 79 for the central one. The ending is 56 + 20 +
  // 22 = 98. With 10 bytes of data the archive is 55 + 10 + 79 + 98 = 242, and the central
  // directory starts at 65.
  share::ZipEntry a{"a.txt", fs::path("/x"), 10, 0};
  const std::string local = share::header(a, 0x12345678, false, 0);
  const std::string central = share::header(a, 0x12345678, true, 0);
  EXPECT_EQ(local.size(), 55u);
  EXPECT_EQ(central.size(), 79u);
  EXPECT_EQ(share::ending(1, 79, 65).size(), 98u);
  EXPECT_EQ(share::archive_length(std::span<const share::ZipEntry>(&a, 1)), 242u);
  // An entry without a path is a folder. The external attributes lie at byte 38 of a central
  // header: the upper half 0x41ED is the Unix mode for a directory with 0755, the low 0x10 the DOS
  // directory flag.
  share::ZipEntry dir{"d/", std::nullopt, 0, 0};
  const std::string dh = share::header(dir, 0, true, 7);
  std::uint32_t attrs = 0;
  std::memcpy(&attrs, dh.data() + 38, 4);
  EXPECT_EQ(attrs, 0x41ED0010u);
}

// The copy takes the host's byte order, so the result matches ZIP's little-endian fields on a
// little-endian machine. The caller must make sure that 8 bytes exist at the position.
std::uint64_t le64(const std::string& s, std::size_t at) {
  std::uint64_t v = 0;
  std::memcpy(&v, s.data() + at, 8);
  return v;
}

class ShareArchive : public test::ShareFixture {
 protected:
  // Runs a checker on the archive; its exit status.
  int check(const std::vector<std::string>& cmd) {
    // The tool's output goes to checker.log, which the tests print on failure and also search for
    // entry names.
    return test::run_program(cmd, (scratch / "checker.log").string());
  }
};

TEST_F(ShareArchive, GoldenTenBytes) {
  test::write_file(files / "a.txt", "0123456789");
  share::SharePtr s = started({files / "a.txt"});
  test::CurlReply r = get(base(*s) + "all.zip");
  EXPECT_EQ(r.status, 200);
  EXPECT_EQ(r.header("content-length"), "242");
  EXPECT_EQ(r.header("content-type"), "application/zip");
  EXPECT_EQ(r.header("content-disposition"),
            "attachment; filename=\"a.txt.zip\"; filename*=UTF-8''a.txt.zip");
  EXPECT_EQ(r.header("cache-control"), "no-store");
  ASSERT_EQ(r.body.size(), 242u);
  // The ending begins at 242 - 98 = 144 with the ZIP64 end record, whose field at 48 holds the
  // offset of the central directory: 55 bytes of header plus 10 of data.
  EXPECT_EQ(le64(r.body, 242 - 98 + 48), 65u);  // the central directory's offset
  EXPECT_EQ(r.body.substr(30, 5), "a.txt");
  EXPECT_EQ(r.body.substr(55, 10), "0123456789");
  // Counted by the writer once its last chunk was handed over.
  EXPECT_TRUE(test::wait_until([&] { return s->downloads.load() == 1; }));
  EXPECT_TRUE(test::wait_until([&] { return s->active.load() == 0; }));
}

// Without a single file there is nothing to pack, so the archive address answers 404 even though
// the share has folders.
TEST_F(ShareArchive, FoldersOnlyHasNoArchive) {
  fs::create_directories(files / "Empty" / "Inner");
  share::SharePtr s = started({files / "Empty"});
  test::CurlReply r = get(base(*s) + "all.zip");
  EXPECT_EQ(r.status, 404);
  EXPECT_EQ(r.body, "404");
}

// The size of 4 GiB + 4096 does not fit 32 bits, so the entry and the offsets after it depend on
// the ZIP64 fields. Three independent readers check them.
TEST_F(ShareArchive, ToolsAcceptFoldersEmptyFilesAndAFileOverFourGiB) {
  test::write_file(files / "Set" / "notes.txt", "hello");
  test::write_file(files / "Set" / "empty.bin", "");
  fs::create_directories(files / "Set" / "nothing" / "here");
  test::write_random_file(files / "Set" / "deep" / "ünï.dat", 300000, 7);
  {
    // Sparse: the two passes read holes, nothing from the disk.
    int fd = ::open((files / "Set" / "big.img").c_str(), O_WRONLY | O_CREAT, 0644);
    ASSERT_GE(fd, 0);
    ASSERT_EQ(::ftruncate(fd, (4LL << 30) + 4096), 0);
    // Nonzero bytes beyond the 4 GiB mark make the CRC depend on data that a position cut to 32
    // bits would miss.
    ASSERT_EQ(::pwrite(fd, "tail", 4, (4LL << 30) + 100), 4);
    ::close(fd);
  }
  share::SharePtr s = started({files / "Set"});
  const std::string zip = (scratch / "set.zip").string();
  // The archive is mostly zeros: stored sparse, it costs no disk either.
  ASSERT_EQ(check({"sh", "-c",
                   "{ curl -sS --noproxy '*' -f '" + base(*s) + "all.zip'; echo $? > '" + zip +
                       ".rc'; } | cp --sparse=always /dev/stdin '" + zip + "'"}),
            0);
  EXPECT_EQ(test::slurp(zip + ".rc"), "0\n") << test::slurp(scratch / "checker.log");
  // The length worked out from the entries alone must equal what was streamed, since it has to be
  // announced before the data is sent.
  EXPECT_EQ(fs::file_size(zip), share::archive_length(share::zip_entries(*s)));
  EXPECT_EQ(check({"unzip", "-tq", zip}), 0) << test::slurp(scratch / "checker.log");
  EXPECT_EQ(check({"bsdtar", "-tf", zip}), 0) << test::slurp(scratch / "checker.log");
  const std::string listing = test::slurp(scratch / "checker.log");
  EXPECT_NE(listing.find("Set/nothing/here/"), std::string::npos) << listing;
  EXPECT_NE(listing.find("Set/empty.bin"), std::string::npos);
  EXPECT_NE(listing.find("Set/deep/ünï.dat"), std::string::npos);
  EXPECT_EQ(check({"python3", "-m", "zipfile", "-t", zip}), 0)
      << test::slurp(scratch / "checker.log");
  // Counted by the writer once its last chunk was handed over.
  EXPECT_TRUE(test::wait_until([&] { return s->downloads.load() == 1; }));
}

// File n has n bytes and seed n, so sizes run from 0 to 63 over three folders.
TEST_F(ShareArchive, SmallFilesOfEverySize) {
  // Pieces both shorter and longer than a string keeps in place.
  for (int n = 0; n < 64; ++n)
    test::write_random_file(
        files / "small" / ("d" + std::to_string(n % 3)) / ("f" + std::to_string(n)),
        static_cast<std::size_t>(n), static_cast<unsigned>(n));
  share::SharePtr s = started({files / "small"});
  const std::string zip = (scratch / "small.zip").string();
  test::CurlReply r = get(base(*s) + "all.zip");
  EXPECT_EQ(r.exit, 0);
  test::write_file(zip, r.body);
  EXPECT_EQ(std::to_string(fs::file_size(zip)), r.header("content-length"));
  EXPECT_EQ(check({"unzip", "-tq", zip}), 0) << test::slurp(scratch / "checker.log");
  // Counted by the writer once its last chunk was handed over.
  EXPECT_TRUE(test::wait_until([&] { return s->downloads.load() == 1; }));
}

// The share notes a size of 10 for b.txt when it starts; the file is then rewritten with 12 bytes
// or with 1. The status is already 200 by the time the mismatch shows, so the one way left to
// report it is to end the body early, which curl reports as exit code 18, a partial transfer.
TEST_F(ShareArchive, ChangedSizesBreakTheDownload) {
  for (const char* how : {"grown", "shrunk"}) {
    test::write_file(files / how / "a.txt", "first");
    test::write_file(files / how / "b.txt", "0123456789");
    share::SharePtr s = started({files / how});
    test::write_file(files / how / "b.txt", std::string(how) == "grown" ? "0123456789ab" : "0");
    test::CurlReply r = get(base(*s) + "all.zip");
    EXPECT_EQ(r.status, 200) << how;
    EXPECT_EQ(r.exit, 18) << how << ": the body must end before its announced length";
    EXPECT_LT(r.body.size(), std::stoul(r.header("content-length"))) << how;
    EXPECT_NE(r.body.find("first"), std::string::npos) << how << ": the entry before it is whole";
    EXPECT_EQ(s->downloads.load(), 0u) << how;
    EXPECT_TRUE(test::wait_until([&] { return s->active.load() == 0; }));
  }
}

TEST_F(ShareArchive, ContentChangedBetweenThePassesBreaksTheDownload) {
  // Before, a file rewritten between the CRC pass and the data pass with its
  // size unchanged went out under the first pass's CRC-32: a corrupt archive,
  // counted as a download.
  test::write_file(files / "a.txt", "original content");
  // Built by hand, without a server, so that the test itself holds the receiving end and decides
  // when the writer may go on. The size must be 16, the length of the text written above, or the
  // writer would stop for a different reason.
  auto s = std::make_shared<share::Share>();
  s->engine = engine.shared();
  s->dirs = {"folder"};
  s->files = {{"a.txt", files / "a.txt", 16, 0}};
  // Room for one chunk: the writer waits with the folder's header queued,
  // after the CRC pass of a.txt and before its data.
  auto [tx, rx] = rt::channel<share::ZipItem>(1);
  // The sender is moved into the thread and on into zip_task, so it is gone once the task ends;
  // that is what lets the receive loop below finish. The lambda is mutable because it moves its
  // capture out.
  std::thread writer([&, tx = std::move(tx)]() mutable {
    share::zip_task(share::zip_entries(*s), std::move(tx), share::Busy(s));
  });
  ASSERT_TRUE(test::wait_until([&] { return rx.size() == 1; }));
  // A queued header alone does not prove that the CRC pass has ended, so the writer gets time to
  // complete it and block on the full channel.
  std::this_thread::sleep_for(std::chrono::milliseconds(200));
  {
    int fd = ::open((files / "a.txt").c_str(), O_WRONLY);
    // Eight bytes replace eight, so the size stays 16 and only the content can give the change
    // away.
    ASSERT_EQ(::pwrite(fd, "ORIGINAL", 8, 0), 8);
    ::close(fd);
  }
  std::vector<share::ZipItem> items;
  // Draining has to come before join: the writer waits for room in the channel and would never end
  // otherwise. The lambda object lives until block_on returns, so the references captured by the
  // coroutine stay valid.
  rt::block_on([&]() -> rt::awaitable<void> {
    while (auto item = co_await rx.recv())
      items.push_back(std::move(*item));
  }());
  writer.join();
  ASSERT_FALSE(items.empty());
  EXPECT_FALSE(items.back()) << "the archive must end with an error";
  if (!items.back()) {
    EXPECT_EQ(items.back().error().code, "changed");
  }
  EXPECT_EQ(s->downloads.load(), 0u);
  // The writer has been joined and its Busy guard is gone with it, so the value can be read
  // without waiting.
  EXPECT_EQ(s->active.load(), 0u);
}

// The writer sends nothing while it computes the CRC, so a failed send cannot tell it that the
// client left. It has to notice in another way, or active would stay at 1 for the length of the
// pass.
TEST_F(ShareArchive, ClientGoneDuringTheCrcPassFreesTheWriter) {
  {
    int fd = ::open((files / "huge.img").c_str(), O_WRONLY | O_CREAT, 0644);
    ASSERT_EQ(::ftruncate(fd, 64LL << 30), 0);  // sparse; the pass would take long
    ::close(fd);
  }
  test::write_file(files / "small.txt", "x");
  share::SharePtr s = started({files / "huge.img", files / "small.txt"});
  // A bare socket lets the test close the connection at a chosen moment, after the response head
  // has arrived and the writer is running.
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(s->port);
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ASSERT_EQ(::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
  const std::string req = "GET /" + s->token + "/all.zip HTTP/1.1\r\nHost: x\r\n\r\n";
  ASSERT_EQ(::write(fd, req.data(), req.size()), static_cast<ssize_t>(req.size()));
  char buf[512];
  ASSERT_GT(::read(fd, buf, sizeof buf), 0);  // the head
  ASSERT_TRUE(test::wait_until([&] { return s->active.load() == 1; }));
  ::close(fd);
  // Five seconds is meant to be far less than reading 64 GiB takes, so reaching 0 in time shows
  // that the pass was abandoned.
  EXPECT_TRUE(test::wait_until([&] { return s->active.load() == 0; }, std::chrono::seconds(5)));
  EXPECT_EQ(s->downloads.load(), 0u);
}

}  // namespace
}  // namespace korvexa
