// The incoming path of sealed signals: what opens, what a carrying link
// becomes, and how "poke", "unpair" and the session kinds are dispatched.

#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "base/log.hpp"
#include "engine/inner.hpp"
#include "protocol/envelope.hpp"
#include "rt/runtime.hpp"
#include "support/engine_fixture.hpp"
#include "support/stored_rows.hpp"

namespace korvexa {
namespace {

using test::TestEngine;

// `from` seals a signal to `to`.
std::string sealed(const TestEngine& from, const TestEngine& to, std::string kind, json::Value body,
                   std::string sid = "-") {
  return protocol::seal_signal(from->identity, to.id(), sid, kind, body);
}

void incoming(const TestEngine& e, std::string payload, std::optional<LinkQueue> link = {}) {
  rt::block_on(e->incoming_signal(std::move(payload), std::move(link)));
}

bool has_link(const TestEngine& e, const std::string& id) {
  return e->links.copy().contains(id);
}

TransferPtr waiting_send(const TestEngine& owner, const std::string& id, const std::string& peer) {
  StoredTransfer row = test::stored_transfer(id);
  row.view.peer_id = peer;
  row.view.status = transfer::Status::Interrupted;
  TransferPtr t = transfer::Transfer::make(row.view, false, true);
  {
    std::lock_guard lock(t->mutex);
    t->state.next_try_at = now_ms() + 3'600'000;
    t->state.user_paused = true;
  }
  owner->transfers.lock()->insert_or_assign(id, t);
  return t;
}

bool was_poked(const TransferPtr& t) {
  std::lock_guard lock(t->mutex);
  return t->state.next_try_at == 0 && !t->state.user_paused;
}

TEST(EngineRouting, PayloadOfExactlyTheLimitIsOpenedOneByteMoreIsDropped) {
  TestEngine a("Alpha"), b("Beta");
  test::pair(a, b);
  std::string text = sealed(b, a, "poke", json::Value::object());
  ASSERT_LT(text.size(), 65536u);
  // White space after the envelope is allowed, so it pads without changing it.
  std::string at_limit = text + std::string(65536 - text.size(), ' ');
  auto [tx, rx] = rt::unbounded_channel<std::string>();

  incoming(a, at_limit + " ", tx);
  EXPECT_FALSE(has_link(a, b.id()));
  incoming(a, at_limit, tx);
  EXPECT_TRUE(has_link(a, b.id()));
}

TEST(EngineRouting, EnvelopesThatDoNotOpenRegisterNoLink) {
  TestEngine a("Alpha"), b("Beta"), c("Gamma"), stranger("Stranger");
  test::pair(a, b);
  test::pair(a, c);
  protocol::Envelope other_version =
      protocol::Envelope::deserialize(sealed(b, a, "offer", json::Value::object())).value();
  other_version.v = 2;
  protocol::Envelope bad_sig =
      protocol::Envelope::deserialize(sealed(b, a, "offer", json::Value::object())).value();
  bad_sig.body = R"({"x":1})";
  const std::vector<std::pair<std::string, std::string>> refused = {
      {"addressed to another device", sealed(b, c, "offer", json::Value::object())},
      {"from an untrusted device", sealed(stranger, a, "offer", json::Value::object())},
      {"bad signature", bad_sig.serialize()},
      {"version 2", other_version.serialize()},
      {"not an envelope", R"({"t":"signal"})"},
      {"empty", ""},
  };
  auto [tx, rx] = rt::unbounded_channel<std::string>();
  for (const auto& [name, text] : refused) {
    SCOPED_TRACE(name);
    incoming(a, text, tx);
    EXPECT_TRUE(a->links.copy().empty());
  }
}

TEST(EngineRouting, LinkIsRegisteredBeforeTheSessionLayerSeesTheSignal) {
  TestEngine a("Alpha"), b("Beta");
  test::pair(a, b);
  log::Capture log("korvexa_core::engine", spdlog::level::info);

  // Over the signaling service: no link is made.
  incoming(a, sealed(b, a, "offer", json::Value::object(), "s1"));
  EXPECT_FALSE(has_link(a, b.id()));
  EXPECT_TRUE(log.contains("signal: no sdp", spdlog::level::info));
  log.clear();

  // Over a link: the link is known under its sender even though the
  // session layer refuses the offer, which is logged and not answered.
  auto [old_tx, old_rx] = rt::unbounded_channel<std::string>();
  a->links.lock()->insert_or_assign(b.id(), old_tx);
  old_tx = {};
  auto [tx, rx] = rt::unbounded_channel<std::string>();
  incoming(a, sealed(b, a, "offer", json::Value::object(), "s1"), tx);
  std::optional<LinkQueue> link =
      a->links.with([&](IdMap<LinkQueue>& m) { return std::optional<LinkQueue>(m.at(b.id())); });
  ASSERT_TRUE(link);
  EXPECT_TRUE(link->try_send("mine"));
  EXPECT_EQ(rx.try_recv(), "mine");
  EXPECT_TRUE(old_rx.is_closed());  // the replaced entry's queue was let go
  EXPECT_TRUE(log.contains("signal: no sdp", spdlog::level::info));
  EXPECT_FALSE(rx.try_recv().has_value());

  // A kind nobody names goes to the session layer too, which ignores it.
  log.clear();
  incoming(a, sealed(b, a, "renegotiate", json::Value::object(), "s1"));
  EXPECT_TRUE(log.lines().empty());
}

TEST(EngineRouting, PokeRetriesTheNamedTransferOnlyWithATextId) {
  TestEngine a("Alpha"), b("Beta");
  test::pair(a, b);
  struct Case {
    const char* name;
    std::string body;  // the envelope's body text
    bool pokes;
  };
  const std::vector<Case> cases = {
      {"numeric id", R"({"id":5})", false},
      {"invalid JSON", R"({"id":)", false},
      {"no id", R"({})", false},
      {"not an object", R"(["t-1"])", false},
      {"text id", R"({"id":"t-1"})", true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TransferPtr t = waiting_send(a, "t-1", b.id());
    // seal_signal writes a value; a body that is not JSON is signed by hand.
    protocol::Envelope env =
        protocol::Envelope::deserialize(sealed(b, a, "poke", json::Value::object())).value();
    env.body = c.body;
    env.sig =
        b->identity.sign(protocol::signal_message(env.from, env.to, env.sid, env.kind, env.body));
    incoming(a, env.serialize());
    EXPECT_EQ(was_poked(t), c.pokes);
  }
}

TEST(EngineRouting, UnpairForgetsTheSenderAndRaisesTheToast) {
  TestEngine a("Alpha"), b("Beta");
  test::pair(a, b);
  auto events = a.engine().events();
  auto [tx, rx] = rt::unbounded_channel<std::string>();

  incoming(a, sealed(b, a, "unpair", json::Value::object()), tx);

  EXPECT_FALSE(a->trusted.copy().contains(b.id()));
  EXPECT_FALSE(has_link(a, b.id()));  // registered, then removed with the device
  auto event = events.try_recv();
  ASSERT_TRUE(event.has_value());
  EXPECT_EQ(*event, Event::toast("info", "unpaired"));
  EXPECT_FALSE(a->open_signal(sealed(b, a, "offer", json::Value::object())));
}

}  // namespace
}  // namespace korvexa
