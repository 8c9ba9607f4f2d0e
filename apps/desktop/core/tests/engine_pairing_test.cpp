// The engine's pairing slot: steps, delivery of their messages, the trust
// they store, and closing.

#include <gtest/gtest.h>

#include "engine/inner.hpp"
#include "rt/channel.hpp"
#include "support/engine_fixture.hpp"

namespace korvexa {
namespace {

using Stage = pairing::Stage;
using Role = pairing::Role;

// Everything queued on the channel so far, parsed.
std::vector<json::Value> drain(rt::Receiver<std::string>& rx) {
  // Reads what is queued at this moment without waiting and removes it, so each call reports the
  // messages since the last one.
  std::vector<json::Value> out;
  while (std::optional<std::string> text = rx.try_recv())
    out.push_back(json::parse(*text).value());
  return out;
}

// The pairing messages among them (a new trusted device also brings a
// presence message).
std::vector<json::Value> pair_messages(rt::Receiver<std::string>& rx) {
  // Built on `drain`, so the presence messages it leaves out are consumed as well.
  std::vector<json::Value> out;
  for (json::Value& m : drain(rx))
    if (m["t"] != "presence") out.push_back(std::move(m));
  return out;
}

int toasts(rt::BroadcastReceiver<Event>& events, std::string_view code) {
  // Reads the event queue to its end, so a later call counts just the toasts shown after this one.
  // Toasts with another code are discarded on the way.
  int n = 0;
  while (auto e = events.try_recv())
    if (auto* t = std::get_if<Event::Toast>(&e->value); t && t->code == code) ++n;
  return n;
}

struct PairingSlot : ::testing::Test {
  test::BareEngine e{"Alpha"};
  test::BareEngine other{"Beta"};
  rt::Receiver<std::string> service;
  // Needs `e` to be built already, so it stays below it in declaration order.
  rt::BroadcastReceiver<Event> events = e->event_sender.subscribe();

  PairingSlot() {
    auto [tx, rx] = rt::unbounded_channel<std::string>();
    *e->server_tx.lock() = std::move(tx);
    service = std::move(rx);
  }

  // A pairing with a known peer in the given stage.
  Pairing with_peer(Stage stage, std::optional<LinkQueue> link = std::nullopt) {
    // Without a link the pairing belongs to the service, with one to a LAN link. Peer and stage
    // are set directly, so a test can begin at a late step without running the handshake.
    Pairing p(Role::creator, std::move(link));
    p.peer = other->my_info();
    p.stage = stage;
    return p;
  }

  // Returns nothing when the slot is empty, which lets a test tell a closed pairing from a failed
  // one.
  [[nodiscard]] std::optional<PairingView> view() {
    return e->pairing.with([](std::optional<Pairing>& p) {
      return p ? std::optional<PairingView>(p->view()) : std::nullopt;
    });
  }
};

TEST_F(PairingSlot, ClosingWithoutAPairingSendsNothingAndSignals) {
  // Closing an empty slot still has to raise the change counter, so the test compares it with its
  // value before the call.
  const auto before = e->changes.value();
  e->close_pairing();
  EXPECT_GT(e->changes.value(), before);
  EXPECT_TRUE(drain(service).empty());
}

TEST_F(PairingSlot, ClosingALivePairingOverTheServiceRejectsThenCancels) {
  e->begin(with_peer(Stage::confirm));
  e->close_pairing();
  // The order counts as well as the content: the rejection for the peer goes out first, then the
  // cancel that ends the pairing at the service.
  const std::vector<json::Value> sent = drain(service);
  ASSERT_EQ(sent.size(), 2u);
  EXPECT_EQ(json::dump_sorted(sent[0]),
            R"({"data":{"k":"reject"},"t":"pair-msg","to":")" + other.id() + R"("})");
  EXPECT_EQ(json::dump(sent[1]), R"({"t":"pair-cancel"})");
  EXPECT_FALSE(view());
  EXPECT_EQ(e.engine().state().to_value()["pairing"], nullptr);
}

TEST_F(PairingSlot, ClosingAFinishedPairingOnlyCancels) {
  // After either end there is nothing left to reject, so the peer gets no message and just the
  // service is told.
  for (Stage stage : {Stage::done, Stage::failed}) {
    e->begin(with_peer(stage));
    e->close_pairing();
    const std::vector<json::Value> sent = drain(service);
    ASSERT_EQ(sent.size(), 1u);
    EXPECT_EQ(json::dump(sent[0]), R"({"t":"pair-cancel"})");
  }
}

TEST_F(PairingSlot, ClosingALanPairingRejectsOnItsLinkAndCancelsNothing) {
  auto [tx, link] = rt::unbounded_channel<std::string>();
  // The sender is copied into the pairing, so the same link can serve the second pairing below.
  e->begin(with_peer(Stage::exchange, tx));
  e->close_pairing();
  EXPECT_TRUE(drain(service).empty());
  const std::vector<json::Value> on_link = drain(link);
  ASSERT_EQ(on_link.size(), 1u);
  // On a LAN link the message has no "to", since the link has a single other end.
  EXPECT_EQ(json::dump_sorted(on_link[0]), R"({"data":{"k":"reject"},"t":"pair-msg"})");

  // Without a known peer not even the rejection goes out.
  e->begin(Pairing(Role::joiner, tx));
  e->close_pairing();
  EXPECT_TRUE(drain(link).empty());
  EXPECT_TRUE(drain(service).empty());
}

TEST_F(PairingSlot, MessagesWhileThePeerIsUnknownAreDropped) {
  e->begin(Pairing(Role::joiner, std::nullopt));
  // The step returns a message to send, but without a peer there is no address for it. It is
  // dropped and not kept for later.
  e->pairing_step([](Pairing&) { return pairing::Messages{json::SortedValue{{"k", "nonce"}}}; });
  EXPECT_TRUE(drain(service).empty());
}

TEST_F(PairingSlot, ReachingDoneStoresThePeerOnce) {
  Pairing p = with_peer(Stage::confirm);
  // The peer has already said yes, so our own confirmation below is the last one missing and takes
  // the pairing straight to "done".
  p.peer_confirmed = true;
  p.qr_verified = true;
  e->begin(std::move(p));
  e->confirm_pairing(true);
  EXPECT_EQ(view()->stage, "done");
  // Storing a trusted device also sends a presence message, which would upset the count if it were
  // not filtered out.
  const std::vector<json::Value> sent = pair_messages(service);
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_EQ(sent[0]["data"]["k"], "accept");
  auto stored = [&] {
    return e->trusted.with([&](IdMap<Trusted>& m) {
      auto it = m.find(other.id());
      return it == m.end() ? std::string() : it->second.verified;
    });
  };
  EXPECT_EQ(stored(), "qr");
  EXPECT_EQ(toasts(events, "paired"), 1);
  // An empty step and a second confirmation both run on a pairing that is already "done". Neither
  // may store the peer or show the toast again; the count above emptied the queue, so the 0 below
  // covers these two calls alone.
  e->pairing_step([](Pairing&) { return pairing::Messages{}; });
  e->confirm_pairing(true);
  EXPECT_EQ(toasts(events, "paired"), 0);
}

TEST_F(PairingSlot, ACodePairingIsStoredAsCode) {
  Pairing p = with_peer(Stage::waiting_peer);
  p.we_confirmed = true;
  e->begin(std::move(p));
  // The step itself sets the stage here, so storing has to follow from reaching "done" in
  // `pairing_step`, whichever action led there. `qr_verified` was not set, hence "code".
  e->pairing_step([](Pairing& p) {
    p.stage = Stage::done;
    return pairing::Messages{};
  });
  EXPECT_EQ(e->trusted.with([&](IdMap<Trusted>& m) { return m.at(other.id()).verified; }), "code");
}

// A pairing used to show "done" although storing the peer had failed, so
// the user believed in a trust this device does not hold.
TEST_F(PairingSlot, AFailingTrustStoreEndsThePairingFailed) {
  // The trigger aborts each insert into the table of trusted devices, so the handshake succeeds
  // and the storing alone fails.
  test::exec_sql(e.root() / "data" / "korvexa.db",
                 "CREATE TRIGGER no_trust BEFORE INSERT ON trusted_devices "
                 "BEGIN SELECT RAISE(ABORT, 'refused'); END;");
  Pairing p = with_peer(Stage::confirm);
  p.peer_confirmed = true;
  e->begin(std::move(p));
  e->confirm_pairing(true);
  ASSERT_TRUE(view());
  // The outcome has to be decided after the attempt to store: both sides have confirmed, yet the
  // pairing ends as failed and no "paired" toast appears.
  EXPECT_EQ(view()->stage, "failed");
  EXPECT_EQ(view()->error, "error");
  EXPECT_EQ(toasts(events, "paired"), 0);
}

TEST_F(PairingSlot, BeginReplacesAndSignals) {
  e->begin(with_peer(Stage::confirm));
  const auto before = e->changes.value();
  e->begin(Pairing(Role::joiner, std::nullopt));
  EXPECT_GT(e->changes.value(), before);
  EXPECT_EQ(view()->role, "joiner");
  EXPECT_EQ(view()->stage, "starting");
  // Unlike `close_pairing`, `begin` tells neither the old peer nor the service. A caller that
  // wants them told has to close the old pairing first.
  EXPECT_TRUE(drain(service).empty());
}

}  // namespace
}  // namespace korvexa
