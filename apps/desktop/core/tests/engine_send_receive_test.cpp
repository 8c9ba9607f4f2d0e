// Two engines in one process over in-memory sessions: whole transfers,
// damaged chunks, interruption and resume, cancel, pause and the speed
// limit, seen from both sides.

#include <fcntl.h>
#include <unistd.h>

#include <fstream>
#include <random>

#include <gtest/gtest.h>

#include "base/clock.hpp"
#include "db/db.hpp"
#include "engine/inner.hpp"
#include "rt/runtime.hpp"
#include "session/session.hpp"
#include "support/engine_fixture.hpp"
#include "support/session_fixture.hpp"
#include "support/temp_dir.hpp"
#include "support/wait.hpp"
#include "transfer/receive_plan.hpp"
#include "transfer/sender.hpp"

namespace korvexa {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using test::TestEngine;
using transfer::Ctl;
using transfer::Status;

constexpr std::uint32_t kChunk = 65536;

json::Value patch(std::string_view text) {
  return *json::parse(text);
}

void write_file(const fs::path& p, std::size_t size, unsigned seed) {
  fs::create_directories(p.parent_path());
  std::vector<char> bytes(size);
  std::mt19937 gen(seed);
  for (char& c : bytes)
    c = static_cast<char>(gen());
  std::ofstream(p, std::ios::binary).write(bytes.data(), static_cast<std::streamsize>(size));
}

std::string read_file(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), {}};
}

Status status_of(const TransferPtr& t) {
  return t ? t->status() : Status(Status::Pending);
}

struct Pair : ::testing::Test {
  TestEngine alpha{"Alpha"};
  TestEngine beta{"Beta"};
  std::optional<test::Joined> joined;
  test::TempDir src;

  void SetUp() override {
    ASSERT_TRUE(alpha.engine().update_settings(patch(R"({"chunkSizeKb":64})")).has_value());
    joined.emplace(alpha, beta);
  }
  void TearDown() override { joined.reset(); }

  fs::path receive_dir() { return beta->settings().receive_dir; }

  TransferPtr send(const std::vector<fs::path>& sources) {
    TransferPtr t = test::make_send(alpha.inner(), beta.id(), sources);
    sender::start(alpha.engine().shared(), t);
    return t;
  }
  TransferPtr incoming(const std::string& id) {
    TransferPtr t;
    test::wait_until([&] { return (t = beta->transfer(id)) != nullptr; });
    return t;
  }
  bool both(const TransferPtr& t, Status s) {
    return test::wait_until([&] {
      TransferPtr r = beta->transfer(t->id);
      return t->status() == s && r && r->status() == s && !r->started.load() && !t->started.load();
    });
  }
  std::optional<StoredTransfer> stored(Inner& e, const std::string& id) {
    Result<std::optional<StoredTransfer>> r = e.db.with([&](Db& d) { return d.transfer(id); });
    return r ? *r : std::nullopt;
  }
};

TEST_F(Pair, TreeArrivesIdenticalAndBothSidesComplete) {
  fs::path root = src.path() / "tree";
  fs::create_directories(root / "empty");
  write_file(root / "blank.txt", 0, 1);
  write_file(root / "sub" / "two_and_half.bin", kChunk * 5 / 2, 2);
  {
    // A large file that is mostly holes, with data at both ends.
    fs::path sparse = root / "sparse.img";
    int fd = ::open(sparse.c_str(), O_CREAT | O_WRONLY, 0644);
    ASSERT_GE(fd, 0);
    ASSERT_EQ(::pwrite(fd, "head", 4, 0), 4);
    ASSERT_EQ(::pwrite(fd, "tail", 4, 48 * 1048576 - 4), 4);
    ::close(fd);
  }
  TransferPtr t = send({root});
  ASSERT_TRUE(both(t, Status::Completed)) << status_of(t).word();

  fs::path got = receive_dir() / "tree";
  EXPECT_TRUE(fs::is_directory(got / "empty"));
  for (const char* name : {"blank.txt", "sub/two_and_half.bin", "sparse.img"})
    EXPECT_EQ(read_file(got / name), read_file(root / name)) << name;
  EXPECT_FALSE(fs::exists(receive_dir() / std::string(receiver::kPartialFolder)));

  // Both histories hold the finished transfer.
  for (Inner* e : {&alpha.inner(), &beta.inner()}) {
    Result<std::vector<TransferView>> h =
        e->db.with([](Db& d) { return d.history("", "all", "all"); });
    ASSERT_TRUE(h.has_value());
    ASSERT_EQ(h->size(), 1u);
    EXPECT_EQ((*h)[0].id, t->id);
    EXPECT_EQ((*h)[0].status, Status::Completed);
    EXPECT_EQ((*h)[0].done_files, 3u);
  }
}

}  // namespace
}  // namespace korvexa
