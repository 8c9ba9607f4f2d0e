// Pairing over LAN links: knocks with a code and without, the creator's
// answers, pairings bound to their link, and a transfer once paired.

#include <chrono>
#include <fstream>

#include <gtest/gtest.h>

#include "base/clock.hpp"
#include "engine/inner.hpp"
#include "lan/lan.hpp"
#include "net/plain_ws.hpp"
#include "protocol/pairing.hpp"
#include "rt/runtime.hpp"
#include "session/connector.hpp"
#include "support/engine_fixture.hpp"
#include "support/engine_peers.hpp"
#include "support/fake_lan.hpp"
#include "support/pairing_links.hpp"
#include "support/pairing_state.hpp"
#include "support/temp_dir.hpp"
#include "support/wait.hpp"
#include "transfer/sender.hpp"

namespace korvexa {
namespace {

using namespace std::chrono_literals;
using Stage = pairing::Stage;
using Role = pairing::Role;

json::Value parsed(std::string_view text) {
  return json::parse(text).value();
}

using test::pairing_stage;
using test::pairing_view;
using test::trusted_as;

// Without a code the field is left out altogether, not set to null or to an empty text. That makes
// the message the request of a device picked from the nearby list.
json::Value knock(Inner& from, std::optional<std::string> code) {
  json::Value m = parsed(R"({"t":"pair-knock"})");
  if (code) m["code"] = *code;
  m["peer"] = from.my_info().to_json();
  return m;
}

// A message of type "pair-msg" with data {"k":"miss"} becomes "pair-msg:miss"; one without a data
// object stays at its type, such as "pair-found". The messages need a text "t", and a text "k"
// wherever data is an object.
std::vector<std::string> kinds(const std::vector<json::Value>& messages) {
  std::vector<std::string> out;
  for (const json::Value& m : messages) {
    std::string k = m["t"];
    if (m.contains("data") && m["data"].is_object()) k += ":" + std::string(m["data"]["k"]);
    out.push_back(k);
  }
  return out;
}

// Joining by code knocks at the devices in this map, so a test lists a device here to have it
// tried.
void add_nearby(Inner& e, const std::string& id) {
  e.nearby.lock()->insert_or_assign(id, Nearby{id, "Near", "desktop", "Linux", {}, ""});
}

// Moves the manual clock 50 ms at a time, giving the knock task its check
// after each step, until pred holds; false after `steps` steps.
bool advance_until(clock::Manual& clock, const std::function<bool()>& pred, int steps) {
  // The condition is tested before the first step, so one that already holds moves the clock not
  // at all. The longest time passed is steps times 50 ms: 59 steps are 2950 ms, just under the 3 s
  // a device gets.
  for (int i = 0; i < steps; ++i) {
    if (pred()) return true;
    clock.advance(50ms);
    // This waits in real time, up to 5 ms, for the task's thread of work to catch up. Its result
    // can be dropped because the condition is tested again on the next round or at the return.
    test::wait_until(pred, 5ms);
  }
  return pred();
}

// Both engines run in this process and share one fake dialer. A test chooses what a dialled id
// leads to: reach() joins it to an engine, answer_raw() to an end the test plays itself, and an id
// given to neither cannot be reached.
struct LanPairing : ::testing::Test {
  test::BareEngine a{"Alpha"};
  test::BareEngine b{"Beta"};
  std::shared_ptr<test::FakeLinks> links = std::make_shared<test::FakeLinks>();

  LanPairing() {
    // The dialer is replaced before the LAN is switched on, so that what the engines dial from
    // then on goes through the fake links.
    for (test::BareEngine* e : {&a, &b}) {
      (*e)->lan_dialer.with([&](std::shared_ptr<LanDialer>& d) { d = links; });
      (*e)->set_lan("on");
    }
  }

  // A creator in stage "code" with this code, made without the service.
  void creator_with_code(test::BareEngine& e, const std::string& code) {
    // The pairing has no link yet, so the first accepted knock can bind it. begin() puts it in the
    // engine's slot in place of the one held there, which also starts the count of wrong knocks at
    // zero again.
    Pairing p(Role::creator, std::nullopt);
    p.code = code;
    p.stage = Stage::code;
    e->begin(std::move(p));
  }

  // Both sides must have reached "confirm" before this is called. A failed wait returns from this
  // method but not from the test that called it.
  void both_yes() {
    a->confirm_pairing(true);
    b->confirm_pairing(true);
    // The peer is stored right after the stage shows "done".
    ASSERT_TRUE(test::wait_until([&] {
      return pairing_stage(a.inner()) == "done" && pairing_stage(b.inner()) == "done" &&
             !trusted_as(a.inner(), b.id()).empty() && !trusted_as(b.inner(), a.id()).empty();
    }));
  }

  // A transfer from b to a over a session signalled between the engines.
  void transfer_runs() {
    // The signal links in both directions and the shared exchange have to be in place before
    // sender::start(), since the session is built through them.
    auto exchange = std::make_shared<session::MemoryExchange>();
    test::link_signals(a.inner(), b.shared());
    test::link_signals(b.inner(), a.shared());
    a->connector.with([&](auto& c) { c = exchange; });
    b->connector.with([&](auto& c) { c = exchange; });
    test::TempDir src;
    const auto file = src.path() / "note.txt";
    // The unnamed stream is closed at the end of this statement, so the whole text is in the file
    // before make_send() is given its path.
    std::ofstream(file) << "paired, then sent";
    TransferPtr t = test::make_send(b.inner(), a.id(), {file});
    sender::start(b.shared(), t);
    EXPECT_TRUE(test::wait_until([&] {
      // The receiver's transfer does not exist until the offer has arrived, hence the test for
      // null before its status is read.
      TransferPtr r = a->transfer(t->id);
      return t->status() == transfer::Status::Completed && r &&
             r->status() == transfer::Status::Completed;
    }));
    a->drop_sessions();
    b->drop_sessions();
  }
};

TEST_F(LanPairing, CodeKnockWhileTheServiceIsUnreachable) {
  a->start_pairing();  // no service: a code made here
  ASSERT_EQ(pairing_stage(a.inner()), "code");
  const std::string code = pairing_view(a.inner())->code;
  // The device must be both reachable and in b's nearby map before the join: with an empty map the
  // join would end as "offline" without a dial.
  links->reach(a.shared());
  add_nearby(b.inner(), a.id());
  b->join_pairing(code);
  ASSERT_TRUE(test::wait_until([&] {
    return pairing_stage(a.inner()) == "confirm" && pairing_stage(b.inner()) == "confirm";
  }));
  // Equal strings on both screens show that the two sides worked from the same exchange; the users
  // compare them before saying yes.
  EXPECT_EQ(pairing_view(a.inner())->sas, pairing_view(b.inner())->sas);
  both_yes();
  EXPECT_EQ(trusted_as(a.inner(), b.id()), "code");
  EXPECT_EQ(trusted_as(b.inner(), a.id()), "code");
  transfer_runs();
}

// The request names its device, so a need not be in b's nearby map. Nor has a started anything:
// the knock itself makes it the creator, with an empty code.
TEST_F(LanPairing, ANearbyRequestPairsWithTheChosenDevice) {
  links->reach(a.shared());
  rt::block_on(b->pair_nearby(a.id()));
  ASSERT_TRUE(test::wait_until([&] {
    return pairing_stage(a.inner()) == "confirm" && pairing_stage(b.inner()) == "confirm";
  }));
  EXPECT_EQ(pairing_view(a.inner())->role, "creator");
  EXPECT_EQ(pairing_view(a.inner())->code, "");
  both_yes();
  // The peer is stored as "code" here too, though no code was typed.
  EXPECT_EQ(trusted_as(a.inner(), b.id()), "code");
  transfer_runs();
}

// Three ways to fail, each with its own error. The first is known as soon as pair_nearby()
// returns, so it needs no wait; the other two depend on an answer that comes later.
TEST_F(LanPairing, TheNearbyRequestsEnds) {
  // No link at all.
  rt::block_on(b->pair_nearby("0123456789abcdef0123456789abcdef"));
  EXPECT_EQ(pairing_view(b.inner())->error, "unreachable");
  EXPECT_EQ(pairing_view(b.inner())->role, "joiner");

  // A busy device refuses.
  links->reach(a.shared());
  creator_with_code(a, "111111");
  rt::block_on(b->pair_nearby(a.id()));
  ASSERT_TRUE(test::wait_until([&] { return pairing_stage(b.inner()) == "failed"; }));
  EXPECT_EQ(pairing_view(b.inner())->error, "rejected");
  // The refusal must leave the busy device's own pairing as it was, with its code still on offer.
  EXPECT_EQ(pairing_view(a.inner())->stage, "code");

  // Another device than the one chosen answers.
  a->close_pairing();
  const std::string chosen = "fedcba9876543210fedcba9876543210";
  // The link for the chosen id leads to a, whose card carries a different id, and that gives
  // "qr-mismatch" even without a QR code. a's pairing is closed first, because a busy a would have
  // answered with a refusal instead.
  links->reach(a.shared(), chosen);
  rt::block_on(b->pair_nearby(chosen));
  ASSERT_TRUE(test::wait_until([&] { return pairing_stage(b.inner()) == "failed"; }));
  EXPECT_EQ(pairing_view(b.inner())->error, "qr-mismatch");
}

// The queue entered under a's id stands for a link already open. The knock must go out on it, with
// no dial, and the pairing stays in "starting" until an answer comes.
TEST_F(LanPairing, TheNearbyRequestUsesAnOpenLink) {
  test::RawEnd far = test::raw_link(b.shared());
  b->links.lock()->insert_or_assign(a.id(), far.queue);
  rt::block_on(b->pair_nearby(a.id()));
  EXPECT_EQ(links->dials(), 0);
  const std::vector<json::Value> sent = far.take();
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_EQ(json::dump_sorted(sent[0]),
            json::dump_sorted(knock(b.inner(), std::nullopt)));  // five card fields, no code
  EXPECT_EQ(pairing_stage(b.inner()), "starting");
}

TEST_F(LanPairing, KnockSequencingOnTheClock) {
  // The manual clock is made before the join, so that the knock task measures its waits on it and
  // time moves when the test says so.
  clock::Manual clock;
  const std::string miss = "11111111111111111111111111111111";
  const std::string dead = "22222222222222222222222222222222";
  links->answer_raw(miss);
  add_nearby(b.inner(), miss);
  add_nearby(b.inner(), dead);  // no link can be made to it: skipped at once
  b->join_pairing("123456");
  std::optional<test::RawEnd> end;
  ASSERT_TRUE(test::wait_until([&] { return (end = links->raw(miss)).has_value(); }));
  std::vector<json::Value> got;
  // take() empties the end, so the condition keeps what it took; a second take() after the wait
  // would find nothing.
  ASSERT_TRUE(test::wait_until([&] { return !(got = end->take()).empty(); }));
  EXPECT_EQ(json::dump_sorted(got[0]), json::dump_sorted(knock(b.inner(), "123456")));
  EXPECT_TRUE(pairing_view(b.inner())->stage == "starting");
  end->send(parsed(R"({"t":"pair-msg","data":{"k":"miss"}})"));
  // Refused: the task moves on at its next check, well before 3 s.
  EXPECT_TRUE(advance_until(
      clock, [&] { return pairing_stage(b.inner()) == "failed"; }, 10));
  // Devices were there but none accepted the code, which is "pair-invalid" and not "offline".
  EXPECT_EQ(pairing_view(b.inner())->error, "pair-invalid");
  // One dial for each listed device, the one that cannot be reached included.
  EXPECT_EQ(links->dials(), 2);
}

TEST_F(LanPairing, ASilentDeviceGetsThreeSeconds) {
  clock::Manual clock;
  const std::string silent = "33333333333333333333333333333333";
  links->answer_raw(silent);
  add_nearby(b.inner(), silent);
  b->join_pairing("123456");
  // Waiting for the link first has the dial done before any clock time passes.
  ASSERT_TRUE(test::wait_until([&] { return links->raw(silent).has_value(); }));
  // After 59 steps, 2950 ms, the device may still answer. The next 100 steps then carry the clock
  // well past the 3 s.
  EXPECT_FALSE(advance_until(
      clock, [&] { return pairing_stage(b.inner()) != "starting"; }, 59));
  EXPECT_TRUE(advance_until(
      clock, [&] { return pairing_stage(b.inner()) == "failed"; }, 100));
  EXPECT_EQ(pairing_view(b.inner())->error, "pair-invalid");
}

// With nobody listed the join ends without the clock moving at all. In the second half a device
// was dialled, but the map is empty by the end, and the error follows the map at that moment:
// "offline" instead of "pair-invalid".
TEST_F(LanPairing, NobodyNearbyEndsOffline) {
  clock::Manual clock;
  b->join_pairing("123456");
  ASSERT_TRUE(test::wait_until([&] { return pairing_stage(b.inner()) == "failed"; }));
  EXPECT_EQ(pairing_view(b.inner())->error, "offline");
  EXPECT_EQ(links->dials(), 0);

  // The map emptied while the task waited.
  const std::string silent = "44444444444444444444444444444444";
  links->answer_raw(silent);
  add_nearby(b.inner(), silent);
  b->join_pairing("123456");
  ASSERT_TRUE(test::wait_until([&] { return links->raw(silent).has_value(); }));
  b->nearby.lock()->clear();
  EXPECT_TRUE(advance_until(
      clock, [&] { return pairing_stage(b.inner()) == "failed"; }, 200));
  EXPECT_EQ(pairing_view(b.inner())->error, "offline");
}

// A knock task used to serve whatever pairing the slot held: after a second
// join, the first join's task went on and failed (or bound its links to)
// the newer pairing.
TEST_F(LanPairing, AKnockTaskServesOnlyItsOwnPairing) {
  clock::Manual clock;
  const std::string silent = "55555555555555555555555555555555";
  links->answer_raw(silent);
  add_nearby(b.inner(), silent);
  b->join_pairing("111111");
  ASSERT_TRUE(test::wait_until([&] { return links->raw(silent).has_value(); }));
  // The condition is never true, so all 30 steps run and the first task is 1500 ms into its wait
  // when the second join comes.
  EXPECT_FALSE(advance_until(
      clock, [] { return false; }, 30));
  b->join_pairing("222222");
  std::optional<test::RawEnd> second;
  ASSERT_TRUE(test::wait_until([&] { return (second = links->raw(silent)).has_value(); }));
  std::vector<json::Value> got;
  ASSERT_TRUE(test::wait_until([&] { return !(got = second->take()).empty(); }));
  EXPECT_EQ(got[0]["code"], "222222");
  // The first task's 3 s are over long before the second's.
  EXPECT_FALSE(advance_until(
      clock, [&] { return pairing_stage(b.inner()) != "starting"; }, 45));
  // The failing of the old task must not touch the link either: it has to be the channel of the
  // second dial.
  const bool bound_to_second = b->pairing.with(
      [&](std::optional<Pairing>& p) { return p->link && p->link->same_channel(second->queue); });
  EXPECT_TRUE(bound_to_second);
  EXPECT_TRUE(advance_until(
      clock, [&] { return pairing_stage(b.inner()) == "failed"; }, 100));
  EXPECT_EQ(pairing_view(b.inner())->error, "pair-invalid");
}

TEST_F(LanPairing, JoiningAfterAnUnknownCodeKnocksWhenDevicesAreNearby) {
  clock::Manual clock;
  // With a sender in place the join goes to the service instead of knocking straight away. rx is
  // not read; it holds the other end of the channel for the length of the test.
  auto [tx, rx] = rt::unbounded_channel<std::string>();
  *b->server_tx.lock() = tx;
  const std::string silent = "66666666666666666666666666666666";
  links->answer_raw(silent);
  b->join_pairing("123456");
  // The device appears after the join and still counts, so the map is looked at when the service
  // answers. Without it the unknown code would have ended the pairing.
  add_nearby(b.inner(), silent);
  b->on_pair_server(parsed(R"({"t":"error","code":"pair-invalid"})"));
  EXPECT_EQ(pairing_stage(b.inner()), "starting");
  ASSERT_TRUE(test::wait_until([&] { return links->raw(silent).has_value(); }));
}

TEST_F(LanPairing, TheCreatorsAnswersToCodeKnocks) {
  clock::Manual clock;
  auto [tx, service] = rt::unbounded_channel<std::string>();
  *a->server_tx.lock() = tx;
  creator_with_code(a, "111111");
  // The manual clock stands still, so the next pairing, made at the same wall time, expires at
  // this moment as well. The step to expires - 1 below relies on that.
  const std::int64_t expires = pairing_view(a.inner())->expires_at;
  auto wrong = [&] { return a->pairing.with([](auto& p) { return p->wrong_knocks; }); };
  test::RawEnd end = test::raw_link(a.shared());

  // Four wrong codes are answered and counted while the code stays valid; the fifth ends the
  // pairing as "expired". After that even the right code gets a miss, and the count stays at 5.
  for (std::uint32_t i = 1; i <= 4; ++i) {
    end.send(knock(b.inner(), "000000"));
    EXPECT_EQ(kinds(end.take()), std::vector<std::string>{"pair-msg:miss"});
    EXPECT_EQ(pairing_stage(a.inner()), "code");
    EXPECT_EQ(wrong(), i);
  }
  end.send(knock(b.inner(), "111112"));
  EXPECT_EQ(kinds(end.take()), std::vector<std::string>{"pair-msg:miss"});
  EXPECT_EQ(pairing_view(a.inner())->error, "expired");
  end.send(knock(b.inner(), "111111"));
  EXPECT_EQ(kinds(end.take()), std::vector<std::string>{"pair-msg:miss"});
  EXPECT_EQ(wrong(), 5u);

  // The right code: accepted up to the last millisecond, then refused.
  creator_with_code(a, "111111");
  clock.set_wall_ms(expires - 1);
  (void)a->event_sender.subscribe();
  // Subscribed before the knock, so that the notice sent while it is handled is received.
  rt::BroadcastReceiver<Event> events = a->event_sender.subscribe();
  json::Value late = knock(b.inner(), "111111");
  // The control character, the spaces around the name and the direction mark U+2066 must all be
  // gone from what the user sees: both the view and the notice show plain "Beta".
  late["peer"]["name"] = "\x01 Beta \u2066";
  end.send(late);
  const std::vector<json::Value> found = end.take();
  ASSERT_EQ(kinds(found), std::vector<std::string>{"pair-found"});
  const std::string nonce = a->pairing.with([](auto& p) { return p->nonce; });
  // The creator sends a commitment to its nonce and public key first; the nonce itself is not sent
  // until the joiner has given its own.
  EXPECT_EQ(found[0]["commit"], protocol::commitment(nonce, a->identity.public_key()));
  EXPECT_EQ(pairing::peer_of(found[0]), a->my_info());
  EXPECT_EQ(pairing_stage(a.inner()), "exchange");
  EXPECT_EQ(pairing_view(a.inner())->peer->name, "Beta");
  // Once bound to a LAN link, the code is withdrawn from the service. Other texts may be waiting
  // in the channel too, so all of them are looked through.
  bool cancelled = false;
  while (auto text = service.try_recv())
    cancelled |= *text == R"({"t":"pair-cancel"})";
  EXPECT_TRUE(cancelled);
  auto ev = events.try_recv();
  ASSERT_TRUE(ev);
  EXPECT_EQ(std::get<Event::Notify>(ev->value), (Event::Notify{"pairRequest", "Beta", ""}));
  // Bound now: a later knock, even with the right code, is refused uncounted.
  test::RawEnd other = test::raw_link(a.shared());
  other.send(knock(b.inner(), "111111"));
  EXPECT_EQ(kinds(other.take()), std::vector<std::string>{"pair-msg:miss"});
  EXPECT_EQ(wrong(), 0u);

  creator_with_code(a, "111111");
  // The wall clock has moved since the first pairing, so this one's own expiry is read. At exactly
  // that millisecond the right code is too late and counts as a wrong knock.
  clock.set_wall_ms(pairing_view(a.inner())->expires_at);
  end.send(knock(b.inner(), "111111"));
  EXPECT_EQ(kinds(end.take()), std::vector<std::string>{"pair-msg:miss"});
  EXPECT_EQ(wrong(), 1u);
}

TEST_F(LanPairing, KnocksWithoutACode) {
  // Fills the list of open approvals to a given length. 20 still lets a request in and 21 refuses
  // it, without a pairing being made.
  auto approvals = [&](std::size_t n) {
    a->approvals.with([&](IdMap<transfer::Approval>& m) {
      m.clear();
      for (std::size_t i = 0; i < n; ++i)
        m.emplace(std::to_string(i), transfer::Approval{});
    });
  };
  test::RawEnd end = test::raw_link(a.shared());

  approvals(21);
  end.send(knock(b.inner(), std::nullopt));
  EXPECT_EQ(kinds(end.take()), std::vector<std::string>{"pair-msg:reject"});
  EXPECT_FALSE(pairing_view(a.inner()));

  approvals(20);
  end.send(knock(b.inner(), std::nullopt));
  EXPECT_EQ(kinds(end.take()), std::vector<std::string>{"pair-found"});
  EXPECT_EQ(pairing_stage(a.inner()), "exchange");
  EXPECT_EQ(pairing_view(a.inner())->role, "creator");

  // A pairing under way is not displaced by a request. The serial shows that the slot still holds
  // the very same one and not a fresh pairing in a similar stage.
  for (Stage busy : {Stage::starting, Stage::code}) {
    Pairing p(Role::joiner, std::nullopt);
    p.stage = busy;
    // Read before the move below, after which p should no longer be used.
    const std::uint64_t serial = p.serial;
    a->begin(std::move(p));
    end.send(knock(b.inner(), std::nullopt));
    EXPECT_EQ(kinds(end.take()), std::vector<std::string>{"pair-msg:reject"});
    EXPECT_EQ(a->pairing.with([](auto& p) { return p->serial; }), serial);
  }
  // A pairing that is done or failed no longer occupies the slot, so a new one takes its place and
  // goes straight to "exchange".
  for (Stage finished : {Stage::done, Stage::failed}) {
    Pairing p(Role::joiner, std::nullopt);
    p.stage = finished;
    a->begin(std::move(p));
    end.send(knock(b.inner(), std::nullopt));
    EXPECT_EQ(kinds(end.take()), std::vector<std::string>{"pair-found"});
    EXPECT_EQ(pairing_stage(a.inner()), "exchange");
  }
  // A knock whose code is not a text counts as one without a code.
  a->close_pairing();
  (void)end.take();
  json::Value odd = knock(b.inner(), std::nullopt);
  odd["code"] = 111111;
  end.send(odd);
  EXPECT_EQ(kinds(end.take()), std::vector<std::string>{"pair-found"});
}

// Well-formed answers on another link are ignored, since anyone with a link could otherwise end or
// take over the pairing. On the bound link, messages with a type that is no text, an unknown type
// or no data change nothing.
TEST_F(LanPairing, MessagesOnlyCountOnTheBoundLink) {
  test::RawEnd bound = test::raw_link(b.shared());
  test::RawEnd stranger = test::raw_link(b.shared());
  b->begin(Pairing(Role::joiner, bound.queue));
  json::Value found = parsed(R"({"t":"pair-found","commit":"c"})");
  found["peer"] = a->my_info().to_json();
  stranger.send(found);
  stranger.send(parsed(R"({"t":"pair-msg","data":{"k":"reject"}})"));
  stranger.send(parsed(R"({"t":"pair-msg","data":{"k":"miss"}})"));
  for (const char* junk : {R"({"t":5})", R"({"t":"pair-other"})", R"({"t":"pair-msg"})"})
    bound.send(parsed(junk));
  EXPECT_EQ(pairing_stage(b.inner()), "starting");
  EXPECT_FALSE(b->pairing.with([](auto& p) { return p->missed; }));
  // A miss on the bound link only marks the knock refused.
  const auto before = b->changes.value();
  bound.send(parsed(R"({"t":"pair-msg","data":{"k":"miss"}})"));
  EXPECT_TRUE(b->pairing.with([](auto& p) { return p->missed; }));
  EXPECT_EQ(b->changes.value(), before);
  bound.send(parsed(R"({"t":"pair-msg","data":{"k":"reject"}})"));
  EXPECT_EQ(pairing_view(b.inner())->error, "rejected");
}

// The end of any of these links is announced as a change, but it fails a pairing only if that
// pairing is bound to the link and not yet done.
TEST_F(LanPairing, TheBoundLinkEnding) {
  test::RawEnd bound = test::raw_link(b.shared());
  test::RawEnd unrelated = test::raw_link(b.shared());
  b->begin(Pairing(Role::joiner, bound.queue));
  auto before = b->changes.value();
  unrelated.end();
  EXPECT_EQ(pairing_stage(b.inner()), "starting");
  EXPECT_GT(b->changes.value(), before);
  bound.end();
  EXPECT_EQ(pairing_view(b.inner())->error, "connection");

  test::RawEnd done_link = test::raw_link(b.shared());
  Pairing done(Role::joiner, done_link.queue);
  done.stage = Stage::done;
  b->begin(std::move(done));
  before = b->changes.value();
  done_link.end();
  EXPECT_EQ(pairing_stage(b.inner()), "done");
  EXPECT_GT(b->changes.value(), before);
}

// A peer on a raw link plays the empty-nonce attack: it must get one
// "reveal" at most, and only for a well-formed nonce.
TEST_F(LanPairing, AHostilePeerGetsOneRevealAtMost) {
  creator_with_code(a, "111111");
  test::RawEnd end = test::raw_link(a.shared());
  end.send(knock(b.inner(), "111111"));
  ASSERT_EQ(kinds(end.take()), std::vector<std::string>{"pair-found"});
  // A nonce that is missing, empty or too short draws no answer at all, and the pairing goes on
  // waiting.
  for (const char* text : {R"({"t":"pair-msg","data":{"k":"nonce"}})",
                           R"({"t":"pair-msg","data":{"k":"nonce","nonce":""}})",
                           R"({"t":"pair-msg","data":{"k":"nonce","nonce":"abc"}})"})
    end.send(parsed(text));
  EXPECT_TRUE(end.take().empty());
  // Two good nonces, each different: the first is answered and moves a to "confirm", the second
  // finds that step already taken.
  for (int i = 0; i < 2; ++i) {
    json::Value nonce = parsed(R"({"t":"pair-msg","data":{"k":"nonce"}})");
    nonce["data"]["nonce"] = pairing::random_token();
    end.send(nonce);
  }
  EXPECT_EQ(kinds(end.take()), std::vector<std::string>{"pair-msg:reveal"});
  EXPECT_EQ(pairing_stage(a.inner()), "confirm");
}

// ---- Over real LAN links on 127.0.0.1, found through a shared fake daemon

struct OverLanLinks : ::testing::Test {
  // Declared before the engines because their set-up calls lan->starter() while they are being
  // built; being first, it is also destroyed after them.
  std::shared_ptr<test::FakeLan> lan = test::FakeLan::make();
  test::TestEngine a{"Alpha", {}, [&](EngineConfig& c) { c.lan_daemon = lan->starter(); }};
  test::TestEngine b{"Beta", {}, [&](EngineConfig& c) { c.lan_daemon = lan->starter(); }};

  // Found and switched on in both directions before a test starts. A join made earlier could meet
  // an empty nearby map and end as "offline".
  void SetUp() override {
    ASSERT_TRUE(test::wait_until([&] {
      return a->nearby.lock()->contains(b.id()) && b->nearby.lock()->contains(a.id()) &&
             a->lan_state() == "on" && b->lan_state() == "on";
    }));
  }
  void TearDown() override {
    a->drop_sessions();
    b->drop_sessions();
  }

  // Looks for the engine's id among the values of each registration's TXT records, whatever their
  // key. 0 means that it was not found, so callers check for it before dialling.
  std::uint16_t port_of(const test::TestEngine& e) {
    for (const lan::Service& s : lan->registrations())
      for (const auto& [k, v] : s.txt)
        if (v == e.id()) return s.port;
    return 0;
  }
};

TEST_F(OverLanLinks, ACodeKnockPairsAndTheDevicesThenTransfer) {
  a->start_pairing();
  ASSERT_EQ(pairing_stage(a.inner()), "code");
  b->join_pairing(pairing_view(a.inner())->code);
  ASSERT_TRUE(test::wait_until([&] {
    return pairing_stage(a.inner()) == "confirm" && pairing_stage(b.inner()) == "confirm";
  }));
  EXPECT_EQ(pairing_view(a.inner())->sas, pairing_view(b.inner())->sas);
  a->confirm_pairing(true);
  b->confirm_pairing(true);
  // Waits for the stored peers and not for the stage, because "done" shows slightly earlier.
  ASSERT_TRUE(test::wait_until([&] {
    return trusted_as(a.inner(), b.id()) == "code" && trusted_as(b.inner(), a.id()) == "code";
  }));

  // The exchange is shared as in LanPairing, but no signals are linked by hand here: the engines
  // have their LAN links for that.
  auto exchange = std::make_shared<session::MemoryExchange>();
  a->connector.with([&](auto& c) { c = exchange; });
  b->connector.with([&](auto& c) { c = exchange; });
  test::TempDir src;
  const auto file = src.path() / "note.txt";
  std::ofstream(file) << "paired on the LAN, then sent";
  TransferPtr t = test::make_send(b.inner(), a.id(), {file});
  sender::start(b.engine().shared(), t);
  EXPECT_TRUE(test::wait_until([&] {
    TransferPtr r = a->transfer(t->id);
    return t->status() == transfer::Status::Completed && r &&
           r->status() == transfer::Status::Completed;
  }));
}

// a is busy with a code of its own. The request is refused over a real link, and a's code stays on
// offer.
TEST_F(OverLanLinks, ANearbyRequestToABusyDeviceIsRejected) {
  a->start_pairing();
  rt::block_on(b->pair_nearby(a.id()));
  ASSERT_TRUE(test::wait_until([&] { return pairing_stage(b.inner()) == "failed"; }));
  EXPECT_EQ(pairing_view(b.inner())->error, "rejected");
  EXPECT_EQ(pairing_stage(a.inner()), "code");
}

// A peer speaking the link protocol itself plays the empty-nonce attack.
TEST_F(OverLanLinks, AHostilePeerOnARawLinkGetsOneRevealAtMost) {
  a->start_pairing();
  const std::string code = pairing_view(a.inner())->code;
  const std::uint16_t port = port_of(a);
  ASSERT_NE(port, 0);
  // This engine does nothing but lend its card; the messages are written by the coroutine below.
  test::BareEngine hostile("Mallory");
  const PeerInfo card = hostile->my_info();
  // The coroutine takes its arguments by value, so they live in its own frame across every
  // suspension.
  const std::vector<std::string> got =
      rt::block_on([](std::uint16_t port, std::string code,
                      PeerInfo card) -> rt::awaitable<std::vector<std::string>> {
        std::vector<std::string> kinds;
        // A failed dial returns an empty list, which the comparison at the end then reports.
        Result<net::PlainWebSocket> ws = co_await net::PlainWebSocket::dial(
            {boost::asio::ip::make_address("127.0.0.1"), port}, lan::kLinkLimits, 2s);
        if (!ws) co_return kinds;
        json::SortedValue knock{{"code", code}, {"peer", pairing::card(card)}, {"t", "pair-knock"}};
        (void)co_await ws->write_text(json::dump(knock));
        const char* nonces[] = {R"({"data":{"k":"nonce"},"t":"pair-msg"})",
                                R"({"data":{"k":"nonce","nonce":""},"t":"pair-msg"})",
                                R"({"data":{"k":"nonce","nonce":"c2hvcnQ"},"t":"pair-msg"})"};
        for (const char* text : nonces)
          (void)co_await ws->write_text(text);
        for (int i = 0; i < 2; ++i) {
          json::SortedValue nonce{{"data", {{"k", "nonce"}, {"nonce", pairing::random_token()}}},
                                  {"t", "pair-msg"}};
          (void)co_await ws->write_text(json::dump(nonce));
        }
        // Whatever comes back within a moment.
        while (auto m = co_await rt::timeout(500ms, ws->read())) {
          // The outer value is empty after 500 ms of silence, which ends the loop; this line ends
          // it when the read fails or brings something other than text.
          if (!*m || (*m)->kind != net::WsMessage::Kind::text) break;
          Result<json::Value> v = json::parse((*m)->data);
          if (!v) break;
          std::string k = json::text_field(*v, "t");
          // Builds the same labels as kinds(), so the result reads like those of the tests above.
          if (const json::Value* d = json::member(*v, "data")) k += ":" + json::text_field(*d, "k");
          kinds.push_back(k);
        }
        // Closing comes after the reading, since the end of the link fails the pairing on a's
        // side.
        ws->close();
        co_return kinds;
      }(port, code, card));
  // Six messages went out and two came back: one for the knock and one for the first good nonce.
  EXPECT_EQ(got, (std::vector<std::string>{"pair-found", "pair-msg:reveal"}));
  // It reached the string; the link's end then ended the pairing.
  ASSERT_TRUE(test::wait_until([&] { return pairing_stage(a.inner()) == "failed"; }));
  // The string of six characters stays in the view after the failure, which shows how far the
  // pairing had come.
  EXPECT_EQ(pairing_view(a.inner())->sas.size(), 6u);
  EXPECT_EQ(pairing_view(a.inner())->error, "connection");
}

}  // namespace
}  // namespace korvexa
