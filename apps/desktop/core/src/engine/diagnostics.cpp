// The connection check: the state of the signaling and LAN tasks, and a
// candidate gathering with the ICE servers the signaling service supplied,
// which tells whether a STUN server answers and a TURN server allocates.

#include "engine/diagnostics.hpp"

#include <chrono>
#include <memory>
#include <mutex>

#include "base/log.hpp"
#include "engine/engine.hpp"
#include "engine/inner.hpp"
#include "rt/notify.hpp"
#include "rt/runtime.hpp"
#include "rt/time.hpp"
#include "rtc/peer_connection.hpp"
#include "rtc/sdp.hpp"

namespace korvexa {
namespace {

spdlog::logger& diag_log() {
  return log::target("korvexa_core::engine::diagnostics");
}

bool any_url_starts(const std::vector<IceServer>& servers, std::string_view scheme) {
  for (const IceServer& s : servers)
    for (const std::string& url : s.urls)
      if (url.size() >= 4 && url.starts_with(scheme)) return true;
  return false;
}

std::optional<bool> state_ok(std::string_view word, std::string_view good) {
  if (word == "off") return std::nullopt;
  return word == good;
}

// What the candidate handler and the probe share.
struct Gathered {
  std::mutex mutex;
  ProbeFlags flags;
  rt::Notify done;
};

}  // namespace

boost::asio::awaitable<ProbeFlags> rtc_probe(std::vector<IceServer> servers,
                                             std::vector<std::string> host_addresses,
                                             rt::Duration limit) {
  auto gathered = std::make_shared<Gathered>();
  rtc::Configuration config;
  for (IceServer& s : servers)
    config.ice_servers.push_back(
        {std::move(s.urls), std::move(s.username), std::move(s.credential)});
  config.host_addresses = std::move(host_addresses);

  Result<std::shared_ptr<rtc::PeerConnection>> made =
      rtc::PeerConnection::create(rt::runtime().executor(), std::move(config));
  if (!made) {
    diag_log().info("probe: {}", made.error().code);
    co_return ProbeFlags{};
  }
  std::shared_ptr<rtc::PeerConnection> pc = std::move(*made);
  std::weak_ptr<Gathered> weak = gathered;
  pc->on_ice_candidate([weak](std::optional<rtc::IceCandidateInit> c) {
    std::shared_ptr<Gathered> g = weak.lock();
    if (!g) return;
    if (!c || c->candidate.empty()) {
      g->done.notify_one();
      return;
    }
    Result<rtc::sdp::Candidate> parsed = rtc::sdp::parse_candidate(c->candidate);
    if (!parsed) return;
    std::lock_guard lock(g->mutex);
    if (parsed->type == rtc::sdp::CandidateType::srflx) g->flags.srflx = true;
    if (parsed->type == rtc::sdp::CandidateType::relay) g->flags.relay = true;
  });
  if (Result<std::shared_ptr<rtc::DataChannel>> channel = pc->create_data_channel("probe");
      !channel) {
    diag_log().info("probe: {}", channel.error().code);
    co_return ProbeFlags{};
  }
  Result<rtc::SessionDescription> offer = pc->create_offer();
  if (!offer) {
    diag_log().info("probe: {}", offer.error().code);
    co_return ProbeFlags{};
  }
  if (Result<void> set = pc->set_local_description(*offer); !set) {
    diag_log().info("probe: {}", set.error().code);
    std::lock_guard lock(gathered->mutex);
    co_return gathered->flags;
  }
  (void)co_await rt::timeout(limit, gathered->done.wait());
  pc->close();
  std::lock_guard lock(gathered->mutex);
  co_return gathered->flags;
}

std::vector<DiagnosticRow> diagnostic_rows(const DiagnosticInputs& in) {
  std::vector<DiagnosticRow> rows(4);
  rows[0] = {"signaling", state_ok(in.signaling, "online"), in.signaling_url};
  rows[1] = {"lan", state_ok(in.lan, "on"), std::to_string(in.lan_devices)};
  rows[2] = {"stun", std::nullopt, ""};
  rows[3] = {"turn", std::nullopt, ""};
  if (any_url_starts(in.ice_servers, "stun")) rows[2].ok = in.flags.srflx;
  if (any_url_starts(in.ice_servers, "turn")) rows[3].ok = in.flags.relay;
  return rows;
}

namespace {

// Arguments of coroutines here are named, never temporaries: GCC 12 destroys
// a temporary argument inside a co_await expression twice.
boost::asio::awaitable<std::vector<DiagnosticRow>> check(std::shared_ptr<Inner> e) {
  DiagnosticInputs in;
  in.signaling = e->signaling_state();
  in.ice_servers = e->ice_list.copy();
  in.lan = e->lan_state();
  in.lan_devices = e->nearby.lock()->size();
  if (!in.ice_servers.empty()) {
    IceProbe probe = e->ice_probe.copy();
    std::vector<IceServer> servers = in.ice_servers;
    if (probe) {
      in.flags = co_await probe(std::move(servers));
    } else {
      std::vector<std::string> any_address;
      in.flags = co_await rtc_probe(std::move(servers), std::move(any_address), kProbeLimit);
    }
  }
  in.signaling_url = e->settings().signaling_url;
  co_return diagnostic_rows(in);
}

}  // namespace

boost::asio::awaitable<std::vector<DiagnosticRow>> Engine::diagnostics() const {
  return check(inner_);
}

}  // namespace korvexa
