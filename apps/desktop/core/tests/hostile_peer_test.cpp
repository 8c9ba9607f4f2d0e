// The receiving side fed by a peer that does not play by the rules, over a
// real session between two engines: what it may make this device hold, how
// long it may keep things open, where its bytes may land, and what it may
// put on the screen.

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>

#include <gtest/gtest.h>

#include "base/clock.hpp"
#include "base/crypto.hpp"
#include "base/json.hpp"
#include "engine/inner.hpp"
#include "protocol/frame.hpp"
#include "rt/runtime.hpp"
#include "session/session.hpp"
#include "support/engine_fixture.hpp"
#include "support/raw_sender.hpp"
#include "support/session_fixture.hpp"
#include "support/temp_dir.hpp"
#include "support/wait.hpp"
#include "transfer/receive_checks.hpp"
#include "transfer/receive_plan.hpp"
#include "transfer/receiver.hpp"
#include "validation/validation.hpp"

namespace korvexa {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using protocol::Control;
using protocol::ManifestItem;
using test::TestEngine;

constexpr const char* kId = "00112233445566778899aabbccddeeff";
constexpr std::uint32_t kChunk = 65536;

ManifestItem file_item(std::string path, std::uint64_t size) {
  return ManifestItem{std::move(path), size, 1'700'000'000'000, std::nullopt, std::nullopt};
}

// The whole of `bytes` as one chunk of file `f`: its data frame and its end.
void send_chunk(test::RawSender& raw, std::uint32_t f, std::string_view bytes) {
  const auto* data = reinterpret_cast<const std::uint8_t*>(bytes.data());
  const std::span<const std::uint8_t> span(data, bytes.size());
  raw.send_frame(protocol::encode_data(raw.stream, f, 0, 0, span));
  const auto digest = crypto::sha256(span);
  raw.send_frame(protocol::encode_chunk_end(raw.stream, f, 0,
                                            static_cast<std::uint32_t>(bytes.size()), digest));
}

std::string read_text(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), {}};
}

// The manual clock, installed once the timers armed before it (in real time:
// the schedulers' 500 ms ticks) have fired, so that none of them sees the
// whole advance as one gap and takes it for the machine waking from sleep.
std::unique_ptr<clock::Manual> manual_clock() {
  auto manual = std::make_unique<clock::Manual>(now_ms());
  std::this_thread::sleep_for(600ms);
  return manual;
}

struct Hostile : ::testing::Test {
  TestEngine alpha{"Alpha"};
  TestEngine beta{"Beta"};
  std::optional<test::Joined> joined;
  test::RawSender raw;

  void SetUp() override {
    joined.emplace(alpha, beta);
    Result<session::ChannelSessionPtr> s =
        rt::block_on(session::connect(alpha.engine().shared(), beta.id()));
    ASSERT_TRUE(s.has_value()) << s.error().code;
    raw.session = *s;
    raw.next_stream();
  }
  void TearDown() override { joined.reset(); }

  [[nodiscard]] fs::path receive_dir() const { return beta->settings().receive_dir; }
  [[nodiscard]] Control::Offer offer_of(std::uint64_t size, std::uint32_t files) const {
    return Control::Offer{raw.stream, kId, "things", "files", size, files, kChunk, false};
  }
};

// An item of 16 segments of 250 bytes: a path the checks let through, of
// about 4 KB.
std::string long_path(std::size_t n) {
  std::string p;
  for (int seg = 0; seg < 16; ++seg) {
    if (!p.empty()) p += '/';
    std::string s = std::to_string(n) + "-" + std::to_string(seg);
    p += s + std::string(250 - s.size(), 'x');
  }
  return p;
}

// Before, every item was kept until "manifest-end" and only then checked,
// so 200000 items of 4 KB paths (800 MB) were held per stream. Now the whole
// manifest is held to a budget and refused beyond it.
TEST_F(Hostile, ManifestBeyondItsBudgetIsRefused) {
  constexpr std::uint32_t kFiles = 200000;
  raw.send(offer_of(0, kFiles));
  const std::size_t item_bytes = receiver::held_bytes(file_item(long_path(0), 0));
  const std::size_t allowed = receiver::kManifestBytes / item_bytes;
  std::size_t sent = 0;
  std::optional<Control> reply;
  while (sent < kFiles && !reply) {
    std::vector<ManifestItem> items;
    for (int i = 0; i < 40; ++i)
      items.push_back(file_item(long_path(sent++), 0));
    raw.send(Control::Manifest{raw.stream, std::move(items)});
    reply = raw.poll();
  }
  if (!reply) reply = raw.next();
  ASSERT_TRUE(reply && reply->as<Control::Reject>());
  EXPECT_EQ(reply->as<Control::Reject>()->reason, "invalid");
  // The receiver stopped at its budget; what was still on its way in the
  // channel's buffers when the refusal came back makes up the rest.
  EXPECT_GT(sent, allowed / 2);
  EXPECT_LT(sent * item_bytes, 4 * receiver::kManifestBytes);
}

// Items are refused as they arrive, not at the end.
TEST_F(Hostile, BadItemIsRefusedOnArrival) {
  const std::vector<ManifestItem> bad = {
      file_item("../escape", 0),
      file_item(std::string(300, 'n'), 0),
      ManifestItem{"a.bin", 0, 0, std::string(256, 't'), std::nullopt},
      ManifestItem{"folder", 5, 0, std::nullopt, std::uint8_t{1}},
  };
  for (const ManifestItem& item : bad) {
    raw.next_stream();
    raw.send(offer_of(0, 3));
    raw.send(Control::Manifest{raw.stream, {item}});
    EXPECT_EQ(raw.reject_reason(), "invalid") << item.p.substr(0, 20);
  }
}

// Before, the 60 s restarted with every message, so a trickle of one item a
// minute kept the stream in the manifest phase for ever.
TEST_F(Hostile, ManifestPhaseHasOneDeadline) {
  std::unique_ptr<clock::Manual> manual = manual_clock();
  raw.send(offer_of(0, 100));
  for (int i = 0; i < 5; ++i) {
    test::advance_in_steps(*manual, 15s);
    raw.send(Control::Manifest{raw.stream, {file_item("f" + std::to_string(i), 0)}});
  }
  EXPECT_EQ(raw.reject_reason(), "timeout");
}

// A file "fa" and an item "fa/b" below it passed the checks and failed with
// "disk" once data had come; now the offer is refused before anything.
TEST_F(Hostile, FileAboveAnotherItemIsRefused) {
  const std::vector<ManifestItem> items = {file_item("fa", 3), file_item("fa/b", 4)};
  raw.offer(offer_of(7, 2), items);
  EXPECT_EQ(raw.reject_reason(), "invalid");
  EXPECT_EQ(beta->transfer(kId), nullptr);
}

// A top folder named like the folder of partial files is placed beside it
// under a "_" name, as deeper segments are; it was refused before.
TEST_F(Hostile, TopFolderNamedLikePartialFolderIsPlacedBesideIt) {
  const std::vector<ManifestItem> items = {
      ManifestItem{".korvexa-partial", 0, 0, std::nullopt, std::uint8_t{1}},
      file_item(".korvexa-partial/x", 0)};
  raw.offer(offer_of(0, 2), items);
  std::optional<Control> c = raw.next();
  ASSERT_TRUE(c && c->as<Control::Accept>()) << (c ? protocol::kind_name(c->kind()) : "none");
  raw.send(Control::FileEnd{raw.stream, 1, "47DEQpj8HBSa-_TImW-5JCeuQeRkm5NMpJWZG3hSuFU"});
  c = raw.next();
  ASSERT_TRUE(c && c->as<Control::FileOk>()) << (c ? protocol::kind_name(c->kind()) : "none");
  EXPECT_TRUE(fs::is_regular_file(receive_dir() / "_.korvexa-partial" / "x"));
}

// After "accept" a peer that sent nothing kept the transfer "transferring"
// for ever; an approval waited without end unless the policy was
// "askEveryTime". Both now end after 120 s without a word.
TEST_F(Hostile, SilentPeersAndUnansweredApprovalsTimeOut) {
  ASSERT_TRUE(beta.engine().update_settings(*json::parse(R"({"receivePolicy":"manual"})")));
  std::unique_ptr<clock::Manual> manual = manual_clock();
  raw.offer(offer_of(10, 1), {file_item("quiet.txt", 10)});
  std::optional<Control> c = raw.next();
  ASSERT_TRUE(c && c->as<Control::Waiting>());
  ASSERT_TRUE(
      test::wait_until([&] { return beta->approvals.with([](auto& m) { return !m.empty(); }); }));
  EXPECT_TRUE(
      beta->approvals.with([](auto& m) { return m.begin()->second.expires_at.has_value(); }));
  test::advance_in_steps(*manual, 119s);
  EXPECT_FALSE(raw.poll()) << "not yet";
  test::advance_in_steps(*manual, 1s);
  EXPECT_EQ(raw.reject_reason(), "timeout");

  ASSERT_TRUE(beta.engine().update_settings(*json::parse(R"({"receivePolicy":"autoTrusted"})")));
  raw.next_stream();
  raw.offer(offer_of(10, 1), {file_item("quiet.txt", 10)});
  c = raw.next();
  ASSERT_TRUE(c && c->as<Control::Accept>());
  test::advance_in_steps(*manual, 119s);
  EXPECT_FALSE(raw.poll()) << "not yet";
  test::advance_in_steps(*manual, 1s);
  c = raw.next();
  ASSERT_TRUE(c && c->as<Control::Error>()) << (c ? protocol::kind_name(c->kind()) : "none");
  EXPECT_EQ(c->as<Control::Error>()->code, "timeout");
  TransferPtr t = beta->transfer(kId);
  ASSERT_TRUE(t);
  ASSERT_TRUE(test::wait_until([&] { return t->status() == transfer::Status::Failed; }));
}

// With keepStructure off, every collision restarted the numbering at 1, so
// 200000 files of one name cost about n²/2 probes; the next number is now
// remembered per name.
TEST(HostilePlan, TwoHundredThousandFilesOfOneName) {
  const test::TempDir dest;
  std::vector<ManifestItem> items;
  constexpr std::uint32_t kFiles = 200000;
  items.reserve(kFiles);
  for (std::uint32_t i = 0; i < kFiles; ++i)
    items.push_back(file_item("d" + std::to_string(i) + "/same.txt", 1));
  { std::ofstream(dest.path() / "same (2).txt") << "already here"; }
  const std::vector<receiver::PlanEntry> plan = receiver::plan(
      dest.path(), items, receiver::PlanRules{receiver::Conflict::rename, false, false});
  ASSERT_EQ(plan.size(), kFiles);
  EXPECT_EQ(plan[0].dest, "same.txt");
  EXPECT_EQ(plan[1].dest, "same (1).txt");
  EXPECT_EQ(plan[2].dest, "same (3).txt") << "a name on disk is skipped";
  EXPECT_EQ(plan[kFiles - 1].dest, "same (" + std::to_string(kFiles) + ").txt");
}

// The approval's file list and conflicts and the transfer's current file
// carried the peer's paths as received: direction overrides, escapes, line
// feeds. They are shown cleaned; the paths on disk stay as planned.
TEST_F(Hostile, NamesAreShownCleaned) {
  ASSERT_TRUE(beta.engine().update_settings(*json::parse(R"({"receivePolicy":"askEveryTime"})")));
  const std::string dirty =
      "\xe2\x80\xae"
      "evil\x1b[2J\nname.txt";
  fs::create_directories(receive_dir());
  { std::ofstream(receive_dir() / dirty) << "here before"; }
  raw.offer(offer_of(10, 1), {file_item(dirty, 10)});
  std::optional<Control> c = raw.next();
  ASSERT_TRUE(c && c->as<Control::Waiting>());
  std::vector<std::string> files, conflicts;
  ASSERT_TRUE(test::wait_until([&] {
    return beta->approvals.with([&](IdMap<transfer::Approval>& m) {
      if (m.empty()) return false;
      files = m.begin()->second.files;
      conflicts = m.begin()->second.conflicts;
      return true;
    });
  }));
  const std::string clean = validation::clean_display_name(dirty, "?");
  EXPECT_EQ(clean, "evil[2Jname.txt");
  EXPECT_EQ(files, std::vector<std::string>{clean});
  EXPECT_EQ(conflicts, std::vector<std::string>{clean});

  beta->approve(kId, std::nullopt);
  c = raw.next();
  ASSERT_TRUE(c && c->as<Control::Accept>());
  send_chunk(raw, 0, "0123456789");
  c = raw.next();
  ASSERT_TRUE(c && c->as<Control::Ack>());
  TransferPtr t = beta->transfer(kId);
  ASSERT_TRUE(t);
  std::lock_guard lock(t->mutex);
  EXPECT_EQ(t->state.view.current_file, clean);
}

// A full volume was told from other failures by the text of strerror
// found inside the message; now by the errno the message came from.
TEST(DiskError, ClassifiesByErrno) {
  EXPECT_EQ(receiver::disk_error(Error{"write: whatever the text says", ENOSPC}), "no-space");
  EXPECT_EQ(receiver::disk_error(Error{"quota", EDQUOT}), "no-space");
  EXPECT_EQ(receiver::disk_error(Error{std::strerror(ENOSPC), EIO}), "disk");
  EXPECT_EQ(receiver::disk_error(Error{"no errno"}), "disk");
  EXPECT_EQ(receiver::disk_error(ENOSPC), "no-space");
  EXPECT_EQ(receiver::disk_error(EACCES), "disk");
}

// Someone else who may write into the receive folder plants symbolic links
// where the receiver makes its partial files. They were followed (folders
// made with create_directories, parts opened without O_NOFOLLOW), so a
// peer's bytes landed wherever the links led. Now each step is opened
// relative to its folder without following links, and the receive fails
// with "disk" instead.
TEST_F(Hostile, LinksPlantedInThePartialFolderAreNeverFollowed) {
  enum class Where { partial_folder, transfer_folder, part_file };
  for (Where where : {Where::partial_folder, Where::transfer_folder, Where::part_file}) {
    SCOPED_TRACE(static_cast<int>(where));
    // A transfer of its own each time.
    const std::string id = std::string(kId, 31) + static_cast<char>('a' + static_cast<int>(where));
    const test::TempDir outside;
    const fs::path victim = outside.path() / "victim";
    { std::ofstream(victim) << "untouched"; }
    const fs::path partial = receive_dir() / ".korvexa-partial";
    fs::remove_all(partial);
    fs::create_directories(receive_dir());
    if (where == Where::partial_folder) fs::create_directory_symlink(outside.path(), partial);
    if (where == Where::transfer_folder) {
      fs::create_directories(partial);
      fs::create_directory_symlink(outside.path(), partial / id);
    }
    raw.next_stream();
    Control::Offer o = offer_of(10, 1);
    o.id = id;
    raw.offer(o, {file_item("note.txt", 10)});
    std::optional<Control> c = raw.next();
    if (where == Where::part_file) {
      ASSERT_TRUE(c && c->as<Control::Accept>());
      fs::create_symlink(victim, partial / id / "0.part");
      send_chunk(raw, 0, "0123456789");
      c = raw.next();
    }
    ASSERT_TRUE(c && c->as<Control::Error>()) << (c ? protocol::kind_name(c->kind()) : "none");
    EXPECT_EQ(c->as<Control::Error>()->code, "disk");
    EXPECT_EQ(read_text(victim), "untouched");
    EXPECT_EQ(std::distance(fs::directory_iterator(outside.path()), fs::directory_iterator()), 1);
    EXPECT_FALSE(fs::exists(receive_dir() / "note.txt"));
  }
}

}  // namespace
}  // namespace korvexa
