// Pairing through the signaling service itself, started in-process on
// 127.0.0.1 with its pairing side: two engines pair by code and by link,
// codes expire, and the pair talks only to each other.

#include <chrono>
#include <fstream>

#include <gtest/gtest.h>

#include "base/clock.hpp"
#include "engine/inner.hpp"
#include "session/connector.hpp"
#include "signal/pairing.hpp"
#include "support/engine_peers.hpp"
#include "support/pairing_state.hpp"
#include "support/signal_server.hpp"
#include "support/signaling_engine.hpp"
#include "support/temp_dir.hpp"
#include "support/wait.hpp"
#include "transfer/sender.hpp"

namespace korvexa {
namespace {

using namespace std::chrono_literals;

using test::pairing_stage;
using test::pairing_view;
using test::trusted_as;

// Passed to each engine as it is built. With LAN discovery off, two engines in one process cannot
// find each other past the server.
void lan_off(Settings& s) {
  s.lan_discovery = false;
}

struct OverTheService : ::testing::Test {
  // Declared before the engines, so it is destroyed after them and they do not lose their server
  // while they still run.
  test::SignalServer server;
  // Optional because an engine needs the server's address and a server already handling pairing,
  // which `start` sets up first.
  std::optional<test::OnService<test::TestEngine>> a;
  std::optional<test::OnService<test::TestEngine>> b;

  // Called by each test itself, since the lifetime of a code differs between them. Pairing is
  // served before the engines connect, and the wait matters: a pairing started before the engine
  // is online would fail as "offline", LAN being off.
  void start(std::chrono::milliseconds lifetime = 5min) {
    signal::serve_pairing(server.service(), signal::PairingOptions{lifetime});
    a.emplace(test::signaling_engine(server.url(), "Alpha", {}, lan_off));
    b.emplace(test::signaling_engine(server.url(), "Beta", {}, lan_off));
    ASSERT_TRUE(test::wait_until(
        [&] { return ea().signaling_state() == "online" && eb().signaling_state() == "online"; }));
  }
  // The first star opens the optional, the second the service wrapper, so `start` has to have run.
  Inner& ea() { return (**a).inner(); }
  Inner& eb() { return (**b).inner(); }
  const std::string& ida() { return (**a).id(); }
  const std::string& idb() { return (**b).id(); }

  // Takes a function because the code or link does not exist yet when a test calls this; it is
  // evaluated once Alpha has reached the "code" stage.
  void pair_with(const std::function<std::string()>& input) {
    ea().start_pairing();
    ASSERT_TRUE(test::wait_until([&] { return pairing_stage(ea()) == "code"; }));
    eb().join_pairing(input());
    ASSERT_TRUE(test::wait_until(
        [&] { return pairing_stage(ea()) == "confirm" && pairing_stage(eb()) == "confirm"; }));
    EXPECT_EQ(pairing_view(ea())->sas, pairing_view(eb())->sas);
    // Both confirm without waiting for each other, so the two answers may cross on the way. Either
    // order has to end in trust.
    ea().confirm_pairing(true);
    eb().confirm_pairing(true);
    // Waits for the stored trust on both sides, which is what the tests go on to use.
    ASSERT_TRUE(test::wait_until(
        [&] { return !trusted_as(ea(), idb()).empty() && !trusted_as(eb(), ida()).empty(); }));
  }
};

TEST_F(OverTheService, ACodePairingEndsTrustedWithCodeAndTheDevicesTransfer) {
  start();
  pair_with([&] { return pairing_view(ea())->code; });
  EXPECT_EQ(pairing_stage(ea()), "done");
  EXPECT_EQ(pairing_stage(eb()), "done");
  EXPECT_EQ(trusted_as(ea(), idb()), "code");
  EXPECT_EQ(trusted_as(eb(), ida()), "code");

  // Now trusted, they see each other online and run a transfer.
  ASSERT_TRUE(test::wait_until([&] {
    // Presence follows trust with some delay, and the transfer needs a reachable peer, so both
    // lists are awaited first.
    return ea().online_peers.copy().contains(idb()) && eb().online_peers.copy().contains(ida());
  }));
  // One exchange shared by both engines joins their sessions in memory, so the transfer needs no
  // network connection between them. It has to be in place before the sender starts.
  auto exchange = std::make_shared<session::MemoryExchange>();
  ea().connector.with([&](auto& c) { c = exchange; });
  eb().connector.with([&](auto& c) { c = exchange; });
  test::TempDir src;
  const auto file = src.path() / "note.txt";
  // The temporary stream closes at the end of this statement, so the text is on disk before the
  // transfer reads the file.
  std::ofstream(file) << "paired through the service, then sent";
  TransferPtr t = test::make_send(eb(), ida(), {file});
  // Starts the sender directly instead of leaving the transfer to the scheduler.
  sender::start((**b).engine().shared(), t);
  EXPECT_TRUE(test::wait_until([&] {
    // The receiving side has no transfer with this id until the offer has arrived, so the pointer
    // may be null in the first rounds.
    TransferPtr r = ea().transfer(t->id);
    return t->status() == transfer::Status::Completed && r &&
           r->status() == transfer::Status::Completed;
  }));
  ea().drop_sessions();
  eb().drop_sessions();
}

TEST_F(OverTheService, ALinkPairingEndsTrustedWithQr) {
  start();
  pair_with([&] { return pairing_view(ea())->qr; });
  // Both ends must report the link as verified, as both store "qr" from it.
  EXPECT_TRUE(pairing_view(ea())->qr_verified);
  EXPECT_TRUE(pairing_view(eb())->qr_verified);
  EXPECT_EQ(trusted_as(ea(), idb()), "qr");
  EXPECT_EQ(trusted_as(eb(), ida()), "qr");
}

TEST_F(OverTheService, PairMessagesPassOnlyBetweenTheMatchedPair) {
  start();
  ea().start_pairing();
  ASSERT_TRUE(test::wait_until([&] { return pairing_stage(ea()) == "code"; }));
  eb().join_pairing(pairing_view(ea())->code);
  ASSERT_TRUE(test::wait_until(
      [&] { return pairing_stage(ea()) == "confirm" && pairing_stage(eb()) == "confirm"; }));
  // A third engine on the same server, online but not part of the pairing.
  auto c = test::signaling_engine(server.url(), "Mallory", {}, lan_off);
  Inner& ec = (*c).inner();
  ASSERT_TRUE(test::wait_until([&] { return ec.signaling_state() == "online"; }));
  // A stranger's rejection addressed to either device, and a second joiner
  // on the same code, reach nobody.
  for (const std::string& to : {ida(), idb()})
    ASSERT_TRUE(ec.server_send(
        json::SortedValue{{"data", {{"k", "reject"}}}, {"t", "pair-msg"}, {"to", to}}));
  // The code has already been used by Beta, so it must be refused although its lifetime has not
  // run out.
  ec.join_pairing(pairing_view(ea())->code);
  ASSERT_TRUE(test::wait_until([&] { return pairing_stage(ec) == "failed"; }));
  EXPECT_EQ(pairing_view(ec)->error, "pair-invalid");
  EXPECT_EQ(pairing_stage(ea()), "confirm");
  EXPECT_EQ(pairing_stage(eb()), "confirm");
  // A rejection from the matched peer does arrive, which shows that the stranger's was stopped for
  // its sender and not for its content.
  eb().confirm_pairing(false);
  ASSERT_TRUE(test::wait_until([&] { return pairing_stage(ea()) == "failed"; }));
  EXPECT_EQ(pairing_view(ea())->error, "rejected");
}

TEST_F(OverTheService, AnUnknownCodeIsRefused) {
  start();
  // Nobody has started a pairing, so the service holds no code that this could match.
  eb().join_pairing("000000");
  ASSERT_TRUE(test::wait_until([&] { return pairing_stage(eb()) == "failed"; }));
  EXPECT_EQ(pairing_view(eb())->error, "pair-invalid");
}

TEST_F(OverTheService, ACodeExpires) {
  // Installed before the server and the engines start, so the code's lifetime is measured on this
  // clock and passes only when the test advances it.
  clock::Manual clock;
  start(2s);
  ea().start_pairing();
  ASSERT_TRUE(test::wait_until([&] { return pairing_stage(ea()) == "code"; }));
  clock.advance(1s);
  // One of the two seconds has passed. The short wait gives a wrong expiry time to show up before
  // the clock moves on.
  EXPECT_FALSE(test::wait_until([&] { return pairing_stage(ea()) == "failed"; }, 50ms));
  // Now exactly two seconds have passed since the code was given, and at that point it already
  // counts as expired.
  clock.advance(1s);
  ASSERT_TRUE(test::wait_until([&] { return pairing_stage(ea()) == "failed"; }));
  EXPECT_EQ(pairing_view(ea())->error, "expired");
}

TEST_F(OverTheService, LosingTheServiceFailsThePairing) {
  start();
  ea().start_pairing();
  ASSERT_TRUE(test::wait_until([&] { return pairing_stage(ea()) == "code"; }));
  // Drops Alpha's connection alone, found by its device id; Beta stays connected.
  for (signal::ConnId id : server.service().connections())
    if (server.service().device_of(id) == ida()) server.drop(id);
  ASSERT_TRUE(test::wait_until([&] { return pairing_stage(ea()) == "failed"; }));
  EXPECT_EQ(pairing_view(ea())->error, "connection");
}

}  // namespace
}  // namespace korvexa
