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
#include "protocol/frame.hpp"
#include "rt/runtime.hpp"
#include "session/connector.hpp"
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
using test::read_file;
using test::TestEngine;
using test::write_random_file;
using transfer::Ctl;
using transfer::Status;

constexpr std::uint32_t kChunk = 65536;

json::Value patch(std::string_view text) {
  return *json::parse(text);
}

// The sender's end of each channel passes its binary messages through
// `tamper` first: it may change a frame, swallow it (nullopt) or pass it.
using Tamper = std::function<std::optional<protocol::SharedBytes>(protocol::SharedBytes)>;

class TamperChannel final : public session::DataChannel {
 public:
  TamperChannel(std::shared_ptr<session::DataChannel> inner, Tamper tamper)
      : inner_(std::move(inner)), tamper_(std::move(tamper)) {}
  const std::string& label() const override { return inner_->label(); }
  std::size_t max_message_size() const override { return inner_->max_message_size(); }
  rt::awaitable<Result<void>> send_text(std::string text) override {
    return inner_->send_text(std::move(text));
  }
  rt::awaitable<Result<void>> send_binary(protocol::SharedBytes bytes) override {
    std::optional<protocol::SharedBytes> out = tamper_(std::move(bytes));
    if (!out) return ok();
    return inner_->send_binary(std::move(*out));
  }
  std::size_t buffered_amount() const override { return inner_->buffered_amount(); }
  void set_low_threshold(std::size_t bytes) override { inner_->set_low_threshold(bytes); }
  rt::awaitable<void> wait_low() override { return inner_->wait_low(); }
  rt::awaitable<std::optional<session::ChannelMessage>> receive() override {
    return inner_->receive();
  }
  void close() override { inner_->close(); }
  rt::WatchReceiver<session::ChannelState> state() const override { return inner_->state(); }

 private:
  static rt::awaitable<Result<void>> ok() { co_return Result<void>{}; }
  std::shared_ptr<session::DataChannel> inner_;
  Tamper tamper_;
};

class TamperExchange final : public session::Connector {
 public:
  TamperExchange(std::shared_ptr<session::MemoryExchange> inner, Tamper tamper)
      : inner_(std::move(inner)), tamper_(std::move(tamper)) {}
  rt::awaitable<Result<session::OfferedChannel>> offer(
      std::shared_ptr<session::ChannelSession> s) override {
    Result<session::OfferedChannel> o = co_await inner_->offer(std::move(s));
    if (o) o->channel = std::make_shared<TamperChannel>(o->channel, tamper_);
    co_return o;
  }
  rt::awaitable<Result<std::shared_ptr<session::DataChannel>>> answer(
      std::shared_ptr<session::ChannelSession> s, json::Value body) override {
    return inner_->answer(std::move(s), std::move(body));
  }

 private:
  std::shared_ptr<session::MemoryExchange> inner_;
  Tamper tamper_;
};

// A copy of a frame with one payload byte flipped.
protocol::SharedBytes flipped(const protocol::SharedBytes& frame) {
  std::vector<std::uint8_t> bytes(frame.data(), frame.data() + frame.size());
  bytes.back() ^= 0xff;
  return protocol::SharedBytes::adopt(std::move(bytes));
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

  // Frames from alpha to beta go through `tamper` from now on.
  void tamper_with(Tamper tamper) {
    auto c = std::make_shared<TamperExchange>(joined->exchange, std::move(tamper));
    alpha->connector.with([&](auto& slot) { slot = c; });
  }
  std::size_t records(const std::string& id, std::uint32_t file) {
    Result<std::vector<VerifiedChunk>> r = beta->db.with([&](Db& d) { return d.chunks(id, file); });
    return r ? r->size() : 0;
  }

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
  write_random_file(root / "blank.txt", 0, 1);
  write_random_file(root / "sub" / "two_and_half.bin", kChunk * 5 / 2, 2);
  {
    // A large file that is mostly holes, with data at both ends.
    fs::path sparse = root / "sparse.img";
    int fd = ::open(sparse.c_str(), O_CREAT | O_WRONLY, 0644);
    ASSERT_GE(fd, 0);
    ASSERT_EQ(::pwrite(fd, "head", 4, 0), 4);
    ASSERT_EQ(::pwrite(fd, "tail", 4, 8 * 1048576 - 4), 4);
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

// With a budget of one chunk for alpha's sends and one for beta's receives,
// three transfers at once still all arrive: readers wait for room in order,
// a receive waits for its buffer before it accepts, and neither engine ever
// holds more chunk bytes than its budget.
TEST_F(Pair, TransfersAtOnceStayWithinTheChunkBudget) {
  alpha->chunk_budget.sends = transfer::BytePool::make(kChunk);
  beta->chunk_budget.receives = transfer::BytePool::make(kChunk);
  std::vector<TransferPtr> sends;
  for (int i = 0; i < 3; ++i) {
    const fs::path file = src / ("f" + std::to_string(i));
    write_random_file(file, kChunk * 10 + 7, 10 + i);
    sends.push_back(send({file}));
  }
  for (const TransferPtr& t : sends)
    ASSERT_TRUE(both(t, Status::Completed))
        << t->status().word() << " " << t->state.view.error.value_or("-") << " "
        << status_of(beta->transfer(t->id)).word() << " " << alpha->chunk_budget.sends->in_use()
        << " " << beta->chunk_budget.receives->in_use();
  for (int i = 0; i < 3; ++i) {
    const std::string name = "f" + std::to_string(i);
    EXPECT_EQ(read_file(receive_dir() / name), read_file(src / name));
  }
  EXPECT_EQ(alpha->chunk_budget.sends->peak(), kChunk);
  EXPECT_EQ(beta->chunk_budget.receives->peak(), kChunk);
  EXPECT_EQ(alpha->chunk_budget.sends->in_use(), 0u);
  EXPECT_EQ(beta->chunk_budget.receives->in_use(), 0u);
}

// A frame of chunk 1 arrives damaged once: its ack says not ok, the file
// end asks for it again, and the file still arrives whole.
TEST_F(Pair, DamagedChunkIsSentAgain) {
  write_random_file(src / "a.bin", kChunk * 3, 3);
  std::atomic<int> damaged{0};
  tamper_with([&](protocol::SharedBytes frame) -> std::optional<protocol::SharedBytes> {
    Result<protocol::Frame> f = protocol::decode_frame(frame);
    if (f && f->data() && f->data()->chunk == 1 && damaged.fetch_add(1) == 0) return flipped(frame);
    return frame;
  });
  TransferPtr t = send({src / "a.bin"});
  ASSERT_TRUE(both(t, Status::Completed)) << t->status().word();
  EXPECT_EQ(read_file(receive_dir() / "a.bin"), read_file(src / "a.bin"));
  EXPECT_GE(damaged.load(), 2);  // the damaged frame and its re-send
}

// A chunk that never arrives intact: the sixth file end that lacks it ends
// the transfer "integrity" on both sides.
TEST_F(Pair, SixthMissingRequestFailsIntegrity) {
  write_random_file(src / "a.bin", kChunk * 2, 4);
  std::atomic<int> sends{0};
  tamper_with([&](protocol::SharedBytes frame) -> std::optional<protocol::SharedBytes> {
    Result<protocol::Frame> f = protocol::decode_frame(frame);
    if (f && f->data() && f->data()->chunk == 0) {
      if (f->data()->offset == 0) sends.fetch_add(1);
      return flipped(frame);
    }
    return frame;
  });
  TransferPtr t = send({src / "a.bin"});
  ASSERT_TRUE(both(t, Status::Failed)) << t->status().word();
  EXPECT_EQ(t->view().error, "integrity");
  EXPECT_EQ(beta->transfer(t->id)->view().error, "integrity");
  EXPECT_EQ(sends.load(), 6);  // the first send and five re-sends
  EXPECT_FALSE(fs::exists(receive_dir() / "a.bin"));
}

// The link fails in the middle of a file; the next attempt sends only what
// the receiver lacks, also after its partial file lost a chunk on disk and
// gained bytes past its end.
TEST_F(Pair, InterruptedThenResumedSendsOnlyWhatIsMissing) {
  constexpr std::uint32_t kChunks = 24;
  write_random_file(src / "big.bin", kChunk * kChunks, 5);
  std::atomic<bool> first_attempt{true};
  std::atomic<int> passed{0};
  std::atomic<int> second{0};
  tamper_with([&](protocol::SharedBytes frame) -> std::optional<protocol::SharedBytes> {
    Result<protocol::Frame> f = protocol::decode_frame(frame);
    if (!first_attempt.load()) {
      if (f && f->chunk_end()) second.fetch_add(1);
      return frame;
    }
    if (passed.load() >= 10) return std::nullopt;  // the rest is lost on the way
    if (f && f->chunk_end()) passed.fetch_add(1);
    return frame;
  });
  TransferPtr t = send({src / "big.bin"});
  ASSERT_TRUE(test::wait_until([&] { return records(t->id, 0) == 10; }));
  joined->exchange->drop_all();
  ASSERT_TRUE(test::wait_until([&] {
    TransferPtr r = beta->transfer(t->id);
    return t->status() == Status::Interrupted && !t->started.load() && r &&
           r->status() == Status::Interrupted && !r->started.load();
  }));
  EXPECT_EQ(t->view().error, "connection-lost");

  // Damage on disk while nothing runs: chunk 2 altered, and trailing bytes.
  fs::path part = receiver::partial_file(receiver::partial_folder(receive_dir(), t->id), 0);
  {
    int fd = ::open(part.c_str(), O_WRONLY);
    ASSERT_GE(fd, 0);
    ASSERT_EQ(::pwrite(fd, "XX", 2, 2 * kChunk + 7), 2);
    ASSERT_EQ(::pwrite(fd, "trailing", 8, kChunk * kChunks + 100), 8);
    ::close(fd);
  }
  first_attempt.store(false);
  sender::start(alpha.engine().shared(), t);
  ASSERT_TRUE(both(t, Status::Completed)) << t->status().word();
  EXPECT_EQ(read_file(receive_dir() / "big.bin"), read_file(src / "big.bin"));
  EXPECT_EQ(second.load(), static_cast<int>(kChunks - 10 + 1));
}

// A cancel or pause given while the session is still being set up is
// applied when the run begins.
TEST_F(Pair, CancelWhileConnectingEndsCancelled) {
  write_random_file(src / "a.bin", kChunk * 4, 6);
  TransferPtr t = test::make_send(alpha.inner(), beta.id(), {src / "a.bin"});
  sender::start(alpha.engine().shared(), t);
  alpha->cancel(t->id);
  ASSERT_TRUE(test::wait_until([&] { return t->status() == Status::Cancelled && !t->started; }));
  EXPECT_EQ(t->view().error, std::nullopt);
  EXPECT_FALSE(fs::exists(receive_dir() / "a.bin"));
}

TEST_F(Pair, PauseWhileConnectingThenResumeReachesThePeer) {
  write_random_file(src / "a.bin", kChunk * 4, 7);
  TransferPtr t = test::make_send(alpha.inner(), beta.id(), {src / "a.bin"});
  sender::start(alpha.engine().shared(), t);
  alpha->pause(t->id);
  TransferPtr r = incoming(t->id);
  ASSERT_TRUE(r);
  ASSERT_TRUE(test::wait_until([&] {
    return t->status() == Status::Paused && r->status() == Status::Paused;
  })) << t->status().word()
      << " " << r->status().word();
  alpha->resume(t->id);
  ASSERT_TRUE(both(t, Status::Completed)) << t->status().word();
  EXPECT_EQ(read_file(receive_dir() / "a.bin"), read_file(src / "a.bin"));
}

// The receiver pauses: the sender is told and stops; a resume from the
// receiver lets the transfer finish.
TEST_F(Pair, ReceiverPauseReachesTheSender) {
  ASSERT_TRUE(alpha.engine().update_settings(patch(R"({"speedLimitKb":2048})")).has_value());
  write_random_file(src / "a.bin", kChunk * 40, 8);
  TransferPtr t = send({src / "a.bin"});
  TransferPtr r = incoming(t->id);
  // Both in the data phase, where a pause counts.
  ASSERT_TRUE(test::wait_until([&] {
    return t->status() == Status::Transferring && r->status() == Status::Transferring &&
           r->live_bytes.load() > 0;
  }));
  beta->pause(t->id);
  ASSERT_TRUE(test::wait_until([&] { return t->status() == Status::Paused; }))
      << t->status().word();
  EXPECT_EQ(r->status(), Status::Paused);
  ASSERT_TRUE(alpha.engine().update_settings(patch(R"({"speedLimitKb":0})")).has_value());
  beta->resume(t->id);
  ASSERT_TRUE(both(t, Status::Completed)) << t->status().word();
}

// A session can learn only during a transfer that its path is a relay (the
// peer's relay candidate may come after the channel opened): both sides'
// transfers then end marked relayed, in memory and in their rows.
TEST_F(Pair, RelayLearntDuringTheTransferMarksBothTransfers) {
  ASSERT_TRUE(alpha.engine().update_settings(patch(R"({"speedLimitKb":2048})")).has_value());
  write_random_file(src / "a.bin", kChunk * 40, 10);
  TransferPtr t = send({src / "a.bin"});
  TransferPtr r = incoming(t->id);
  ASSERT_TRUE(test::wait_until(
      [&] { return t->status() == Status::Transferring && r->status() == Status::Transferring; }));
  EXPECT_FALSE(t->view().relay);
  EXPECT_FALSE(r->view().relay);
  for (Inner* e : {&alpha.inner(), &beta.inner()})
    e->sessions.with([](IdMap<SessionPtr>& m) {
      for (auto& [sid, s] : m)
        if (auto c = std::dynamic_pointer_cast<session::ChannelSession>(s)) c->set_relay(true);
    });
  ASSERT_TRUE(both(t, Status::Completed)) << t->status().word();
  EXPECT_TRUE(t->view().relay);
  EXPECT_TRUE(beta->transfer(t->id)->view().relay);
  for (Inner* e : {&alpha.inner(), &beta.inner()}) {
    std::optional<StoredTransfer> row = stored(*e, t->id);
    ASSERT_TRUE(row);
    EXPECT_TRUE(row->view.relay);
  }
}

// Cancelling a running receive: the receive task owns the transfer, so the
// partial folder is removed by that task once its writer has stopped, and
// both sides end cancelled.
TEST_F(Pair, ReceiverCancelMidTransferEndsBothCancelled) {
  ASSERT_TRUE(alpha.engine().update_settings(patch(R"({"speedLimitKb":1024})")).has_value());
  write_random_file(src / "a.bin", kChunk * 40, 9);
  TransferPtr t = send({src / "a.bin"});
  TransferPtr r = incoming(t->id);
  ASSERT_TRUE(test::wait_until([&] { return records(t->id, 0) >= 2; }));
  EXPECT_TRUE(r->started.load());
  beta->cancel(t->id);
  ASSERT_TRUE(both(t, Status::Cancelled)) << t->status().word() << " " << r->status().word();
  fs::path partial = receive_dir() / std::string(receiver::kPartialFolder);
  EXPECT_TRUE(test::wait_until([&] { return !fs::exists(partial); }));
  EXPECT_FALSE(fs::exists(receive_dir() / "a.bin"));
}

// With 100 KiB/s every full piece reserves 0.32 s on one time line shared
// by all sends.
TEST(SpeedLimit, HoldsTheRateOnTheManualClock) {
  TestEngine e;
  ASSERT_TRUE(e.engine().update_settings(patch(R"({"speedLimitKb":100})")).has_value());
  clock::Manual manual;
  std::atomic<int> sent{0};
  auto pieces = [&](int n) -> rt::awaitable<void> {
    for (int i = 0; i < n; ++i) {
      co_await sender::pace(e.inner(), sender::kPiece);
      sent.fetch_add(1);
    }
  };
  rt::spawn(pieces(10));
  rt::spawn(pieces(10));
  ASSERT_TRUE(test::wait_until([&] { return sent.load() >= 1; }));
  for (int step = 1; step <= 20; ++step) {
    manual.advance(320ms);
    // After k slots of 0.32 s, k + 1 pieces may have gone.
    ASSERT_TRUE(test::wait_until([&] { return sent.load() >= std::min(step + 1, 20); }));
    EXPECT_LE(sent.load(), step + 1);
  }
  EXPECT_EQ(sent.load(), 20);
}

}  // namespace
}  // namespace korvexa
