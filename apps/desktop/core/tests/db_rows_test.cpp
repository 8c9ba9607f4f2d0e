// Rows of the store written and read back on a real file: transfers, files,
// chunk digests, connection records, trust and settings rows.

#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <vector>

#include "base/clock.hpp"
#include "db/db.hpp"
#include "db/sqlite.hpp"
#include "support/store_fixture.hpp"
#include "support/stored_rows.hpp"

using namespace korvexa;
using namespace std::chrono_literals;
using transfer::Status;
namespace sql = korvexa::db::sql;

namespace {

class DbRows : public test::StoreFixture {
 protected:
  clock::Manual clock{1'767'225'600'000};
};

ChunkDigest digest(std::uint8_t fill) {
  ChunkDigest d;
  d.fill(fill);
  return d;
}

}  // namespace

TEST_F(DbRows, TransferRoundTripsEveryStoredField) {
  auto t = test::stored_transfer("t1");
  t.view.path = "/home/user/Downloads/holiday";
  t.view.scheduled_at = 5'000;
  t.view.kind = "files";
  t.view.mime = "image/jpeg";
  t.view.total_size = (1ull << 40) + 7;
  t.view.chunk_count = 1'048'577;
  t.dest_dir = "/home/user/Downloads";
  t.conflict = "overwrite";
  t.user_paused = true;
  ASSERT_TRUE(db->insert_transfer(t, {}));
  auto back = db->transfer("t1");
  ASSERT_TRUE(back && *back);
  EXPECT_EQ(**back, t);

  // Progress as the status machine saves it.
  TransferView v = t.view;
  v.status = Status::Failed;
  v.verification = "verified";
  v.error = "integrity";
  v.relay = true;
  v.started_at = 1'100;
  v.completed_at = 1'900;
  v.avg_speed = 1234.5;
  v.path = std::nullopt;
  v.done_bytes = 999;
  v.done_files = 1;
  v.scheduled_at = std::nullopt;
  ASSERT_TRUE(db->save_view(v, false));
  // The live fields are not stored: a view being shown reads back without them.
  TransferView shown = v;
  shown.current_file = "a.jpg";
  shown.speed = 10;
  shown.eta = 3;
  ASSERT_TRUE(db->save_view(shown, false));
  back = db->transfer("t1");
  ASSERT_TRUE(back && *back);
  EXPECT_EQ((*back)->view, v);
  EXPECT_FALSE((*back)->user_paused);
  EXPECT_EQ((*back)->manifest_hash, t.manifest_hash);
}

TEST_F(DbRows, InsertIsAllOrNothing) {
  const StoredFile two[] = {test::stored_file(0, "a"), test::stored_file(1, "b")};
  ASSERT_TRUE(db->insert_transfer(test::stored_transfer("t1"), two));

  // An existing id: refused, and none of the new file rows stays.
  const StoredFile other[] = {test::stored_file(5, "c")};
  EXPECT_FALSE(db->insert_transfer(test::stored_transfer("t1"), other));
  EXPECT_EQ(count("SELECT count(*) FROM transfer_files"), 2);

  // A repeated file index: the transfer row goes too.
  const StoredFile repeated[] = {test::stored_file(0, "a"), test::stored_file(0, "b")};
  EXPECT_FALSE(db->insert_transfer(test::stored_transfer("t2"), repeated));
  EXPECT_EQ(*db->transfer("t2"), std::nullopt);

  // No files at all: the row alone.
  ASSERT_TRUE(db->insert_transfer(test::stored_transfer("t3"), {}));
  EXPECT_TRUE(*db->transfer("t3"));
  EXPECT_TRUE(db->files("t3")->empty());
}

TEST_F(DbRows, FilesRoundTripWithFolderFlagAndOptionalFields) {
  StoredFile folder = test::stored_file(0, "album", 0);
  folder.item.d = 1;
  StoredFile typed = test::stored_file(1, "album/a.jpg", 77);
  typed.item.t = "image/jpeg";
  typed.item.m = -5;  // before the epoch: a signed time
  StoredFile placed = test::stored_file(2, "album/b.txt");
  placed.status = "done";
  placed.final_path = "/in/album/b.txt";
  const StoredFile files[] = {typed, folder, placed};  // stored in any order, read by index
  ASSERT_TRUE(db->insert_transfer(test::stored_transfer("t1"), files));

  auto back = db->files("t1");
  ASSERT_TRUE(back);
  EXPECT_EQ(*back, (std::vector<StoredFile>{folder, typed, placed}));
  EXPECT_TRUE(db->files("unknown")->empty());
}

TEST_F(DbRows, UnfinishedListsEveryNonFinalRowOldestFirst) {
  const Status statuses[] = {Status::Completed,   Status::Transferring,   Status::Failed,
                             Status::Pending,     Status::Cancelled,      Status::Paused,
                             Status::Interrupted, Status::Verifying,      Status::Connecting,
                             Status::Resuming,    Status::WaitingApproval};
  std::int64_t created = 100;
  for (const Status s : statuses) {
    auto t = test::stored_transfer(std::string(s.word()), created);
    created -= 5;  // later rows are older
    t.view.status = s;
    ASSERT_TRUE(db->insert_transfer(t, {}));
  }
  auto rows = db->unfinished();
  ASSERT_TRUE(rows);
  std::vector<std::string> ids;
  for (const auto& r : *rows)
    ids.push_back(r.view.id);
  EXPECT_EQ(ids, (std::vector<std::string>{"waitingApproval", "resuming", "connecting", "verifying",
                                           "interrupted", "paused", "pending", "transferring"}));
}

TEST_F(DbRows, UnreadableRows) {
  ASSERT_TRUE(db->insert_transfer(test::stored_transfer("t1"), {}));
  auto c = raw();
  // Only a file whose CHECK constraint was bypassed can hold another word.
  ASSERT_TRUE(c.exec("PRAGMA ignore_check_constraints=ON"));
  ASSERT_TRUE(c.exec("UPDATE transfers SET status='exploded' WHERE id='t1'"));
  auto t = db->transfer("t1");
  ASSERT_TRUE(t && *t);
  EXPECT_EQ((*t)->view.status, Status::Failed);

  struct Case {
    const char* update;
    const char* column;
  };
  const Case cases[] = {
      {"file_count=4294967296", "file_count"}, {"done_files=-1", "done_files"},
      {"chunk_size='big'", "chunk_size"},      {"created_at='soon'", "created_at"},
      {"avg_speed='fast'", "avg_speed"},
  };
  for (const Case& k : cases) {
    ASSERT_TRUE(c.exec("UPDATE transfers SET status='pending'," + std::string(k.update)));
    auto r = db->transfer("t1");
    ASSERT_FALSE(r) << k.update;
    EXPECT_NE(r.error().code.find(k.column), std::string::npos) << r.error().code;
    // One bad row fails the whole list.
    EXPECT_FALSE(db->unfinished()) << k.update;
    ASSERT_TRUE(c.exec("DELETE FROM transfers"));
    ASSERT_TRUE(db->insert_transfer(test::stored_transfer("t1"), {}));
  }
}

TEST_F(DbRows, SaveViewOfAnUnknownTransferChangesNothing) {
  auto t = test::stored_transfer("ghost");
  t.view.status = Status::Completed;
  EXPECT_TRUE(db->save_view(t.view, true));
  EXPECT_EQ(*db->transfer("ghost"), std::nullopt);
}

TEST_F(DbRows, ChunkDigests) {
  const StoredFile files[] = {test::stored_file(0, "a"), test::stored_file(1, "b")};
  ASSERT_TRUE(db->insert_transfer(test::stored_transfer("t1"), files));
  EXPECT_TRUE(db->chunks("t1", 0)->empty());

  for (std::uint32_t c : {5u, 0u, 3u})
    ASSERT_TRUE(db->add_chunk("t1", 0, c, digest(c)));
  ASSERT_TRUE(db->add_chunk("t1", 0, 3, digest(0xEE)));  // recorded again: replaced
  ASSERT_TRUE(db->add_chunk("t1", 1, 0, digest(1)));
  EXPECT_EQ(*db->chunks("t1", 0),
            (std::vector<VerifiedChunk>{{0, digest(0)}, {3, digest(0xEE)}, {5, digest(5)}}));

  const std::uint32_t drop[] = {5, 9};
  ASSERT_TRUE(db->del_chunks("t1", 0, drop));
  ASSERT_TRUE(db->del_chunks("t1", 0, {}));
  EXPECT_EQ(db->chunks("t1", 0)->size(), 2u);

  // A damaged digest is left out (the chunk is fetched again); a digest that is
  // no blob at all makes the file's record unreadable.
  auto c = raw();
  ASSERT_TRUE(c.exec("INSERT INTO transfer_chunks VALUES('t1',1,1,x'0102')"));
  EXPECT_EQ(*db->chunks("t1", 1), (std::vector<VerifiedChunk>{{0, digest(1)}}));
  ASSERT_TRUE(c.exec("INSERT INTO transfer_chunks VALUES('t1',1,2,'text')"));
  EXPECT_FALSE(db->chunks("t1", 1));

  // Finishing file 0 drops its digests and leaves file 1's.
  clock.advance(2500ms);
  ASSERT_TRUE(db->file_done("t1", 0, "done", "/in/a"));
  EXPECT_TRUE(db->chunks("t1", 0)->empty());
  EXPECT_EQ(count("SELECT count(*) FROM transfer_chunks WHERE file_idx=1"), 3);
  EXPECT_EQ(count("SELECT done_at FROM transfer_files WHERE idx=0"), now_ms());
  EXPECT_EQ(db->files("t1")->front().final_path, "/in/a");

  ASSERT_TRUE(db->file_done("t1", 1, "skipped", std::nullopt));
  EXPECT_EQ(db->files("t1")->back().status, "skipped");
  EXPECT_EQ(db->files("t1")->back().final_path, std::nullopt);

  ASSERT_TRUE(db->add_chunk("t1", 1, 7, digest(7)));
  ASSERT_TRUE(db->discard_chunks("t1"));
  EXPECT_EQ(count("SELECT count(*) FROM transfer_chunks"), 0);
}

TEST_F(DbRows, ConnectionRecords) {
  ASSERT_TRUE(db->insert_transfer(test::stored_transfer("t1"), {}));
  ASSERT_TRUE(db->session_start("s1", "t1", true));
  clock.advance(1s);
  ASSERT_TRUE(db->session_end("s1", "t1", "done"));
  clock.advance(1s);
  // Used again: one row, the later start, no end.
  ASSERT_TRUE(db->session_start("s1", "t1", false));
  ASSERT_TRUE(db->session_end("s9", "t1", "done"));  // no such row: nothing happens

  auto c = raw();
  auto st = c.prepare("SELECT id,started_at,ended_at,relay,end_reason FROM transfer_sessions");
  ASSERT_TRUE(st && *st->step());
  EXPECT_EQ(*st->text(0), "s1:t1");
  EXPECT_EQ(*st->int64(1), now_ms());
  EXPECT_TRUE(st->is_null(2));
  EXPECT_EQ(*st->int64(3), 0);
  EXPECT_TRUE(st->is_null(4));
  EXPECT_FALSE(*st->step());
}

TEST_F(DbRows, SettingsRows) {
  EXPECT_EQ(*db->setting("settings"), std::nullopt);
  ASSERT_TRUE(db->set_setting("settings", "{\"a\":1}"));
  ASSERT_TRUE(db->set_setting("settings", "not json"));  // stored as given
  ASSERT_TRUE(db->set_setting("auto-send", "[]"));
  EXPECT_EQ(*db->setting("settings"), "not json");
  EXPECT_EQ(*db->setting("auto-send"), "[]");
  EXPECT_EQ(count("SELECT count(*) FROM settings"), 2);
}

TEST_F(DbRows, TrustKeepsUserChoicesAcrossPairings) {
  const PeerInfo phone{"aa", "key1", "Phone", "phone", "Android"};
  const PeerInfo laptop{"bb", "key2", "Laptop", "desktop", "Linux"};
  ASSERT_TRUE(db->trust(phone, "sas"));
  const std::int64_t first = now_ms();
  clock.advance(1s);
  ASSERT_TRUE(db->trust(laptop, "qr"));
  auto list = db->trusted();
  ASSERT_TRUE(list);
  ASSERT_EQ(list->size(), 2u);
  EXPECT_EQ((*list)[0], (Trusted{"aa", "key1", "Phone", "phone", "Android", first, true, "sas"}));
  EXPECT_EQ((*list)[1].id, "bb");

  ASSERT_TRUE(db->set_auto("aa", false));
  ASSERT_TRUE(db->set_alias("aa", "My phone"));
  // Paired again with a new key and card: key, time, verification and card
  // change; the alias and the auto-receive flag stay; it moves to the end.
  clock.advance(1s);
  ASSERT_TRUE(db->trust({"aa", "key3", "Pixel", "tablet", "Android 15"}, "code"));
  list = db->trusted();
  ASSERT_EQ(list->size(), 2u);
  EXPECT_EQ((*list)[1],
            (Trusted{"aa", "key3", "My phone", "tablet", "Android 15", now_ms(), false, "code"}));
  EXPECT_EQ((*list)[0].id, "bb");

  // Without the alias the device's own (latest) name shows again.
  ASSERT_TRUE(db->set_alias("aa", std::nullopt));
  EXPECT_EQ(db->trusted()->back().name, "Pixel");

  clock.advance(1s);
  ASSERT_TRUE(db->touch("bb"));
  EXPECT_EQ(db->trusted()->front().last_seen, now_ms());

  // Unknown ids change nothing and are no error.
  EXPECT_TRUE(db->touch("zz"));
  EXPECT_TRUE(db->set_auto("zz", true));
  EXPECT_TRUE(db->set_alias("zz", "x"));

  // Forgetting removes the trust only.
  ASSERT_TRUE(db->forget("aa"));
  EXPECT_EQ(db->trusted()->size(), 1u);
  EXPECT_EQ(count("SELECT count(*) FROM devices"), 2);
}

TEST_F(DbRows, OutsideTextsAreDataNotSql) {
  const std::string hostile = "x'); DROP TABLE transfers; --";
  auto t = test::stored_transfer(hostile);
  t.view.name = hostile;
  ASSERT_TRUE(db->insert_transfer(t, {}));
  ASSERT_TRUE(db->set_setting(hostile, hostile));
  EXPECT_EQ((*db->transfer(hostile))->view.name, hostile);
  EXPECT_EQ(*db->setting(hostile), hostile);
}
