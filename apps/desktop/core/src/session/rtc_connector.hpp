#pragma once
// Peer sessions over WebRTC: each session gets a peer connection of its own
// with the one data channel "korvexa/1". The offering side creates the
// channel and sends its offer; the answering side applies the peer's offer,
// sends the answer and takes the channel the peer announces. Local ICE
// candidates travel as "ice" signals once the session's offer or answer has
// been handed over; remote ones wait (at most 64) until the remote
// description is set, and a session takes at most 64 in all. A connection that fails or closes
// shuts its session; one that is lost is shut unless it is connected again 4 s later.

#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "base/json.hpp"
#include "base/result.hpp"
#include "engine/inner.hpp"
#include "rtc/peer_connection.hpp"
#include "session/candidate.hpp"
#include "session/connector.hpp"
#include "settings/settings.hpp"

namespace korvexa::session {

inline constexpr std::chrono::seconds kGrace{4};
inline constexpr std::size_t kMaxEarlyCandidates = 64;

struct WebRtcOptions {
  // When not empty, candidates are gathered on these local addresses only
  // (tests keep to loopback).
  std::vector<std::string> host_addresses;
  std::chrono::milliseconds ice_disconnected_timeout{6000};
  std::chrono::milliseconds ice_failed_timeout{12000};
  std::chrono::milliseconds ice_keepalive_interval{2000};
  // When set, every local candidate passes here on its way to the peer and
  // may be rewritten or dropped (tests put a pipe they can cut in the path).
  std::function<std::optional<rtc::IceCandidateInit>(rtc::IceCandidateInit)> candidate_filter;
};

class RtcChannel;

class WebRtcConnector final : public Connector {
 public:
  explicit WebRtcConnector(std::weak_ptr<Inner> engine, WebRtcOptions options = {});
  ~WebRtcConnector() override;

  rt::awaitable<Result<OfferedChannel>> offer(std::shared_ptr<ChannelSession> session) override;
  [[nodiscard]] Result<> check_offer(const json::Value& body) const override;
  rt::awaitable<Result<std::shared_ptr<DataChannel>>> answer(
      std::shared_ptr<ChannelSession> session, json::Value body) override;
  void offer_sent(const std::shared_ptr<ChannelSession>& session) override;
  // How many remote candidates the session's connection was given.
  [[nodiscard]] std::size_t remote_candidates(const ChannelSession& session) const;
  rt::awaitable<Result<>> signal(std::shared_ptr<ChannelSession> session, std::string kind,
                                 json::Value body) override;

  struct Registry;

 private:
  Result<rtc::Configuration> configuration() const;
  struct Connection {
    std::shared_ptr<rtc::PeerConnection> pc;
    std::shared_ptr<RtcChannel> channel;
  };
  // A new peer connection for the session, with the session's channel
  // installed on it.
  Result<Connection> open_connection(const std::shared_ptr<ChannelSession>& session) const;

  const std::weak_ptr<Inner> engine_;
  const WebRtcOptions options_;
  std::shared_ptr<Registry> registry_;
};

// Makes the engine's peer sessions WebRTC sessions.
void install(const std::shared_ptr<Inner>& engine, WebRtcOptions options = {});

// The ICE servers of a new peer connection: none while internet transfer is
// off; else the engine's list, less every entry with a "turn" URL when relays
// are not allowed.
[[nodiscard]] std::vector<rtc::IceServer> select_ice_servers(const Settings& settings,
                                                             const std::vector<IceServer>& list);

}  // namespace korvexa::session
