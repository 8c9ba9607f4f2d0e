// Resuming a receive from its partial files: which recorded chunks are
// still intact, what happens to the records of the others, trailing bytes
// cut off before a file is checked, and the runs of the "have" answer.

#include <gtest/gtest.h>

#include <atomic>
#include <fstream>
#include <iterator>
#include <map>
#include <string>
#include <thread>
#include <vector>

#include "base/crypto.hpp"
#include "base/log.hpp"
#include "support/store_fixture.hpp"
#include "support/stored_rows.hpp"
#include "support/temp_dir.hpp"
#include "transfer/chunker.hpp"
#include "transfer/resume.hpp"
#include "transfer/verifier.hpp"

using namespace korvexa;
namespace fs = std::filesystem;

namespace {

constexpr std::uint32_t kChunk = 65536;
constexpr std::uint64_t kTwoAndAHalf = kChunk * 5 / 2;

// Bytes that differ from chunk to chunk.
std::string content(std::uint64_t size, char seed = 'a') {
  std::string s(size, '\0');
  for (std::uint64_t i = 0; i < size; ++i)
    s[i] = static_cast<char>(seed + (i * 7 + i / kChunk) % 23);
  return s;
}

void write(const fs::path& p, std::string_view bytes) {
  fs::create_directories(p.parent_path());
  std::ofstream(p, std::ios::binary) << bytes;
}

std::string read(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), {}};
}

// The records of every chunk of `bytes` as the data path stores them.
std::vector<VerifiedChunk> records_of(std::string_view bytes) {
  std::vector<VerifiedChunk> out;
  for (std::uint32_t c = 0; c < chunker::chunk_count(bytes.size(), kChunk); ++c)
    out.push_back({c, crypto::sha256(bytes.substr(std::uint64_t{c} * kChunk, kChunk))});
  return out;
}

std::vector<std::uint32_t> indexes(std::span<const VerifiedChunk> records) {
  std::vector<std::uint32_t> out;
  for (const auto& r : records)
    out.push_back(r.chunk);
  return out;
}

}  // namespace

TEST(Verifier, DamagedChunks) {
  const std::string data = content(kTwoAndAHalf);
  const auto all = records_of(data);  // chunks 0, 1, 2 (half)
  auto wrong = all;
  wrong[0].hash[0] ^= 1;
  using Chunks = std::vector<std::uint32_t>;
  struct Case {
    const char* what;
    std::string on_disk;  // "-" for no file
    std::vector<VerifiedChunk> records;
    Chunks damaged;
  };
  std::string flipped = data;
  flipped[kChunk + 10] ^= 0x40;
  const Case cases[] = {
      {"intact", data, all, {}},
      {"a byte changed", flipped, all, {1}},
      {"cut inside chunk 1", data.substr(0, kChunk + 100), all, {1, 2}},
      {"last chunk shorter", data.substr(0, kTwoAndAHalf - 1), all, {2}},
      {"extra bytes are not a chunk", data + "tail", all, {}},
      {"no file", "-", all, {0, 1, 2}},
      {"wrong record", data, wrong, {0}},
      {"index past the end", data, {all[1], {3, all[0].hash}}, {3}},
      {"list order kept", flipped.substr(0, kChunk), {all[2], all[1], all[0]}, {2, 1}},
  };
  for (const Case& c : cases) {
    test::TempDir dir;
    const fs::path part = dir / "0.part";
    if (c.on_disk != "-") write(part, c.on_disk);
    EXPECT_EQ(verifier::damaged_chunks(part, data.size(), kChunk, c.records), c.damaged) << c.what;
  }
}

TEST(Verifier, FitPartialCutsOnlyTrailingBytes) {
  struct Case {
    const char* what;
    std::string on_disk;  // "-" for no file
    std::uint64_t size;
    std::string after;
  };
  const Case cases[] = {
      {"longer", "abcdefgh", 5, "abcde"},  {"exact", "abcde", 5, "abcde"},
      {"shorter stays", "abc", 5, "abc"},  {"absent, empty file", "-", 0, ""},
      {"absent, larger file", "-", 5, ""}, {"to nothing", "abc", 0, ""},
  };
  for (const Case& c : cases) {
    test::TempDir dir;
    const fs::path part = dir / "0.part";
    if (c.on_disk != "-") write(part, c.on_disk);
    ASSERT_TRUE(verifier::fit_partial(part, c.size)) << c.what;
    EXPECT_EQ(read(part), c.after) << c.what;
  }
  test::TempDir dir;
  EXPECT_FALSE(verifier::fit_partial(dir / "missing" / "0.part", 1));
}

class Resume : public test::StoreFixture {
 protected:
  static constexpr const char* kId = "fedcba9876543210fedcba9876543210";

  void SetUp() override {
    StoreFixture::SetUp();
    ASSERT_TRUE(db->insert_transfer(test::stored_transfer(kId), {}));
  }

  // Stores the records of `bytes` for file `index` and writes `on_disk` as
  // its partial file ("-": none).
  void partial(std::uint32_t index, std::string_view bytes, std::string_view on_disk) {
    for (const VerifiedChunk& r : records_of(bytes))
      ASSERT_TRUE(db->add_chunk(kId, index, r.chunk, r.hash));
    if (on_disk != "-") write(receiver::partial_file(folder(), index), on_disk);
  }

  fs::path folder() const { return receiver::partial_folder(dest.path(), kId); }

  static receiver::PlanEntry entry(std::uint32_t index, std::uint64_t size,
                                   receiver::FileState state = receiver::FileState::pending,
                                   bool is_folder = false) {
    receiver::PlanEntry e;
    e.index = index;
    e.item.p = "f" + std::to_string(index);
    e.item.s = size;
    if (is_folder) e.item.d = 1;
    e.dest = e.item.p;
    e.state = state;
    return e;
  }

  std::vector<std::uint32_t> stored(std::uint32_t index) {
    auto r = db->chunks(kId, index);
    EXPECT_TRUE(r);
    return indexes(*r);
  }

  test::TempDir dest;
};

TEST_F(Resume, DamagedChunksAreForgottenAndIntactOnesHeld) {
  using receiver::FileState;
  const std::string data = content(kTwoAndAHalf);
  std::string tampered = data;
  tampered[kChunk * 2 + 1] ^= 1;

  partial(0, data, tampered);                                  // chunk 2 altered
  partial(1, data, data.substr(0, kChunk + 1));                // cut short: 1 and 2 lost
  partial(2, data, "-");                                       // removed while interrupted
  partial(3, data, data + "trailing bytes");                   // too long: cut, all held
  partial(4, data, "-");                                       // skipped: never examined
  partial(6, data, "-");                                       // empty file: never examined
  partial(7, data, "-");                                       // folder: never examined
  partial(5, data.substr(0, kChunk), data.substr(0, kChunk));  // intact, record of chunk 0 only
  const std::vector plan = {entry(0, kTwoAndAHalf),
                            entry(1, kTwoAndAHalf),
                            entry(2, kTwoAndAHalf),
                            entry(3, kTwoAndAHalf),
                            entry(4, kTwoAndAHalf, FileState::skipped),
                            entry(5, kTwoAndAHalf),
                            entry(6, 0),
                            entry(7, 0, FileState::pending, true),
                            entry(8, kTwoAndAHalf)};  // no records

  log::Capture log("korvexa_core::transfer::resume");
  resume::HeldChunks held;
  {
    Guarded<Db> guarded(std::move(*db));
    Result<receiver::UniqueFd> dir = receiver::open_partial_folder(dest.path(), kId, false);
    ASSERT_TRUE(dir);
    held = resume::verify_partials(guarded, kId, dir->get(), kChunk, plan);
    db.emplace(std::move(*guarded.lock()));
  }

  const auto digests = records_of(data);
  auto held_of = [&](std::vector<std::uint32_t> chunks) {
    std::map<std::uint32_t, ChunkDigest> m;
    for (const auto c : chunks)
      m.emplace(c, digests[c].hash);
    return m;
  };
  const resume::HeldChunks expected = {
      {0, held_of({0, 1})}, {1, held_of({0})}, {2, {}}, {3, held_of({0, 1, 2})}, {5, held_of({0})},
  };
  EXPECT_EQ(held, expected);

  EXPECT_EQ(stored(0), (std::vector<std::uint32_t>{0, 1}));
  EXPECT_EQ(stored(1), (std::vector<std::uint32_t>{0}));
  EXPECT_TRUE(stored(2).empty());
  EXPECT_EQ(stored(3), (std::vector<std::uint32_t>{0, 1, 2}));
  for (const std::uint32_t untouched : {4, 6, 7})
    EXPECT_EQ(stored(untouched), (std::vector<std::uint32_t>{0, 1, 2})) << untouched;
  EXPECT_EQ(read(receiver::partial_file(folder(), 3)), data) << "trailing bytes cut";

  const std::vector<log::Line> expected_log = {
      {spdlog::level::info, "discarding 1 damaged chunk(s)"},
      {spdlog::level::info, "discarding 2 damaged chunk(s)"},
      {spdlog::level::info, "discarding 3 damaged chunk(s)"},
  };
  EXPECT_EQ(log.lines(), expected_log);
}

// A kill between moving a file into place and recording it left the file
// pending with its partial file gone: the resume received it again as
// "name (1)". A file at its planned place with exactly the recorded chunks
// is now recognised and recorded done there; anything else is received.
TEST_F(Resume, AFilePlacedButNotRecordedIsRecognised) {
  constexpr const char* kOther = "0123456789abcdef0123456789abcdef";
  const std::string data = content(kTwoAndAHalf);
  std::vector<StoredFile> files;
  std::vector<receiver::PlanEntry> plan;
  for (std::uint32_t i = 0; i < 4; ++i) {
    receiver::PlanEntry e = entry(i, i == 3 ? 0 : kTwoAndAHalf);
    e.item.m = 1'700'000'000'000;
    files.push_back(StoredFile{e.item, e.dest, "pending", std::nullopt, i});
    plan.push_back(e);
  }
  ASSERT_TRUE(db->insert_transfer(test::stored_transfer(kOther), files));
  for (std::uint32_t i = 0; i < 3; ++i)
    for (const VerifiedChunk& r : records_of(data))
      ASSERT_TRUE(db->add_chunk(kOther, i, r.chunk, r.hash));
  write(dest.path() / "f0", data);  // placed, not recorded
  std::string changed = data;
  changed[7] ^= 1;
  write(dest.path() / "f1", changed);  // someone else's file of that name
  write(dest.path() / "f2", data);     // its partial file is still there
  write(receiver::partial_file(receiver::partial_folder(dest.path(), kOther), 2), data);
  write(dest.path() / "f3", "");  // empty, with the manifest's time
  fs::last_write_time(dest.path() / "f3",
                      fs::file_time_type(std::chrono::milliseconds(1'700'000'000'000) -
                                         std::chrono::duration_cast<std::chrono::milliseconds>(
                                             fs::file_time_type::clock::now().time_since_epoch() -
                                             std::chrono::system_clock::now().time_since_epoch())));

  Guarded<Db> guarded(std::move(*db));
  Result<receiver::UniqueFd> dir = receiver::open_partial_folder(dest.path(), kOther, false);
  ASSERT_TRUE(dir);
  resume::recognise_placed(guarded, kOther, dir->get(), dest.path(), kChunk, plan);
  db.emplace(std::move(*guarded.lock()));

  using receiver::FileState;
  EXPECT_EQ(plan[0].state, FileState::done);
  EXPECT_EQ(plan[0].final_path, (dest.path() / "f0").string());
  EXPECT_EQ(plan[1].state, FileState::pending) << "other bytes";
  EXPECT_EQ(plan[2].state, FileState::pending) << "still partial";
  Result<std::vector<StoredFile>> rows = db->files(kOther);
  ASSERT_TRUE(rows);
  EXPECT_EQ((*rows)[0].status, "done");
  EXPECT_EQ((*rows)[1].status, "pending");
  EXPECT_EQ(plan[3].state == FileState::done, (*rows)[3].status == "done");
}

// The re-read of partial files on resume ran inside one database call, so
// every storage call of the engine (another transfer saving its chunks, the
// network threads behind it) waited for the whole file. The lock is now
// taken per storage call: other calls go through while a large file is read.
TEST_F(Resume, StorageCallsGoOnWhileALargePartialFileIsChecked) {
  constexpr std::uint64_t kLarge = 64ull * 1048576;
  const std::string data = content(kLarge);
  partial(0, data, data);
  const std::vector plan = {entry(0, kLarge)};
  Guarded<Db> guarded(std::move(*db));
  Result<receiver::UniqueFd> dir = receiver::open_partial_folder(dest.path(), kId, false);
  ASSERT_TRUE(dir);
  std::atomic<bool> checking{true};
  std::atomic<int> calls_meanwhile{0};
  std::thread other([&] {
    while (checking.load()) {
      (void)guarded.with([&](Db& d) { return d.chunks(kId, 7); });
      if (checking.load()) calls_meanwhile.fetch_add(1);
    }
  });
  const resume::HeldChunks held = resume::verify_partials(guarded, kId, dir->get(), kChunk, plan);
  checking.store(false);
  other.join();
  db.emplace(std::move(*guarded.lock()));
  EXPECT_EQ(held.at(0).size(), chunker::chunk_count(kLarge, kChunk));
  EXPECT_GT(calls_meanwhile.load(), 3);
}

TEST(HaveRanges, Runs) {
  using Runs = std::vector<std::array<std::uint32_t, 2>>;
  struct Case {
    std::vector<std::uint32_t> chunks;
    Runs runs;
  };
  const std::uint32_t top = 4294967295U;
  const Case cases[] = {
      {{}, {}},
      {{4}, {{4, 4}}},
      {{0, 1, 2, 5, 7, 8}, {{0, 2}, {5, 5}, {7, 8}}},
      {{0, 2, 4}, {{0, 0}, {2, 2}, {4, 4}}},
      {{top - 1, top}, {{top - 1, top}}},
  };
  for (const Case& c : cases)
    EXPECT_EQ(resume::have_ranges(c.chunks), c.runs);
}
