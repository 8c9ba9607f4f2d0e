// The received-files list and the history on a real file: search, filters,
// order, limits and the deletion bookkeeping between the two.

#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#include "base/clock.hpp"
#include "db/db.hpp"
#include "db/sqlite.hpp"
#include "support/store_fixture.hpp"
#include "support/stored_rows.hpp"

using namespace korvexa;
using transfer::Status;
namespace sql = korvexa::db::sql;

namespace {

class DbQueries : public test::StoreFixture {
 protected:
  // A transfer in a final (or any) status; completed_at set for final ones.
  void add(std::string_view id, std::string_view direction, Status status, std::int64_t created_at,
           std::optional<std::int64_t> completed_at = std::nullopt, std::string_view name = "n",
           std::vector<StoredFile> files = {}) {
    auto t = test::stored_transfer(id, created_at);
    t.view.direction = std::string(direction);
    t.view.status = status;
    t.view.name = std::string(name);
    ASSERT_TRUE(db->insert_transfer(t, files));
    t.view.completed_at = completed_at;
    ASSERT_TRUE(db->save_view(t.view, false));
  }

  std::vector<std::string> history(std::string_view search, std::string_view direction = "all",
                                   std::string_view status = "all") {
    auto rows = db->history(search, direction, status);
    EXPECT_TRUE(rows) << rows.error().code;
    std::vector<std::string> ids;
    for (const auto& v : *rows)
      ids.push_back(v.id);
    return ids;
  }

  clock::Manual clock;
};

using Ids = std::vector<std::string>;

}  // namespace

TEST_F(DbQueries, HistorySearchMatchesLiterally) {
  // Newest completion first, so the expected lists read in this order.
  add("pct_us_bs", "send", Status::Completed, 1, 90, "50%_\\off");
  add("pct_us", "send", Status::Completed, 1, 80, "50%_off");
  add("pct", "send", Status::Completed, 1, 70, "50%off");
  add("us", "send", Status::Completed, 1, 60, "50_off");
  add("bs", "send", Status::Completed, 1, 50, "50\\off");
  add("plain", "send", Status::Completed, 1, 40, "50 OFF");
  add("peer", "send", Status::Completed, 1, 30, "x");  // found by its peer name, below
  add("path", "receive", Status::Completed, 1, 20, "y",
      {test::stored_file(0, "dir/Report_2024.pdf")});
  {
    auto c = raw();
    ASSERT_TRUE(c.exec("UPDATE transfers SET peer_name='Büro 100%' WHERE id='peer'"));
  }

  struct Case {
    const char* search;
    Ids expected;
  };
  const Case cases[] = {
      {"%_\\", {"pct_us_bs"}},  // all three, in that order, and nothing else
      {"%", {"pct_us_bs", "pct_us", "pct", "peer"}},
      {"_", {"pct_us_bs", "pct_us", "us", "path"}},
      {"\\", {"pct_us_bs", "bs"}},
      {"\\%", {}},            // a backslash followed by a percent sign occurs nowhere
      {"50 off", {"plain"}},  // ASCII letters regardless of case
      {"BÜRO", {}},           // other characters exactly
      {"Büro", {"peer"}},
      {"report_2024", {"path"}},
      {"", {"pct_us_bs", "pct_us", "pct", "us", "bs", "plain", "peer", "path"}},
  };
  for (const Case& c : cases)
    EXPECT_EQ(history(c.search), c.expected) << c.search;
}

TEST_F(DbQueries, HistoryFiltersAndOrder) {
  add("s_done", "send", Status::Completed, 10, 500);
  add("r_failed", "receive", Status::Failed, 20, 400);
  add("s_cancel", "send", Status::Cancelled, 30);  // no completion time: sorted by creation
  add("r_done", "receive", Status::Completed, 40, 300);
  add("s_running", "send", Status::Transferring, 50);
  add("r_hidden", "receive", Status::Completed, 60, 600);
  {
    auto c = raw();
    ASSERT_TRUE(c.exec("UPDATE transfers SET hidden=1 WHERE id='r_hidden'"));
  }

  struct Case {
    const char* direction;
    const char* status;
    Ids expected;
  };
  const Case cases[] = {
      {"all", "all", {"s_done", "r_failed", "r_done", "s_cancel"}},
      {"send", "all", {"s_done", "s_cancel"}},
      {"receive", "all", {"r_failed", "r_done"}},
      {"all", "failed", {"r_failed", "s_cancel"}},
      {"all", "cancelled", {"s_cancel"}},
      {"all", "completed", {"s_done", "r_done"}},
      {"receive", "completed", {"r_done"}},
      {"all", "transferring", {}},  // unfinished transfers are no history
      {"upload", "all", {}},
      {"", "all", {}},
      {"all", "", {}},
  };
  for (const Case& c : cases)
    EXPECT_EQ(history("", c.direction, c.status), c.expected) << c.direction << "/" << c.status;
}

TEST_F(DbQueries, ListsStopAt5000NewestRows) {
  // Bulk rows straight into the file: 5001 finished transfers, and one
  // received transfer with 5001 done files.
  auto c = raw();
  ASSERT_TRUE(
      c.exec("WITH RECURSIVE n(i) AS (SELECT 0 UNION ALL SELECT i+1 FROM n WHERE i<5000) "
             "INSERT INTO transfers(id,direction,peer_id,peer_name,name,kind,total_size,file_count,"
             "chunk_size,chunk_count,status,created_at,completed_at) "
             "SELECT 'h'||i,'receive','p','P','n','file',0,0,1,0,'completed',i,i FROM n"));
  ASSERT_TRUE(
      c.exec("WITH RECURSIVE n(i) AS (SELECT 0 UNION ALL SELECT i+1 FROM n WHERE i<5000) "
             "INSERT INTO transfer_files(transfer_id,idx,path,size,mtime,local,status,final_path,"
             "done_at) SELECT 'h0',i,'f'||i,1,0,'','done','/in/f'||i,i FROM n"));

  auto h = db->history("", "all", "all");
  ASSERT_TRUE(h);
  ASSERT_EQ(h->size(), 5000u);
  EXPECT_EQ(h->front().id, "h5000");
  EXPECT_EQ(h->back().id, "h1");

  auto r = db->received();
  ASSERT_TRUE(r);
  ASSERT_EQ(r->size(), 5000u);
  EXPECT_EQ(r->front().id, "h0:5000");
  EXPECT_EQ(r->back().id, "h0:1");
}

TEST_F(DbQueries, ReceivedListsOnlyShownDoneFiles) {
  auto file = [](std::uint32_t idx, std::string_view path, bool dir = false) {
    StoredFile f = test::stored_file(idx, path, 100 + idx);
    if (dir) f.item.d = 1;
    return f;
  };
  add("in", "receive", Status::Completed, 1, 10, "in",
      {file(0, "album", true), file(1, "album/a.jpg"), file(2, "album/b.txt"),
       file(3, "album/c.bin"), file(4, "album/d.bin"), file(5, "album/e.bin")});
  add("out", "send", Status::Completed, 1, 10, "out", {file(0, "x.txt")});
  clock::Manual* const cl = &clock;
  auto done = [&](std::string_view id, std::uint32_t idx, std::string_view status,
                  std::optional<std::string_view> path, std::int64_t at) {
    cl->set_wall_ms(at);
    ASSERT_TRUE(db->file_done(id, idx, status, path));
  };
  done("in", 0, "done", "/in/album", 100);  // a folder entry
  done("in", 1, "done", "/in/album/a.jpg", 200);
  done("in", 2, "done", "/in/album/b (1).txt", 200);  // same time: by index
  done("in", 3, "skipped", "/in/album/c.bin", 300);
  done("in", 4, "done", std::nullopt, 300);  // done without a final path
  done("in", 5, "done", "/in/album/e.bin", 50);
  done("out", 0, "done", "/home/x.txt", 400);  // a sent file
  {
    auto c = raw();
    ASSERT_TRUE(c.exec("UPDATE transfer_files SET mime='image/jpeg' WHERE idx=1"));
  }
  ASSERT_TRUE(db->set_received_path("in:5", std::nullopt));  // deleted by the user

  auto rows = db->received();
  ASSERT_TRUE(rows);
  ASSERT_EQ(rows->size(), 2u);
  const auto& peer = test::stored_transfer("x").view.peer_name;
  EXPECT_EQ((*rows)[0], (ReceivedView{"in:1", "in", "a.jpg", "/in/album/a.jpg", 101, "image/jpeg",
                                      200, peer, false}));
  EXPECT_EQ((*rows)[1], (ReceivedView{"in:2", "in", "b (1).txt", "/in/album/b (1).txt", 102, "",
                                      200, peer, false}));
}

TEST_F(DbQueries, ReceivedPathsById) {
  add("t", "receive", Status::Completed, 1, 10, "t",
      {test::stored_file(0, "a"), test::stored_file(1, "b")});
  ASSERT_TRUE(db->file_done("t", 0, "done", "/in/a"));

  struct Case {
    const char* id;
    std::optional<std::string> path;  // when it reads
    bool error;
  };
  const Case cases[] = {
      {"t:0", "/in/a", false},       {"t:+0", "/in/a", false},
      {"t:00", "/in/a", false},      {"t:1", std::nullopt, false},  // not done
      {"t:7", std::nullopt, false},                                 // no such file
      {"t0", std::nullopt, false},                                  // no colon
      {"t:x", std::nullopt, true},   {"t:", std::nullopt, true},
      {"t:+", std::nullopt, true},   {"t:-0", std::nullopt, true},
      {"t:++0", std::nullopt, true}, {"t: 0", std::nullopt, true},
      {"t:0 ", std::nullopt, true},  {"t:4294967296", std::nullopt, true},
      {"t:0:1", std::nullopt, true},  // split at the first colon
  };
  for (const Case& c : cases) {
    auto r = db->received_path(c.id);
    if (c.error) {
      EXPECT_FALSE(r) << c.id;
      EXPECT_FALSE(db->set_received_path(c.id, "/elsewhere")) << c.id;
    } else {
      ASSERT_TRUE(r) << c.id << ": " << r.error().code;
      EXPECT_EQ(*r, c.path) << c.id;
    }
  }
  EXPECT_EQ(*db->received_path("t:4294967295"), std::nullopt);
  EXPECT_TRUE(db->set_received_path("no colon", std::nullopt));

  // Renamed: the new path; deleted: hidden, so the lookup no longer finds it
  // (a stale id used to reach whatever later sat at the old path); shown
  // again by a new path.
  ASSERT_TRUE(db->set_received_path("t:0", "/in/renamed"));
  EXPECT_EQ(*db->received_path("t:0"), "/in/renamed");
  ASSERT_TRUE(db->set_received_path("t:0", std::nullopt));
  EXPECT_EQ(*db->received_path("t:0"), std::nullopt);
  EXPECT_TRUE(db->received()->empty());
  ASSERT_TRUE(db->set_received_path("t:0", "/in/back"));
  EXPECT_EQ(*db->received_path("t:0"), "/in/back");
  EXPECT_EQ(db->received()->size(), 1u);
}

TEST_F(DbQueries, DeleteHistoryKeepsReceivedFilesListed) {
  add("sent", "send", Status::Completed, 1, 10, "s", {test::stored_file(0, "a")});
  add("failed", "send", Status::Failed, 2, 11);
  add("got", "receive", Status::Completed, 3, 12, "g",
      {test::stored_file(0, "a"), test::stored_file(1, "b")});
  add("got_skipped", "receive", Status::Completed, 4, 13, "k", {test::stored_file(0, "a")});
  add("running", "send", Status::Transferring, 5);
  ASSERT_TRUE(db->file_done("got", 0, "done", "/in/a"));
  ASSERT_TRUE(db->file_done("got", 1, "skipped", std::nullopt));
  ASSERT_TRUE(db->file_done("got_skipped", 0, "skipped", std::nullopt));
  ASSERT_TRUE(db->add_chunk("sent", 0, 0, ChunkDigest{}));
  ASSERT_TRUE(db->session_start("s", "sent", false));

  // A running transfer is never hidden or deleted; a finished one by its id.
  ASSERT_TRUE(db->delete_history("running"));
  EXPECT_TRUE(*db->transfer("running"));
  ASSERT_TRUE(db->delete_history("failed"));
  EXPECT_EQ(*db->transfer("failed"), std::nullopt);
  EXPECT_EQ(history(""), (Ids{"got_skipped", "got", "sent"}));

  // Everything (an empty id once bound as NULL and matched nothing): the
  // received transfer with a listed file stays as a hidden
  // row; its file stays in the received list.
  ASSERT_TRUE(db->delete_history(std::nullopt));
  EXPECT_TRUE(history("").empty());
  EXPECT_EQ(*db->transfer("sent"), std::nullopt);
  EXPECT_EQ(*db->transfer("got_skipped"), std::nullopt);
  EXPECT_EQ(count("SELECT count(*) FROM transfer_files WHERE transfer_id='sent'"), 0);
  EXPECT_EQ(count("SELECT count(*) FROM transfer_chunks"), 0);
  EXPECT_EQ(count("SELECT count(*) FROM transfer_sessions"), 0);
  auto kept = db->transfer("got");
  ASSERT_TRUE(kept && *kept);
  EXPECT_EQ(db->received()->size(), 1u);
  EXPECT_TRUE(*db->transfer("running"));

  // Once its last listed file is deleted, the next call removes it.
  ASSERT_TRUE(db->set_received_path("got:0", std::nullopt));
  ASSERT_TRUE(db->delete_history(""));
  EXPECT_EQ(*db->transfer("got"), std::nullopt);
  EXPECT_EQ(count("SELECT count(*) FROM transfer_files"), 0);
  EXPECT_TRUE(*db->transfer("running"));
}

TEST_F(DbQueries, ReceivedNameIsTheLastComponentAsText) {
  struct Case {
    std::string final_path;
    std::string name;
  };
  const Case cases[] = {
      {"/in/a.txt", "a.txt"},
      {"/in/bad\xff.txt", "bad\xef\xbf\xbd.txt"},  // not UTF-8: replaced, path kept as stored
      {"/in/dir/", "dir"},
      {"/in/a/.", "a"},
      {"/in/..", ""},
      {"/", ""},
  };
  std::vector<StoredFile> files;
  for (std::uint32_t i = 0; i < std::size(cases); ++i)
    files.push_back(test::stored_file(i, "f" + std::to_string(i)));
  add("t", "receive", Status::Completed, 1, 10, "t", files);
  for (std::uint32_t i = 0; i < std::size(cases); ++i)
    ASSERT_TRUE(db->file_done("t", i, "done", cases[i].final_path));
  auto rows = db->received();
  ASSERT_TRUE(rows);
  ASSERT_EQ(rows->size(), std::size(cases));
  for (const ReceivedView& r : *rows) {
    const Case& c = cases[std::stoul(r.id.substr(2))];
    EXPECT_EQ(r.name, c.name) << c.final_path;
    EXPECT_EQ(r.path, c.final_path);
  }
}
