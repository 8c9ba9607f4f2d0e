// The bridge and the staging and sending commands on a real engine with a
// recording desktop whose pickers the test answers.

#include <gtest/gtest.h>

#include <algorithm>
#include <future>
#include <set>
#include <thread>

#include "base/clock.hpp"
#include "base/log.hpp"
#include "commands.hpp"
#include "db/db.hpp"
#include "engine/inner.hpp"
#include "fake_app.hpp"
#include "rt/runtime.hpp"
#include "support/engine_fixture.hpp"
#include "support/temp_dir.hpp"
#include "support/wait.hpp"

namespace korvexa::shell {
namespace {

namespace fs = std::filesystem;
using korvexa::test::BareEngine;
using korvexa::test::write_file;
using test::FakeApp;

// ---- the bridge's frame

TEST(ShellBridge, EveryCommandNameOnceAndTheRestUnknown) {
  // The set drops repeats, so the same size for the list and the set means that no name occurs
  // twice. A new command changes both numbers.
  std::set<std::string_view> unique(commands::names().begin(), commands::names().end());
  EXPECT_EQ(commands::names().size(), 43u);
  EXPECT_EQ(unique.size(), 43u);

  BareEngine e;
  FakeApp app;
  // Names must match exactly: another case, a space on either side, a prefix such as "sta" and the
  // empty name all miss "state".
  auto call = [&](std::string cmd) {
    return rt::block_on(commands::call(std::move(cmd), json::Value::object(), e.engine(), app));
  };
  for (const char* name : {"State", " state", "state ", "sta", "", "call"})
    EXPECT_EQ(call(name), std::unexpected(std::string("unknown"))) << name;
  EXPECT_TRUE(call("state").value().is_object());
}

TEST(ShellBridge, ReplyRule) {
  // The limit counts bytes, not characters. Each é takes two bytes, so multi39 is 19 * 2 + 1 = 39
  // bytes and passes, while multi40 is only 20 characters but 40 bytes and turns into "error".
  const std::string b39(39, 'x'), b40(40, 'x');
  std::string multi39, multi40;
  for (int i = 0; i < 19; ++i)
    multi39 += "\xC3\xA9";  // 38 bytes
  multi39 += "a";
  for (int i = 0; i < 20; ++i)
    multi40 += "\xC3\xA9";
  // A space anywhere, even at the end, also turns the text into "error". Tabs and newlines do not,
  // and an empty text stays empty.
  const std::pair<std::string, std::string> cases[] = {
      {b39, b39},
      {b40, "error"},
      {multi39, multi39},
      {multi40, "error"},
      {"", ""},
      {"no-space", "no-space"},
      {"tab\tand\nnewline", "tab\tand\nnewline"},
      {"Permission denied", "error"},
      {"x ", "error"},
  };
  for (const auto& [error, reply] : cases)
    EXPECT_EQ(commands::reply_text(error), reply) << error;
}

TEST(ShellBridge, AFailureIsLoggedInFullAfterTheCommandName) {
  BareEngine e;
  FakeApp app;
  write_file(e.root() / "f.txt", "f");
  e.engine().unstage(std::nullopt);
  // The capture has to exist before the call, or the line would be logged unseen.
  log::Capture info("korvexa::commands", spdlog::level::info);
  auto r =
      rt::block_on(commands::call("sendStaged", json::Value{{"devices", {"x"}}}, e.engine(), app));
  EXPECT_EQ(r, std::unexpected(std::string("nothing-staged")));
  EXPECT_TRUE(info.contains("sendStaged: nothing-staged", spdlog::level::info));
  r = rt::block_on(commands::call("bogus", json::Value::object(), e.engine(), app));
  // An unknown command is logged too, under the name the caller sent.
  EXPECT_TRUE(info.contains("bogus: unknown", spdlog::level::info));
}

TEST(ShellBridge, Getters) {
  using namespace commands;
  const json::Value object = json::Value::parse(R"({
    "id": "abc", "name": 5, "text": null, "on": true, "yes": "true", "files": 1,
    "devices": ["a", 1, "b", null, ["c"], "d"], "paths": "not-a-list",
    "conflict": "rename", "patch": {"x": [1]}
  })");
  // A number, a null and an absent key all read as the empty string; nothing is converted.
  EXPECT_EQ(arg_str(object, "id"), "abc");
  EXPECT_EQ(arg_str(object, "name"), "");
  EXPECT_EQ(arg_str(object, "text"), "");
  EXPECT_EQ(arg_str(object, "absent"), "");
  // Only a JSON true sets a flag. The string "true" and the number 1 do not.
  EXPECT_TRUE(arg_flag(object, "on"));
  EXPECT_FALSE(arg_flag(object, "yes"));
  EXPECT_FALSE(arg_flag(object, "files"));
  // Elements that are not strings are skipped and the others keep their order. The nested ["c"] is
  // not flattened, so six elements give three.
  EXPECT_EQ(arg_strings(object, "devices"), (std::vector<std::string>{"a", "b", "d"}));
  // A lone string is not taken as a list of one path.
  EXPECT_TRUE(arg_paths(object, "paths").empty());
  EXPECT_EQ(arg_opt_str(object, "conflict"), "rename");
  EXPECT_EQ(arg_opt_str(object, "id"), "abc");
  // Unlike arg_str, the optional form tells a value of the wrong type from an empty string.
  EXPECT_EQ(arg_opt_str(object, "name"), std::nullopt);
  EXPECT_EQ(arg_object(object, "patch"), json::Value::parse(R"({"x":[1]})"));
  EXPECT_TRUE(arg_object(object, "absent").is_null());

  // Arguments that are no object at all behave like an object without the key. The array ["id",
  // "abc"] is not read as a pair either.
  for (const char* text : {R"(["id", "abc"])", "42", "null", R"("id")"}) {
    const json::Value args = json::Value::parse(text);
    EXPECT_EQ(arg_str(args, "id"), "") << text;
    EXPECT_FALSE(arg_flag(args, "on")) << text;
    EXPECT_TRUE(arg_strings(args, "devices").empty()) << text;
    EXPECT_EQ(arg_time(args, "at"), std::nullopt) << text;
    EXPECT_TRUE(arg_object(args, "patch").is_null()) << text;
  }
}

TEST(ShellBridge, TimeArgument) {
  // Only integers that fit 64 signed bits count. 9223372036854775807 is the last one accepted, and
  // one more gives no time instead of wrapping round to a negative one. 5.0 and 1e3 are whole
  // numbers but written as floating point, so they are refused.
  const std::pair<const char*, std::optional<std::int64_t>> cases[] = {
      {R"({"at": 1700000000000})", 1700000000000},
      {R"({"at": -5})", -5},
      {R"({"at": 0})", 0},
      {R"({"at": 9223372036854775807})", INT64_MAX},
      {R"({"at": -9223372036854775808})", INT64_MIN},
      {R"({"at": 9223372036854775808})", std::nullopt},
      {R"({"at": 18446744073709551616})", std::nullopt},
      {R"({"at": 5.0})", std::nullopt},
      {R"({"at": 1.5})", std::nullopt},
      {R"({"at": 1e3})", std::nullopt},
      {R"({"at": "123"})", std::nullopt},
      {R"({"at": null})", std::nullopt},
      {R"({})", std::nullopt},
  };
  for (const auto& [text, at] : cases)
    EXPECT_EQ(commands::arg_time(json::Value::parse(text), "at"), at) << text;
}

// ---- the staging and sending commands

class ShellStaging : public ::testing::Test {
 protected:
  ShellStaging() {
    // Sending needs the receiver in the sender's trusted list, so Alpha is told about both. Beta
    // and Gamma are not told about Alpha.
    EXPECT_TRUE(a->add_trusted(b->my_info(), "sas"));
    EXPECT_TRUE(a->add_trusted(c->my_info(), "sas"));
  }

  // Blocks the calling thread until the reply is there, so a test that needs two calls at once
  // runs this through std::async.
  commands::Reply call(std::string cmd, json::Value args = json::Value::object()) {
    return rt::block_on(commands::call(std::move(cmd), std::move(args), a.engine(), app));
  }
  // A failed ASSERT here ends only this helper and not the test that called it. The test is still
  // marked as failed.
  void stage(std::vector<fs::path> paths) {
    json::Value list = json::Value::array();
    for (const fs::path& p : paths)
      list.push_back(p.native());
    ASSERT_EQ(call("stage", json::Value{{"paths", list}}), json::Value(nullptr));
  }
  std::vector<std::string> staged_names() {
    std::vector<std::string> out;
    // The lambda returns by value, so the loop walks a copy and not the shared list.
    for (const StagedItem& item : a->staged.with([](auto& l) { return l; }))
      out.push_back(item.name);
    return out;
  }
  std::vector<TransferView> sends() {
    std::vector<TransferView> out;
    for (auto& [id, t] : *a->transfers.lock())
      out.push_back(t->view());
    // The tests pick transfers by position, as in all[before], so the order must be that of
    // creation and not that of the container.
    std::sort(out.begin(), out.end(), [](const TransferView& x, const TransferView& y) {
      return x.created_at < y.created_at;
    });
    return out;
  }
  // Counts what the database holds, while sends() looks at the transfers in memory. A failed send
  // must leave neither behind, so the tests check both.
  std::size_t stored() {
    return a->db.with([](Db& d) { return d.unfinished(); })->size();
  }
  json::Value to(std::vector<std::string> devices, std::optional<std::int64_t> at = std::nullopt) {
    json::Value args{{"devices", devices}};
    // Without a time the key is left out altogether, not sent as null.
    if (at) args["at"] = *at;
    return args;
  }

  BareEngine a{"Alpha"}, b{"Beta"}, c{"Gamma"};
  FakeApp app;
};

TEST_F(ShellStaging, KindNameAndMime) {
  write_file(a.root() / "Photos" / "x.jpg", "x");
  write_file(a.root() / "Photos" / "y" / "z.png", "z");
  write_file(a.root() / "one.PNG", "p");
  write_file(a.root() / "two.txt", "t");
  // A null mime means that the case does not check it; the empty string is an expected value, the
  // one for a folder.
  struct Case {
    std::vector<fs::path> paths;
    const char* kind;
    const char* name;
    const char* mime;
  };
  // A folder and a single file give their own name. Several items give the name of the one staged
  // first, here two.txt. The file type is found although the extension is in capitals.
  const Case cases[] = {
      {{a.root() / "Photos"}, "folder", "Photos", ""},
      {{a.root() / "one.PNG"}, "file", "one.PNG", "image/png"},
      {{a.root() / "two.txt", a.root() / "one.PNG"}, "files", "two.txt", nullptr},
  };
  for (const Case& k : cases) {
    // Empties the transfers in memory, so that each round can expect exactly one.
    a->transfers.lock()->clear();
    stage(k.paths);
    ASSERT_EQ(call("sendStaged", to({b.id()})), json::Value(nullptr)) << k.name;
    ASSERT_EQ(sends().size(), 1u);
    TransferView v = sends().back();
    EXPECT_EQ(v.kind, k.kind) << k.name;
    EXPECT_EQ(v.name, k.name);
    if (k.mime != nullptr) {
      EXPECT_EQ(v.mime, k.mime) << k.name;
    }
    // The path is the folder that holds the staged item, not the item itself.
    EXPECT_EQ(v.path, a.root().native());
    EXPECT_EQ(v.peer_name, "Beta");
    EXPECT_TRUE(staged_names().empty());
  }
}

TEST_F(ShellStaging, ScheduleChunksAndADeviceListedTwice) {
  // With chunks of 1 MiB the size makes two full chunks and a third of one byte.
  write_file(a.root() / "big.bin", std::string(2 * 1024 * 1024 + 1, 'b'));  // three chunks
  // An empty file has no chunk but is still an entry. That gives 3 + 0 + 1 = 4 chunks for 3 files,
  // as checked below.
  write_file(a.root() / "empty.bin", "");
  write_file(a.root() / "dir" / "small.txt", "s");  // a folder entry and one chunk
  const std::int64_t hour = now_ms() + 3600 * 1000;
  const std::optional<std::int64_t> no_time;
  // A time in the future is kept. One that has passed, by a second or as a negative number, is
  // dropped, and the transfer carries no schedule.
  const std::pair<std::int64_t, std::optional<std::int64_t>> times[] = {
      {hour, hour}, {now_ms() - 1000, no_time}, {-5, no_time}};
  for (const auto& [at, scheduled] : times) {
    stage({a.root() / "big.bin", a.root() / "empty.bin", a.root() / "dir"});
    // Transfers of earlier rounds stay in the list, so each round counts from here.
    const std::size_t before = sends().size();
    // The repeated device is not merged: each mention makes a transfer with its own id.
    ASSERT_EQ(call("sendStaged", to({b.id(), b.id()}, at)), json::Value(nullptr));
    std::vector<TransferView> all = sends();
    ASSERT_EQ(all.size(), before + 2);
    const TransferView& one = all[before];
    const TransferView& two = all[before + 1];
    EXPECT_NE(one.id, two.id);
    for (const TransferView* v : {&one, &two}) {
      EXPECT_EQ(v->peer_id, b.id());
      EXPECT_EQ(v->status, transfer::Status::Pending);
      EXPECT_EQ(v->scheduled_at, scheduled) << at;
      EXPECT_EQ(v->chunk_size, 1024u * 1024);
      EXPECT_EQ(v->chunk_count, 4u);
      EXPECT_EQ(v->file_count, 3u);
      EXPECT_EQ(v->kind, "files");
    }
    // Each transfer has file rows of its own in the store, with equal content.
    auto files_one = a->db.with([&](Db& d) { return d.files(one.id); });
    auto files_two = a->db.with([&](Db& d) { return d.files(two.id); });
    ASSERT_TRUE(files_one && files_two);
    EXPECT_EQ(files_one->size(), 3u);  // the source folder itself is no entry
    EXPECT_EQ(*files_one, *files_two);
  }
}

TEST_F(ShellStaging, FailuresKeepTheListAndMakeNothing) {
  write_file(a.root() / "f.txt", "f");
  write_file(a.root() / "gone.txt", "g");

  // The device is trusted, so the empty list is the only reason to refuse.
  EXPECT_EQ(call("sendStaged", to({b.id()})), std::unexpected(std::string("nothing-staged")));

  // An untrusted device after a trusted one: nothing for either.
  stage({a.root() / "f.txt"});
  EXPECT_EQ(call("sendStaged", to({b.id(), "ffffffffffffffffffffffffffffffff"})),
            std::unexpected(std::string("untrusted")));
  // Beta alone would have been accepted, so a refused device must stop the whole call and not just
  // its own transfer.
  EXPECT_TRUE(sends().empty());
  EXPECT_EQ(stored(), 0u);
  EXPECT_EQ(staged_names(), std::vector<std::string>{"f.txt"});

  // A store that fails on the second device: the first is not kept either.
  korvexa::test::exec_sql(a.root() / "data" / "korvexa.db",
                          "CREATE TRIGGER one_only BEFORE INSERT ON transfers "
                          "WHEN (SELECT count(*) FROM transfers) >= 1 "
                          "BEGIN SELECT RAISE(FAIL, 'store refused'); END;");
  // The trigger counts the rows before each insert: the first device finds 0 and passes, the
  // second finds 1 and fails. RAISE(FAIL) does not undo earlier changes by itself, so the engine
  // has to take the first row back.
  EXPECT_EQ(call("sendStaged", to({b.id(), c.id()})), std::unexpected(std::string("error")));
  EXPECT_TRUE(sends().empty());
  EXPECT_EQ(stored(), 0u);
  EXPECT_EQ(staged_names(), std::vector<std::string>{"f.txt"});
  korvexa::test::exec_sql(a.root() / "data" / "korvexa.db", "DROP TRIGGER one_only;");

  // A staged file deleted before the send.
  stage({a.root() / "gone.txt"});
  // The file has to exist while it is staged, since staging skips missing paths. Removing it now
  // shows that the send looks at the sources again.
  fs::remove(a.root() / "gone.txt");
  EXPECT_EQ(call("sendStaged", to({b.id()})), std::unexpected(std::string("source-missing")));
  // One missing source stops the send for f.txt too, and neither item leaves the list.
  EXPECT_EQ(staged_names(), (std::vector<std::string>{"f.txt", "gone.txt"}));
  EXPECT_TRUE(sends().empty());

  // No device: nothing sent, the list kept.
  EXPECT_EQ(call("sendStaged", to({})), json::Value(nullptr));
  // Numbers are no device ids, so this counts as an empty device list.
  EXPECT_EQ(call("sendStaged", json::Value{{"devices", {1, 2}}}), json::Value(nullptr));
  EXPECT_EQ(staged_names(), (std::vector<std::string>{"f.txt", "gone.txt"}));
  EXPECT_TRUE(sends().empty());
}

TEST_F(ShellStaging, WhatIsStagedDuringTheSendStaysStaged) {
  write_file(a.root() / "first.txt", "1");
  write_file(a.root() / "later.txt", "2");
  stage({a.root() / "first.txt"});
  std::future<commands::Reply> sending;
  {
    // The send stops at the store, after it copied the list.
    auto db = a->db.lock();
    // The send has to run on another thread: this one holds the database, and a send made here
    // would wait for it forever.
    sending = std::async(std::launch::async, [&] { return call("sendStaged", to({b.id()})); });
    // The taken lock shows that the send has begun, but not that it has copied the list. The pause
    // below gives it time for that.
    ASSERT_TRUE(korvexa::test::wait_until([&] { return a->send_staged_lock.is_locked(); }));
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    // The list can be changed while the send waits, so the send does not hold it locked during its
    // work in the store.
    a->staged.with([&](std::vector<StagedItem>& list) {
      StagedItem item;
      item.id = "00000000000000000000000000000001";
      item.name = "later.txt";
      item.path = a.root() / "later.txt";
      list.push_back(item);
    });
  }
  // The block above has ended and released the database; waiting for the reply inside it would
  // never finish.
  EXPECT_EQ(sending.get(), json::Value(nullptr));
  // A send takes out the items it copied and does not empty the list, or later.txt would be lost
  // unsent.
  EXPECT_EQ(staged_names(), std::vector<std::string>{"later.txt"});
  ASSERT_EQ(sends().size(), 1u);
  EXPECT_EQ(sends()[0].name, "first.txt");
}

TEST_F(ShellStaging, ADoublePressSendsOnce) {
  write_file(a.root() / "f.txt", "f");
  stage({a.root() / "f.txt"});
  // Either call may come first. The other one must find the list already emptied, and not send the
  // same items again.
  auto first = std::async(std::launch::async, [&] {
    return call("sendStaged", to({b.id(), c.id()}));
  });
  auto second = std::async(std::launch::async, [&] {
    return call("sendStaged", to({b.id(), c.id()}));
  });
  std::vector<commands::Reply> replies{first.get(), second.get()};
  std::sort(replies.begin(), replies.end(), [](auto& x, auto&) { return x.has_value(); });
  EXPECT_EQ(replies[0], json::Value(nullptr));
  EXPECT_EQ(replies[1], std::unexpected(std::string("nothing-staged")));
  // One press makes a transfer for each of the two devices. Two full sends would make four.
  EXPECT_EQ(sends().size(), 2u);
  EXPECT_EQ(stored(), 2u);
}

TEST_F(ShellStaging, StageUnstagePickersAndClipboard) {
  write_file(a.root() / "a.txt", "a");
  write_file(a.root() / "b.txt", "b");
  write_file(a.root() / "d" / "c.txt", "c");
  // Subscribed before the first call, so that its toast is waiting in the queue.
  auto events = a.engine().events();

  // A missing path does not fail the call: the other files are staged in their order, and the
  // toast alone reports the problem.
  stage({a.root() / "a.txt", a.root() / "missing.txt", a.root() / "b.txt"});
  EXPECT_EQ(staged_names(), (std::vector<std::string>{"a.txt", "b.txt"}));
  auto toast = events.try_recv();
  ASSERT_TRUE(toast);
  EXPECT_EQ(std::get<Event::Toast>(toast->value).code, "source-missing");

  // Staging gives out the ids, so the test reads one from the list. The front item is a.txt.
  const std::string id = a->staged.with([](auto& l) { return l.front().id; });
  EXPECT_EQ(call("unstage", json::Value{{"id", id}}), json::Value(nullptr));
  EXPECT_EQ(staged_names(), std::vector<std::string>{"b.txt"});
  EXPECT_EQ(call("clearStaged"), json::Value(nullptr));
  EXPECT_TRUE(staged_names().empty());

  // A picker that waits holds back no other call.
  auto picking = std::async(std::launch::async, [&] { return call("pickFolder"); });
  EXPECT_TRUE(call("state").value().is_object());
  // No answer has been queued yet, so the call must still be waiting after 50 ms.
  EXPECT_EQ(picking.wait_for(std::chrono::milliseconds(50)), std::future_status::timeout);
  // This is the picker's answer, which lets the waiting call finish and stage the folder.
  app.picks.try_send({a.root() / "d"});
  EXPECT_EQ(picking.get(), json::Value(nullptr));
  EXPECT_EQ(staged_names(), std::vector<std::string>{"d"});

  // A cancelled picker stages nothing.
  app.picks.try_send({});
  EXPECT_EQ(call("pickFiles"), json::Value(nullptr));
  EXPECT_EQ(staged_names(), std::vector<std::string>{"d"});

  // Staging may have left events behind. They are drained so that the next one read belongs to
  // copyText.
  while (events.try_recv()) {
  }
  EXPECT_EQ(call("copyText", json::Value{{"text", "hello"}}), json::Value(nullptr));
  EXPECT_EQ(app.clipboard(), "hello");
  toast = events.try_recv();
  ASSERT_TRUE(toast);
  EXPECT_EQ(std::get<Event::Toast>(toast->value), (Event::Toast{"success", "text-copied"}));
}

}  // namespace
}  // namespace korvexa::shell
