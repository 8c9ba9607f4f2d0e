// Two engines of one process, without any LAN link, that meet only through
// the test signaling service: a transfer over a WebRTC session signalled
// through it, with a usable ICE server list from "welcome" (and one entry
// the WebRTC layer could not use beside it), and relay-only through coturn
// with the credentials the service makes for it. Inside a network namespace
// whose only interface is loopback.

#include <chrono>
#include <filesystem>
#include <memory>

#include <gtest/gtest.h>

#include "base/crypto.hpp"
#include "engine/inner.hpp"
#include "session/rtc_connector.hpp"
#include "session/session.hpp"
#include "support/engine_peers.hpp"
#include "support/loopback_netns.hpp"
#include "support/rtc_session_fixture.hpp"
#include "support/signal_server.hpp"
#include "support/signaling_engine.hpp"
#include "support/temp_dir.hpp"
#include "support/turn_server.hpp"
#include "support/wait.hpp"
#include "transfer/sender.hpp"

namespace korvexa {
namespace {

[[maybe_unused]] const bool kInNamespace = test::enter_loopback_netns();

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using test::SignalServer;
using test::TestEngine;
using transfer::Status;

// Two engines on one service that trust each other and see each other
// online there, each with its own WebRTC connector.
struct ServicePeers {
  ServicePeers(SignalServer& server, const std::function<void(EngineConfig&)>& configure = {})
      : alpha(test::signaling_engine(server.url(), "Alpha", {}, lan_off, configure)),
        beta(test::signaling_engine(server.url(), "Beta", {alpha->inner().my_info()}, lan_off,
                                    configure)) {
    (void)alpha->inner().add_trusted(beta->inner().my_info(), "sas");
    for (TestEngine* e : {&*alpha, &*beta}) {
      std::shared_ptr<Inner> inner = e->engine().shared();
      auto connector = std::make_shared<session::WebRtcConnector>(inner, test::loopback_options());
      inner->connector.with([&](auto& c) { c = connector; });
    }
  }
  ~ServicePeers() {
    for (TestEngine* e : {&*alpha, &*beta}) {
      e->inner().drop_sessions();
      e->inner().connector.with([](auto& c) { c.reset(); });
    }
    (void)test::wait_until([] { return rtc::live_connections() == 0; }, 5s);
  }
  [[nodiscard]] bool see_each_other() const {
    return test::wait_until([&] {
      return alpha->inner().online_peers.copy().contains(beta->id()) &&
             beta->inner().online_peers.copy().contains(alpha->id());
    });
  }
  static void lan_off(Settings& s) { s.lan_discovery = false; }

  test::OnService<TestEngine> alpha;
  test::OnService<TestEngine> beta;
};

TransferPtr send_and_wait(ServicePeers& p, const fs::path& file) {
  TransferPtr t = test::make_send(p.alpha->inner(), p.beta->id(), {file});
  sender::start(p.alpha->engine().shared(), t);
  EXPECT_TRUE(test::wait_until(
      [&] {
        TransferPtr r = p.beta->inner().transfer(t->id);
        return t->status() == Status::Completed && r && r->status() == Status::Completed;
      },
      30s))
      << "status " << t->status().word();
  return t;
}

TEST(RtcSignaling, TransferCompletesOverASessionSignalledThroughTheService) {
  SignalServer::Options options;
  // The second entry (TURN without credentials) would make every peer
  // connection fail; it is left out and the session still comes up.
  options.ice_servers =
      json::parse(R"([{"urls":"stun:127.0.0.1:3478"},{"urls":"turn:127.0.0.1:3479"}])").value();
  SignalServer server(std::move(options));
  ServicePeers p(server);
  ASSERT_TRUE(p.see_each_other());
  EXPECT_EQ(p.alpha->inner().ice_list.copy(),
            (std::vector<IceServer>{{{"stun:127.0.0.1:3478"}, "", ""}}));
  EXPECT_TRUE(p.alpha->inner().links.copy().empty());

  test::TempDir src;
  test::write_random_file(src / "over-the-service.bin", 1024 * 1024 + 5, 7);
  TransferPtr t = send_and_wait(p, src / "over-the-service.bin");
  fs::path got = fs::path(p.beta->inner().settings().receive_dir) / "over-the-service.bin";
  EXPECT_EQ(test::read_file(got), test::read_file(src / "over-the-service.bin"));
  EXPECT_FALSE(t->view().relay);
  // Nothing went over a LAN link: the only carrier was the service.
  EXPECT_TRUE(p.alpha->inner().links.copy().empty());
  EXPECT_TRUE(p.beta->inner().links.copy().empty());
}

// The credentials come from the service, made from the secret it shares
// with coturn: a working relay shows they are the ones coturn expects.
TEST(RtcSignaling, RelayOnlyEnginesUseTheTurnServerTheServiceHandsOut) {
  const std::string secret = crypto::hex(crypto::random_bytes(16).value());
  test::TurnServer turn(secret);
  SignalServer::Options options;
  options.turn = signal::TurnConfig{{turn.url()}, secret, std::chrono::seconds(3600)};
  SignalServer server(std::move(options));
  ServicePeers p(server, [](EngineConfig& c) { c.relay_only = true; });
  ASSERT_TRUE(p.see_each_other());

  test::TempDir src;
  test::write_random_file(src / "relayed.bin", 256 * 1024, 8);
  TransferPtr t = send_and_wait(p, src / "relayed.bin");
  EXPECT_TRUE(t->view().relay);
}

}  // namespace
}  // namespace korvexa
