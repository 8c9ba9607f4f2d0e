#pragma once
// The connection check of the settings page: one row per connection path
// (signaling service, LAN discovery, STUN, TURN).

#include <chrono>
#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "engine/inner.hpp"
#include "rt/time.hpp"
#include "views.hpp"

namespace korvexa {

// How long the gathering of the check may take.
inline constexpr std::chrono::seconds kProbeLimit{6};

// A peer connection with these ICE servers, a data channel "probe" and an
// offer set as its local description; which kinds of candidate it gathered
// until gathering ended or `limit` passed. When `host_addresses` is not
// empty, host candidates come from those addresses only. Never fails: a
// connection that cannot be built, or an offer that cannot be made, stops
// the check with what it found so far.
[[nodiscard]] boost::asio::awaitable<ProbeFlags> rtc_probe(std::vector<IceServer> servers,
                                                           std::vector<std::string> host_addresses,
                                                           rt::Duration limit);

// What the rows are made of.
struct DiagnosticInputs {
  std::string_view signaling;  // the signaling task's state word
  std::string_view lan;        // the LAN task's state word
  std::size_t lan_devices = 0;
  std::vector<IceServer> ice_servers;
  ProbeFlags flags;
  std::string signaling_url;
};

// signaling: ok when "online", none when "off"; lan: ok when "on", none when
// "off", with the number of devices found; stun and turn: none without a URL
// of that scheme, else whether such a candidate was gathered.
[[nodiscard]] std::vector<DiagnosticRow> diagnostic_rows(const DiagnosticInputs& in);

}  // namespace korvexa
