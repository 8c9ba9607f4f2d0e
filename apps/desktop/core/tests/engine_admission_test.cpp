// The receiving side before data flows, driven by hand over a real session
// between two engines: offer and manifest checks, free space, the approval
// with its answers and expiry, and the automatic-acceptance rule.

#include <gtest/gtest.h>

#include "base/clock.hpp"
#include "engine/inner.hpp"
#include "rt/runtime.hpp"
#include "rt/time.hpp"
#include "session/session.hpp"
#include "support/engine_fixture.hpp"
#include "support/raw_sender.hpp"
#include "support/rt_wait.hpp"
#include "support/session_fixture.hpp"
#include "support/wait.hpp"
#include "transfer/receiver.hpp"

namespace korvexa {
namespace {

using namespace std::chrono_literals;
using protocol::Control;
using protocol::ManifestItem;
using test::TestEngine;

// Plays the sender by hand against a real receiving engine. The fixture joins two engines and
// opens a session from alpha to beta; a test then sends an offer with its manifest on a stream and
// reads beta's replies from the same stream. Beta's shared state, such as its approvals and
// transfers, is inspected directly beside the replies. The last test needs no engines and calls
// the receiver's decision functions with plain values.
constexpr const char* kId = "0123456789abcdef0123456789ABCDEF";

// Dereferences the parse result unchecked, so it is meant for valid JSON literals only.
json::Value patch(std::string_view text) {
  return *json::parse(text);
}

using test::RawSender;

struct Admission : ::testing::Test {
  TestEngine alpha{"Alpha"};
  TestEngine beta{"Beta"};
  std::optional<test::Joined> joined;
  RawSender raw;

  void SetUp() override {
    joined.emplace(alpha, beta);
    // Alpha only supplies the connection. What travels on the stream is written by the test, while
    // beta answers with its normal code.
    Result<session::ChannelSessionPtr> s =
        rt::block_on(session::connect(alpha.engine().shared(), beta.id()));
    ASSERT_TRUE(s.has_value()) << s.error().code;
    raw.session = *s;
    // A stream carries one offer here. A test that offers again opens another stream on the same
    // session and replaces both the stream and its replies.
    auto opened = raw.session->open_stream();
    raw.stream = opened.first;
    raw.replies = std::move(opened.second);
  }
  void TearDown() override {
    // The probe is set by a free function and not on an engine, so it would outlast the test,
    // together with its reference to a local variable of the test body.
    receiver::set_free_space_probe({});
    joined.reset();
  }

  // Builds an offer that is valid as long as the size and file count match the manifest. The
  // refusal tests change one field of it at a time, so the refusal can be put down to that field.
  static Control::Offer offer_of(std::uint64_t size, std::uint32_t files = 1) {
    return Control::Offer{0, kId, "report.pdf", "file", size, files, 65536, false};
  }
  static std::vector<ManifestItem> one_file(std::uint64_t size, std::string path = "report.pdf") {
    return {ManifestItem{std::move(path), size, 1'700'000'000'000, std::nullopt, std::nullopt}};
  }
  std::string reject_reason() { return raw.reject_reason(); }
};

TEST_F(Admission, BadOffersAndManifestsAreRefusedInvalid) {
  struct Case {
    const char* what;
    Control::Offer offer;
    std::vector<ManifestItem> items;
  };
  Control::Offer bad_id = offer_of(10);
  // Still 32 characters long, but the last one is 'g', which is no hex digit.
  bad_id.id = "0123456789abcdef0123456789abcdeg";
  Control::Offer small_chunk = offer_of(10);
  // One byte below the 65536 that the valid offer uses.
  small_chunk.chunk = 65535;
  // The count and the empty manifest agree with each other, so the refusal is for having no files
  // at all.
  Control::Offer no_files = offer_of(0, 0);
  Control::Offer bad_kind = offer_of(10);
  bad_kind.kind = "zip";
  // The first four cases break the offer itself. The others break the manifest or its match with
  // the offer: 11 bytes announced against 10 listed, a path leading out of the folder, "fa" as
  // both a file and the parent of "fa/b", and a MIME type of 256 characters.
  std::vector<Case> cases = {
      {"id", bad_id, one_file(10)},
      {"chunk", small_chunk, one_file(10)},
      {"files", no_files, {}},
      {"kind", bad_kind, one_file(10)},
      {"size differs", offer_of(11), one_file(10)},
      {"escapes", offer_of(10), one_file(10, "../x")},
      {"file above an item",
       offer_of(10, 2),
       {ManifestItem{"fa", 10, 0, std::nullopt, std::nullopt},
        ManifestItem{"fa/b", 0, 0, std::nullopt, std::uint8_t{1}}}},
      {"long mime",
       offer_of(10),
       {ManifestItem{"a.bin", 10, 0, std::string(256, 'x'), std::nullopt}}},
  };
  // All cases run on one session, so this also shows that a refused offer does not end it.
  for (const Case& c : cases) {
    auto opened = raw.session->open_stream();
    raw.stream = opened.first;
    raw.replies = std::move(opened.second);
    raw.offer(c.offer, c.items);
    EXPECT_EQ(reject_reason(), "invalid") << c.what;
  }
  // Seven of the eight cases use this id, and none of them may leave a transfer behind.
  EXPECT_EQ(beta->transfer(kId), nullptr);
}

TEST_F(Admission, FreeSpaceBoundary) {
  const std::uint64_t size = 1000;
  const std::uint64_t need = size + receiver::kSpareBytes;
  // One byte too few is refused and exactly the needed amount is accepted further down, which pins
  // the comparison to the byte.
  receiver::set_free_space_probe(
      [&](const auto&) { return std::optional<std::uint64_t>(need - 1); });
  // Taken before the offer is sent, so that the notification cannot come too early to be received.
  rt::BroadcastReceiver<Event> events = beta.engine().events();
  raw.offer(offer_of(size), one_file(size));
  EXPECT_EQ(reject_reason(), "no-space");
  // Each poll takes at most one event and drops it if it is another kind, until the noSpace
  // notification turns up.
  ASSERT_TRUE(test::wait_until([&] {
    auto e = events.try_recv();
    return e && std::holds_alternative<Event::Notify>(e->value) &&
           std::get<Event::Notify>(e->value).kind == "noSpace";
  }));

  receiver::set_free_space_probe([&](const auto&) { return std::optional<std::uint64_t>(need); });
  auto opened = raw.session->open_stream();
  raw.stream = opened.first;
  raw.replies = std::move(opened.second);
  // The same id is offered again, so the refusal must not have left anything that blocks it.
  raw.offer(offer_of(size), one_file(size));
  std::optional<Control> c = raw.next();
  ASSERT_TRUE(c);
  EXPECT_TRUE(c->as<Control::Accept>()) << protocol::kind_name(c->kind());
}

// Asking the user: "waiting", an approval entry with the cleaned name, and
// each way the wait can end.
TEST_F(Admission, ApprovalAnswersAndExpiry) {
  ASSERT_TRUE(
      beta.engine().update_settings(patch(R"({"receivePolicy":"askEveryTime"})")).has_value());
  rt::BroadcastReceiver<Event> events = beta.engine().events();
  Control::Offer o = offer_of(10);
  // The escape \xae ends by itself, because the 'g' after it is no hex digit.
  o.name = "\xe2\x80\xaegpj.exe\x07";  // a direction override and a bell
  enum class Answer { approve, decline, expire };
  // The two answers that end in a refusal come first, so kId is offered again each time with no
  // accepted transfer behind it.
  for (Answer answer : {Answer::decline, Answer::expire, Answer::approve}) {
    std::optional<clock::Manual> manual;
    // The manual clock has to be in place before the offer, because the expiry time is worked out
    // when the approval is created. It ends with this round of the loop.
    if (answer == Answer::expire) manual.emplace(now_ms());
    auto opened = raw.session->open_stream();
    raw.stream = opened.first;
    raw.replies = std::move(opened.second);
    raw.offer(o, one_file(10));
    std::optional<Control> waiting = raw.next();
    ASSERT_TRUE(waiting && waiting->as<Control::Waiting>());
    std::optional<transfer::Approval> approval;
    // The approval entry is polled for, as the reply on the stream does not prove that it can be
    // seen already. The needed fields are copied out while the map is locked.
    ASSERT_TRUE(test::wait_until([&] {
      return beta->approvals.with([&](IdMap<transfer::Approval>& m) {
        auto it = m.find(kId);
        if (it == m.end()) return false;
        approval.emplace();
        approval->name = it->second.name;
        approval->expires_at = it->second.expires_at;
        return true;
      });
    }));
    EXPECT_EQ(approval->name, "gpj.exe");
    EXPECT_TRUE(approval->expires_at.has_value());
    switch (answer) {
      case Answer::decline:
        beta->decline(kId);
        EXPECT_EQ(reject_reason(), "declined");
        break;
      case Answer::expire:
        // The limit is 120 seconds: after 119 the entry is still there, and one more second ends
        // the wait with "timeout".
        test::advance_in_steps(*manual, 119s);
        EXPECT_TRUE(beta->approvals.with([](auto& m) { return m.contains(kId); }));
        test::advance_in_steps(*manual, 1s);
        EXPECT_EQ(reject_reason(), "timeout");
        break;
      case Answer::approve: {
        beta->approve(kId, std::nullopt);
        std::optional<Control> c = raw.next();
        ASSERT_TRUE(c && c->as<Control::Accept>());
        EXPECT_TRUE(beta->approved_senders.with([&](auto& s) { return s.contains(alpha.id()); }));
        break;
      }
    }
    // The entry may go slightly after the reply, so this waits for it. The next round needs the id
    // to be free, or it would find the old entry.
    EXPECT_TRUE(test::wait_until(
        [&] { return !beta->approvals.with([](auto& m) { return m.contains(kId); }); }));
  }
  // Every notification carried the cleaned name.
  int incoming = 0;
  while (auto e = events.try_recv()) {
    if (auto* n = std::get_if<Event::Notify>(&e->value); n && n->kind == "incoming") {
      EXPECT_EQ(n->subject, "gpj.exe");
      ++incoming;
    }
  }
  // One for each of the three answers.
  EXPECT_EQ(incoming, 3);
}

TEST(AutoAccept, Table) {
  struct Case {
    const char* policy;
    bool auto_receive;
    bool device_auto;
    std::uint64_t max_mb;
    const char* conflict;
    bool conflicts;
    bool approved;
    std::uint64_t size;
    bool accepted;
  };
  constexpr std::uint64_t kMiB = 1048576;
  // The first row accepts 1 GiB with a maximum of 0, so 0 means no limit. The limit is inclusive:
  // with 10 MiB, 10485760 bytes pass and 10485761 do not. "ask" blocks only when there is a
  // conflict, and prior approval counts under "trustedOnly" but not under "askEveryTime". An
  // unknown policy accepts nothing.
  const Case cases[] = {
      {"autoTrusted", true, true, 0, "rename", false, false, 1 << 30, true},
      {"autoTrusted", false, true, 0, "rename", false, false, 1, false},
      {"autoTrusted", true, false, 0, "rename", false, false, 1, false},
      {"autoTrusted", true, true, 10, "rename", false, false, 10 * kMiB, true},
      {"autoTrusted", true, true, 10, "rename", false, false, 10 * kMiB + 1, false},
      // 2^44 MiB is more than 64 bits of bytes: the limit saturates instead
      // of wrapping round to 0.
      {"autoTrusted", true, true, 1ull << 44, "rename", false, false, 1ull << 62, true},
      {"autoTrusted", true, true, 0, "ask", true, false, 1, false},
      {"autoTrusted", true, true, 0, "ask", false, false, 1, true},
      {"autoTrusted", true, true, 0, "skip", true, false, 1, true},
      {"trustedOnly", true, true, 0, "rename", false, false, 1, false},
      {"trustedOnly", true, true, 0, "rename", false, true, 1, true},
      {"askEveryTime", true, true, 0, "rename", false, true, 1, false},
      {"manual", true, true, 0, "rename", false, true, 1, false},
  };
  for (const Case& c : cases) {
    Settings s = Settings::defaults();
    s.receive_policy = c.policy;
    s.auto_receive = c.auto_receive;
    s.max_auto_receive_mb = c.max_mb;
    s.conflict_policy = c.conflict;
    EXPECT_EQ(receiver::auto_accept(s, c.device_auto, c.conflicts, c.size, c.approved), c.accepted)
        << c.policy << " max " << c.max_mb << " size " << c.size << " conflict " << c.conflict;
  }
  // Adding the spare bytes would pass the 64-bit range, so the sum stays at the maximum instead of
  // wrapping to a small number that would always fit.
  EXPECT_EQ(receiver::space_needed(~0ull - 5), ~0ull);
  EXPECT_EQ(receiver::known_code("integrity"), "integrity");
  // A code that is not in the known set is replaced and not passed on.
  EXPECT_EQ(receiver::known_code("weird"), "peer-error");
}

}  // namespace
}  // namespace korvexa
