// The history: listing, deleting (store and memory together) and the CSV
// export.

#include <gtest/gtest.h>

#include "db/db.hpp"
#include "engine/inner.hpp"
#include "support/engine_fixture.hpp"
#include "support/stored_rows.hpp"
#include "transfer/history.hpp"

namespace korvexa {
namespace {

using test::TestEngine;
using transfer::Status;

// The text begins with the three bytes of the UTF-8 byte order mark and has no line break at its
// end. Each row brings its own "\r\n" in front instead, which is why one_row() cuts off the
// header's size plus 2.
constexpr std::string_view kHeader =
    "\xEF\xBB\xBF\"id\",\"direction\",\"name\",\"type\",\"files\",\"size_bytes\",\"device\","
    "\"status\",\"started_ms\",\"completed_ms\",\"duration_s\",\"avg_bytes_per_s\",\"relay\","
    "\"verification\"";

// The empty mime matters: the "type" cell then shows the kind, here "file". The times 1000 and
// 3000 give a duration of 2 s.
TransferView finished(std::string_view id, std::string_view name = "report") {
  TransferView v = test::stored_transfer(id).view;
  v.name = std::string(name);
  v.status = Status::Completed;
  v.mime = "";
  v.kind = "file";
  v.file_count = 1;
  v.total_size = 10;
  v.peer_name = "Ann";
  v.started_at = 1000;
  v.completed_at = 3000;
  v.avg_speed = 5;
  v.verification = "verified";
  return v;
}

// The CSV of one row, without the header and the line break before it.
std::string one_row(const TransferView& v) {
  // EXPECT does not stop the test, so a wrong header is reported here and the remainder is still
  // handed to the caller's check.
  std::string text = history::csv({v});
  EXPECT_EQ(text.substr(0, kHeader.size() + 2), std::string(kHeader) + "\r\n");
  return text.substr(kHeader.size() + 2);
}

TEST(HistoryCsv, EmptyHistoryIsTheMarkAndTheHeaderOnly) {
  std::string text = history::csv({});
  EXPECT_EQ(text, kHeader);
  // The size is in bytes and counts the three of the mark. As a plain number it also notices an
  // edit of kHeader itself.
  EXPECT_EQ(text.size(), 154u);
}

// Row a lasts 1999 ms, which is cut to 1 s, and its speed 2.5 becomes 2 while row b's 3.5 becomes
// 4: ties go to the even number. Row b has no start, so both its start and its duration cells are
// empty, whereas a file count or size of zero is written as "0". The mime wins over the kind where
// there is one.
TEST(HistoryCsv, SmallHistoryExactly) {
  TransferView a = finished("a1", "=SUM(A1)");
  a.mime = "image/png";
  a.file_count = 3;
  a.total_size = 1000;
  a.peer_name = "Tom \"T\" Laptop";
  a.started_at = 1000;
  a.completed_at = 2999;
  a.avg_speed = 2.5;
  a.relay = true;
  TransferView b = finished("b2");
  b.direction = "receive";
  b.kind = "folder";
  b.file_count = 0;
  b.total_size = 0;
  b.status = Status::Failed;
  b.started_at = std::nullopt;
  b.completed_at = 5000;
  b.avg_speed = 3.5;
  b.verification = "none";
  EXPECT_EQ(history::csv({a, b}),
            std::string(kHeader) +
                "\r\n\"a1\",\"send\",\"'=SUM(A1)\",\"image/png\",\"3\",\"1000\","
                "\"Tom \"\"T\"\" Laptop\",\"completed\",\"1000\",\"2999\",\"1\",\"2\",\"true\","
                "\"verified\""
                "\r\n\"b2\",\"receive\",\"report\",\"folder\",\"0\",\"0\",\"Ann\",\"failed\","
                "\"\",\"5000\",\"\",\"4\",\"false\",\"none\"");
}

// The first character decides: =, +, -, @, tab and carriage return get the apostrophe. The same
// sign further in, as in "x=1" or " =x", does not, and an apostrophe already there is not doubled.
// Quotes are doubled as usual in CSV.
TEST(HistoryCsv, TextsThatLookLikeFormulasGetAnApostrophe) {
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"=cmd", "\"'=cmd\""}, {"+1", "\"'+1\""},          {"-1", "\"'-1\""},  {"@x", "\"'@x\""},
      {"\tx", "\"'\tx\""},   {"\rx", "\"'\rx\""},        {"x=1", "\"x=1\""}, {" =x", "\" =x\""},
      {"'x", "\"'x\""},      {"\"q\"", "\"\"\"q\"\"\""}, {"", "\"\""},       {"名前", "\"名前\""},
  };
  for (const auto& [name, cell] : cases) {
    SCOPED_TRACE(name);
    // rfind() with position 0 can match at the start alone, so 0 means that the row begins with
    // this text. The closing comma and quote make sure the cell ends where expected.
    EXPECT_EQ(one_row(finished("id", name)).rfind("\"id\",\"send\"," + cell + ",\"", 0), 0u);
  }
}

// Durations are cut towards zero: 1500 - 3000 = -1500 ms gives -1, not -2, and the minus sign then
// earns the cell an apostrophe. A start of 0 is a real time and not a missing one. Speeds round
// ties to even (0.5 to 0, 1.5 to 2), and 1e12 is written out without an exponent.
TEST(HistoryCsv, DurationAndAverageSpeedCells) {
  struct Case {
    std::optional<std::int64_t> started, completed;
    double avg;
    const char* tail;  // started_ms .. avg_bytes_per_s
  };
  const std::vector<Case> cases = {
      {1000, 2999, 2.5, R"("1000","2999","1","2")"},
      {3000, 1500, 3.5, R"("3000","1500","'-1","4")"},
      {0, 999, 0.0, R"("0","999","0","0")"},
      {std::nullopt, 5, 0.5, R"("","5","","0")"},
      {5, std::nullopt, 1.5, R"("5","","","2")"},
      {1000, 1'000'000'000'000, 1234567.49, R"("1000","1000000000000","999999999","1234567")"},
      {1, 2, 1e12, R"("1","2","0","1000000000000")"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.tail);
    TransferView v = finished("id");
    v.started_at = c.started;
    v.completed_at = c.completed;
    v.avg_speed = c.avg;
    EXPECT_NE(one_row(v).find(std::string(",\"completed\",") + c.tail + ",\""), std::string::npos)
        << one_row(v);
  }
}

// Finished f1 and f2 and a running r1, in the store and in memory.
class EngineHistory : public ::testing::Test {
 protected:
  // ASSERT_TRUE inside the lambda leaves the lambda alone, so after a failed insert the
  // constructor still goes on to read f1 and f2 below.
  EngineHistory()
      : e_("Alpha", [](const std::filesystem::path& dir) {
          Result<Db> db = Db::open(dir / "korvexa.db");
          ASSERT_TRUE(db.has_value());
          std::int64_t at = 1000;
          for (auto [id, status] :
               {std::pair{"f1", Status::Completed}, std::pair{"f2", Status::Cancelled},
                std::pair{"r1", Status::Transferring}}) {
            StoredTransfer t = test::stored_transfer(id, at++);
            t.view.status = status;
            // Because of at++ above, f1 is made with 1000 and completed at 1001, f2 with 1001 and
            // 1002. r1 is made with 1002 and keeps the completion time that stored_transfer() gave
            // it.
            if (Status(status).finished()) t.view.completed_at = at;
            ASSERT_TRUE(db->insert_transfer(t, {}).has_value());
          }
        }) {
    // Finished transfers are held in memory until trimmed; put them back.
    Result<Db> db = Db::open(e_.db_file());
    for (const char* id : {"f1", "f2"}) {
      TransferView v = db->transfer(id).value()->view;
      e_->transfers.lock()->insert_or_assign(id, transfer::Transfer::make(v, false, true));
    }
  }

  std::vector<std::string> history_ids() {
    std::vector<std::string> ids;
    // The rows get a name because a loop directly over value() of a temporary result could read it
    // after its destruction.
    std::vector<TransferView> rows = e_.engine().history("", "all", "all").value();
    for (const TransferView& v : rows)
      ids.push_back(v.id);
    // Sorted so that the tests compare which ids are there, not their order.
    std::sort(ids.begin(), ids.end());
    return ids;
  }
  std::vector<std::string> memory_ids() {
    std::vector<std::string> ids;
    for (auto& [id, t] : e_->transfers.copy())
      ids.push_back(id);
    std::sort(ids.begin(), ids.end());
    return ids;
  }

  TestEngine e_;
};

// r1 is still running and so is not listed, although the store holds it. The export is compared
// with the unsorted listing, so it must have the same rows in the same order.
TEST_F(EngineHistory, ListingAndExportComeFromTheStore) {
  EXPECT_EQ(history_ids(), (std::vector<std::string>{"f1", "f2"}));
  auto failed = e_.engine().history("", "all", "failed").value();  // also selects cancelled
  ASSERT_EQ(failed.size(), 1u);
  EXPECT_EQ(failed[0].id, "f2");
  EXPECT_EQ(e_.engine().history_csv().value(),
            history::csv(e_.engine().history("", "all", "all").value()));
}

// Deleting the running r1 succeeds but leaves it in both places; the next call shows that a
// finished one goes from both.
TEST_F(EngineHistory, DeletingOneOrARunningTransfer) {
  ASSERT_TRUE(e_.engine().delete_history("r1").has_value());
  EXPECT_EQ(history_ids(), (std::vector<std::string>{"f1", "f2"}));
  EXPECT_EQ(memory_ids(), (std::vector<std::string>{"f1", "f2", "r1"}));
  EXPECT_EQ(e_->history_rev.load(), 1u);  // raised even though nothing matched

  ASSERT_TRUE(e_.engine().delete_history("f1").has_value());
  EXPECT_EQ(history_ids(), (std::vector<std::string>{"f2"}));
  EXPECT_EQ(memory_ids(), (std::vector<std::string>{"f2", "r1"}));
  EXPECT_EQ(e_->history_rev.load(), 2u);
}

TEST_F(EngineHistory, DeletingAllWithNoIdRemovesFinishedOnesFromStoreAndMemory) {
  ASSERT_TRUE(e_.engine().delete_history(std::nullopt).has_value());
  EXPECT_TRUE(history_ids().empty());
  EXPECT_EQ(memory_ids(), (std::vector<std::string>{"r1"}));
}

// An empty id used to clear the store's history but no transfer in memory,
// so deleted transfers stayed on screen.
TEST_F(EngineHistory, AnEmptyIdIsTakenAsNoId) {
  ASSERT_TRUE(e_.engine().delete_history("").has_value());
  EXPECT_TRUE(history_ids().empty());
  EXPECT_EQ(memory_ids(), (std::vector<std::string>{"r1"}));
  // One call raises the revision once, though two transfers went.
  EXPECT_EQ(e_->history_rev.load(), 1u);
}

// The trigger fires on UPDATE, so the deletion must reach the store as an update of rows, and f1
// and f2 are there to set it off. Its message turns up in the error code. Memory must still hold
// both, otherwise it would differ from the store after a refused deletion.
TEST_F(EngineHistory, FailedDeletionChangesNeitherMemoryNorTheRevision) {
  test::exec_sql(e_.db_file(),
                 "CREATE TRIGGER refuse BEFORE UPDATE ON transfers "
                 "BEGIN SELECT RAISE(ABORT, 'busy'); END;");
  Result<> r = e_.engine().delete_history(std::nullopt);
  ASSERT_FALSE(r.has_value());
  EXPECT_NE(r.error().code.find("busy"), std::string::npos);
  EXPECT_EQ(memory_ids(), (std::vector<std::string>{"f1", "f2", "r1"}));
  EXPECT_EQ(e_->history_rev.load(), 0u);
}

}  // namespace
}  // namespace korvexa
