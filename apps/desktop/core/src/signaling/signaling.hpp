#pragma once
// The client of the internet signaling service, the ICE servers it hands
// out, and the addresses it may be reached at.

#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "base/json.hpp"
#include "base/result.hpp"
#include "engine/seams.hpp"

namespace korvexa {
struct Inner;
}

namespace korvexa::signaling {

// The client task: keeps one connection to the service while
// internetTransfer is on, waits 1 s doubling to 30 s between attempts, and
// restarts on every network-settings change.
[[nodiscard]] boost::asio::awaitable<void> run(std::shared_ptr<Inner> engine);

// One connection to the service at `url`, until it ends; `welcomed` is set
// at "welcome". Always ends with the reason it ended.
[[nodiscard]] boost::asio::awaitable<Error> once(std::shared_ptr<Inner> engine, std::string url,
                                                 bool& welcomed);

// The ICE servers of a "welcome" message's "iceServers" member, in its
// order: no TURN over TLS or TCP (the WebRTC layer speaks UDP only), and
// only servers the WebRTC layer can use. Anything but an array gives none.
[[nodiscard]] std::vector<IceServer> ice_servers(const json::Value& value);

// Whether the signaling service may be reached at this address: any wss://
// address, and ws:// only to localhost or a private or loopback IPv4
// address, since a plain connection elsewhere would expose the device's
// presence and signals to the network path.
[[nodiscard]] bool url_allowed(std::string_view address);

}  // namespace korvexa::signaling
