// Browser uploads through the share: the replies, the space and time rules,
// free names, the record of each upload, and what is left on disk.

#include <chrono>
#include <thread>

#include <gtest/gtest.h>

#include "base/log.hpp"
#include "engine/inner.hpp"
#include "net/http_server.hpp"
#include "share/upload.hpp"
#include "support/loopback_netns.hpp"
#include "support/share_fixture.hpp"
#include "support/wait.hpp"

namespace korvexa {
namespace {

namespace fs = std::filesystem;

// The unnamed namespace gives this internal linkage, so the variable of the same name in
// share_test.cpp does not clash with it.
[[maybe_unused]] const bool kInNamespace = test::enter_loopback_netns();

// Each test begins with an upload share that has nothing staged. put() sends a real request
// through curl to whichever share `s` points at, so a test can redirect it by changing `s`.
class ShareUpload : public test::ShareFixture {
 protected:
  void SetUp() override {
    // Comes first, because started() relies on the state that the base fixture prepares.
    test::ShareFixture::SetUp();
    share::set_free_space_probe({});
    s = started({}, true);
  }
  void TearDown() override {
    // A test may install a probe that captures its own locals by reference, as FreeSpaceMargin
    // does. Those locals are gone by now, so the probe must be dropped before anything can call it
    // again.
    share::set_free_space_probe({});
    test::ShareFixture::TearDown();
  }
  // PUT of `body` to "up/<name>" (name as written in the URL).
  test::CurlReply put(const std::string& name, const std::string& body,
                      std::vector<std::string> extra = {}) {
    // The body goes through a file and "@", so curl sends its bytes unchanged, even for a body
    // that is empty or begins with "@". All calls reuse this one file, so put() must not run on
    // two threads at once.
    test::write_file(scratch / "upload.bin", body);
    // Without --path-as-is curl would resolve ".." itself, and the server would never see that
    // name.
    std::vector<std::string> args = {"--path-as-is", "-X", "PUT", "--data-binary",
                                     "@" + (scratch / "upload.bin").string()};
    // A Content-Length header passed in `extra` takes the place of the one curl would work out
    // from the body.
    args.insert(args.end(), extra.begin(), extra.end());
    return get(base(*s) + "up/" + name, args);
  }
  fs::path received() const { return engine.receive_dir(); }
  std::vector<TransferView> history() {
    return engine->db.with([](Db& d) { return d.history("", "all", "all"); }).value();
  }
  bool no_partial_folder() const { return !fs::exists(received() / ".korvexa-partial"); }

  share::SharePtr s;
};

TEST_F(ShareUpload, Replies) {
  struct Case {
    std::string name;
    std::vector<std::string> extra;
    int status;
    std::string word;
  };
  // The escapes stand for a slash, a backslash, dots and a NUL, so names must be judged after
  // decoding. "+5" passes because "hello" is 5 bytes, while -1 and 2^64 do not fit an unsigned
  // 64-bit length. In the last row the empty "Content-Length:" makes curl leave the header out,
  // and a chunked body without a length is refused.
  const Case cases[] = {
      {"a%2Fb", {}, 400, "name"},
      {"%2E%2E", {}, 400, "name"},
      {"..", {}, 400, "name"},
      {"a%5Cb", {}, 400, "name"},
      {"%2F", {}, 400, "name"},
      {"%00x", {}, 400, "name"},
      {"plus.txt", {"-H", "Content-Length: +5"}, 201, "ok"},
      {"neg.txt", {"-H", "Content-Length: -1"}, 411, "length"},
      {"big.txt", {"-H", "Content-Length: 18446744073709551616"}, 411, "length"},
      {"none.txt", {"-H", "Content-Length:", "-H", "Transfer-Encoding: chunked"}, 411, "length"},
  };
  for (const Case& c : cases) {
    test::CurlReply r = put(c.name, "hello", c.extra);
    EXPECT_EQ(r.status, c.status) << c.name;
    EXPECT_EQ(r.body, c.word) << c.name;
    EXPECT_FALSE(r.has("x-frame-options")) << c.name;
  }
  EXPECT_EQ(test::read_file(received() / "plus.txt"), "hello");
  // Of the ten requests only plus.txt was stored, so refused uploads are not counted.
  EXPECT_EQ(s->uploads.load(), 1u);

  std::string wrong = s->token;
  wrong[0] = wrong[0] == 'A' ? 'B' : 'A';
  test::CurlReply bad = get("http://127.0.0.1:" + std::to_string(s->port) + "/" + wrong + "/up/x",
                            {"-X", "PUT", "--data-binary", "x"});
  EXPECT_EQ(bad.status, 404);
  EXPECT_EQ(bad.body, "404");

  // A share without uploads, and a stopped one.
  test::write_file(files / "one.txt", "1");
  share::SharePtr plain = started({files / "one.txt"}, false);
  // put() follows `s`, so the swap points it at the share without uploads, while `plain` now holds
  // the replaced one, whose token is needed next.
  std::swap(s, plain);
  EXPECT_EQ(put("x.txt", "x").body, "404");
  // The replaced share's token on the running share's port.
  test::CurlReply replaced =
      get("http://127.0.0.1:" + std::to_string(s->port) + "/" + plain->token + "/up/x.txt",
          {"-X", "PUT", "--data-binary", "x"});
  EXPECT_EQ(replaced.body, "404");
  std::swap(s, plain);
  // Neither refused upload may leave a file under its final name.
  EXPECT_FALSE(fs::exists(received() / "x.txt"));
  EXPECT_TRUE(no_partial_folder());
}

TEST_F(ShareUpload, LengthAndTimeRules) {
  // 18446744073709551615 is 2^64 - 1, the largest value that fits; one more must give nothing and
  // not wrap round to 0. A single leading plus is allowed, but spaces, a second sign and stray
  // bytes are not. The nullopt input stands for a missing header.
  const std::pair<std::optional<std::string>, std::optional<std::uint64_t>> lengths[] = {
      {"5", 5},
      {"+5", 5},
      {"0", 0},
      {"18446744073709551615", 18446744073709551615ull},
      {"18446744073709551616", std::nullopt},
      {"-1", std::nullopt},
      {" 5", std::nullopt},
      {"5 ", std::nullopt},
      {"+", std::nullopt},
      {"++5", std::nullopt},
      {"", std::nullopt},
      {"5\x80", std::nullopt},
      {std::nullopt, std::nullopt},
  };
  for (const auto& [text, want] : lengths) {
    std::optional<std::string_view> v;
    if (text) v = *text;
    EXPECT_EQ(share::content_length(v), want) << text.value_or("(none)");
  }
  const std::int64_t now = 1'700'000'000'000;
  // The limit is one day (86400000 ms) ahead of `now`, inclusive: one millisecond more falls back
  // to `now`. So does a value that is negative, malformed, missing or too large for 64 bits,
  // whereas "-0" still reads as 0.
  const std::pair<std::optional<std::string>, std::int64_t> times[] = {
      {std::to_string(now + 86400000), now + 86400000},
      {std::to_string(now + 86400001), now},
      {"0", 0},
      {"-0", 0},
      {"+5", 5},
      {"-5", now},
      {"abc", now},
      {"12a", now},
      {"", now},
      {std::nullopt, now},
      {"99999999999999999999", now},
  };
  for (const auto& [text, want] : times) {
    std::optional<std::string_view> v;
    if (text) v = *text;
    EXPECT_EQ(share::modified_time(v, now), want) << text.value_or("(none)");
  }

  // The announced time becomes the file's.
  ASSERT_EQ(put("dated.txt", "d", {"-H", "x-modified: 1600000000000"}).status, 201);
  // The header is in milliseconds, so 1600000000000 becomes 1600000000 s. The expected value goes
  // through file_clock because its epoch need not be the Unix one, and both sides are cut to whole
  // seconds.
  EXPECT_EQ(std::chrono::duration_cast<std::chrono::seconds>(
                fs::last_write_time(received() / "dated.txt").time_since_epoch())
                .count(),
            std::chrono::duration_cast<std::chrono::seconds>(
                std::chrono::file_clock::from_sys(
                    std::chrono::sys_seconds(std::chrono::seconds(1600000000)))
                    .time_since_epoch())
                .count());
}

TEST_F(ShareUpload, FreeSpaceMargin) {
  const std::uint64_t length = 10;
  // One byte short of the upload's 10 bytes plus the spare that must remain free.
  std::uint64_t free = length + share::kUploadSpare - 1;
  // Captures `free` by reference, so changing the variable below changes the probe's next answer
  // without installing it again.
  share::set_free_space_probe([&](const fs::path&) { return std::optional<std::uint64_t>(free); });
  test::CurlReply full = put("full.txt", "0123456789");
  EXPECT_EQ(full.status, 507);
  EXPECT_EQ(full.body, "no-space");
  EXPECT_TRUE(no_partial_folder());
  // Now exactly length + kUploadSpare, which must be enough: the limit itself is allowed.
  free += 1;
  EXPECT_EQ(put("fits.txt", "0123456789").status, 201);
}

TEST_F(ShareUpload, RecordedUnderTheFreeNameEverywhere) {
  test::write_file(received() / "report.pdf", "old");
  // Taken before the upload, so that the event it raises can be read from here afterwards.
  auto events = engine.engine().events();
  // One upload must raise the revision by exactly one, although it writes several records.
  const std::uint64_t rev = engine->history_rev.load();
  test::CurlReply r = put("report.pdf", "new content");
  ASSERT_EQ(r.status, 201);
  EXPECT_EQ(test::read_file(received() / "report.pdf"), "old");
  EXPECT_EQ(test::read_file(received() / "report (1).pdf"), "new content");
  EXPECT_EQ(s->uploads.load(), 1u);
  EXPECT_EQ(engine->history_rev.load(), rev + 1);
  EXPECT_TRUE(no_partial_folder());

  std::vector<TransferView> h = history();
  ASSERT_EQ(h.size(), 1u);
  const TransferView& v = h[0];
  EXPECT_EQ(v.name, "report (1).pdf");
  EXPECT_EQ(v.direction, "receive");
  EXPECT_EQ(v.peer_id, "browser");
  EXPECT_EQ(v.peer_name, "Browser di jaringan ini");  // the settings start in Indonesian
  EXPECT_EQ(v.mime, "application/pdf");
  EXPECT_EQ(v.status, transfer::Status::Completed);
  // "new content" is 11 bytes long.
  EXPECT_EQ(v.total_size, 11u);
  EXPECT_EQ(v.path, engine.receive_dir().string());
  // The finished transfer must be found in the engine's memory too, not just in the database rows.
  auto in_map = engine->transfer(v.id);
  ASSERT_NE(in_map, nullptr);
  EXPECT_EQ(in_map->status(), transfer::Status::Completed);
  auto received_rows = engine->db.with([](Db& d) { return d.received(); }).value();
  ASSERT_EQ(received_rows.size(), 1u);
  EXPECT_EQ(received_rows[0].name, "report (1).pdf");

  // Reads a single event without skipping others, so the notification has to be the first one the
  // upload raises.
  auto e = events.try_recv();
  ASSERT_TRUE(e.has_value());
  const auto* n = std::get_if<Event::Notify>(&e->value);
  ASSERT_NE(n, nullptr);
  EXPECT_EQ(n->kind, "received");
  EXPECT_EQ(n->subject, "report (1).pdf");
  EXPECT_EQ(n->detail, "Browser di jaringan ini");

  ASSERT_TRUE(engine.engine().update_settings(json::Value{{"language", "en"}}));
  // Both "report.pdf" and "report (1).pdf" are taken by now, so the next free number is 2. The
  // peer name follows the language in force at the time of the upload.
  ASSERT_EQ(put("report.pdf", "third").status, 201);
  EXPECT_EQ(test::read_file(received() / "report (2).pdf"), "third");
  EXPECT_EQ(history().front().peer_name, "Browser on this network");
}

TEST_F(ShareUpload, NotificationShowsTheCleanedName) {
  // Before, the "received" notification carried the name exactly as the
  // browser chose it, marks that turn text around included.
  auto events = engine.engine().events();
  // %E2%80%AE is the UTF-8 form of U+202E, the right-to-left override. It makes the rest of the
  // name display reversed, so an .exe can look like a .txt.
  ASSERT_EQ(put("a%E2%80%AEtxt.exe", "x").status, 201);
  EXPECT_TRUE(fs::exists(received() / "a\u202Etxt.exe")) << "the stored name stays";
  std::optional<Event::Notify> seen;
  // Drains all waiting events and keeps the last notification, so other events may come before it.
  while (auto e = events.try_recv())
    if (auto* n = std::get_if<Event::Notify>(&e->value)) seen = *n;
  ASSERT_TRUE(seen);
  EXPECT_EQ(seen->subject, "atxt.exe");
  EXPECT_EQ(history().front().name, "a\u202Etxt.exe");
}

TEST_F(ShareUpload, TwoUploadsOfOneNameAtOnce) {
  // 3 MiB each, so that the two transfers are likely to overlap. The contents differ, so mixed
  // data would show.
  const std::string a(3 << 20, 'a'), b(3 << 20, 'b');
  test::write_file(scratch / "a.bin", a);
  test::write_file(scratch / "b.bin", b);
  fs::create_directories(scratch / "ca");  // each curl's own files
  fs::create_directories(scratch / "cb");
  // Each thread writes only its own variable, and both are read after the joins, so they need no
  // lock.
  int sa = 0, sb = 0;
  // Calls curl directly, because put() would have both threads overwrite the same upload.bin.
  std::thread ta([&] {
    sa = test::curl(scratch / "ca", {"-X", "PUT", "--data-binary",
                                     "@" + (scratch / "a.bin").string(), base(*s) + "up/same.bin"})
             .status;
  });
  std::thread tb([&] {
    sb = test::curl(scratch / "cb", {"-X", "PUT", "--data-binary",
                                     "@" + (scratch / "b.bin").string(), base(*s) + "up/same.bin"})
             .status;
  });
  ta.join();
  tb.join();
  EXPECT_EQ(sa, 201);
  EXPECT_EQ(sb, 201);
  const std::string first = test::read_file(received() / "same.bin");
  const std::string second = test::read_file(received() / "same (1).bin");
  // Either upload may win the plain name, but each file must hold one body whole.
  EXPECT_TRUE((first == a && second == b) || (first == b && second == a));
  EXPECT_EQ(history().size(), 2u);
  EXPECT_TRUE(no_partial_folder());
}

TEST_F(ShareUpload, ZeroLength) {
  ASSERT_EQ(put("empty.txt", "").status, 201);
  EXPECT_TRUE(fs::exists(received() / "empty.txt"));
  EXPECT_EQ(fs::file_size(received() / "empty.txt"), 0u);
  ASSERT_EQ(history().size(), 1u);
  // Zero bytes over almost no time must give a plain 0.0 and not the result of a division by zero.
  EXPECT_EQ(history()[0].avg_speed, 0.0);
  EXPECT_EQ(history()[0].status, transfer::Status::Completed);
}

// A body that gives these pieces, then ends (or fails).
class FakeBody final : public net::http::RequestBody {
 public:
  explicit FakeBody(std::vector<std::string> pieces) : pieces_(std::move(pieces)) {}
  // The size limit is ignored: each call hands out one whole piece. An empty optional marks the
  // end, and further calls keep returning it.
  boost::asio::awaitable<Result<std::optional<std::string>>> next(std::size_t) override {
    if (i_ == pieces_.size()) co_return std::optional<std::string>();
    co_return std::optional<std::string>(pieces_[i_++]);
  }

 private:
  std::vector<std::string> pieces_;
  std::size_t i_ = 0;
};

TEST_F(ShareUpload, TooLongAndCutShort) {
  struct Case {
    std::vector<std::string> pieces;
    std::string line;
  };
  // The announced length is 4. "abc" and "de" make 5, passing it with the second piece; "ab" ends
  // after 2.
  const Case cases[] = {{{"abc", "de"}, "share upload: too long"},
                        {{"ab"}, "share upload: cut short"}};
  for (const Case& c : cases) {
    // A new capture for each case, so a line logged by the first cannot satisfy the second.
    log::Capture capture("korvexa_core::share");
    FakeBody body(c.pieces);
    net::http::Request req;
    req.method = "PUT";
    // The handler is called without a server or router, so the path parameters have to be filled
    // in by hand.
    req.params = {{"t", s->token}, {"name", "odd.txt"}};
    req.fields = {{"content-length", "4"}};
    // Stored as a plain pointer; `body` lives until the end of the loop pass, and block_on returns
    // before that.
    req.body = &body;
    net::http::Response r = rt::block_on(share::upload(s, req));
    EXPECT_EQ(r.status, 500u) << c.line;
    EXPECT_EQ(std::get<std::string>(r.body), "disk");
    EXPECT_TRUE(capture.contains(c.line, spdlog::level::warn)) << c.line;
    EXPECT_FALSE(fs::exists(received() / "odd.txt"));
    EXPECT_TRUE(no_partial_folder());
    // The count of running requests must drop back to 0 on failure too, otherwise the share would
    // look busy and never stop for idleness.
    EXPECT_EQ(s->active.load(), 0u);
  }
  EXPECT_TRUE(history().empty());
  EXPECT_EQ(s->uploads.load(), 0u);
  EXPECT_TRUE(engine->share_uploads.lock()->empty());
}

TEST_F(ShareUpload, AFailingRecordLeavesNoRow) {
  // Before, the three writes that record an upload committed one by one: a
  // failure of the last left a completed history row while the browser was
  // told the upload failed.
  test::exec_sql(engine.root() / "data" / "korvexa.db",
                 "CREATE TRIGGER no_done BEFORE UPDATE OF status ON transfer_files "
                 "BEGIN SELECT RAISE(ABORT, 'refused'); END;");
  // The trigger aborts any update of a file's status, so the recording fails part-way, after the
  // upload's data has arrived.
  test::CurlReply r = put("kept.txt", "data");
  EXPECT_EQ(r.status, 500);
  EXPECT_EQ(r.body, "disk");
  EXPECT_EQ(test::read_file(received() / "kept.txt"), "data");  // placed before the record
  EXPECT_TRUE(history().empty());
  // An empty history alone could hide a row left in an unfinished state, so those are checked as
  // well.
  auto rows = engine->db.with([](Db& d) { return d.unfinished(); }).value();
  EXPECT_TRUE(rows.empty());
  EXPECT_EQ(s->uploads.load(), 0u);
}

}  // namespace
}  // namespace korvexa
