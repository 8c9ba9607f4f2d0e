#pragma once
// The client of the internet signaling service.

#include <memory>
#include <string_view>

#include <boost/asio/awaitable.hpp>

namespace korvexa {
struct Inner;
}

namespace korvexa::signaling {

// The client task: keeps one connection to the service while
// internetTransfer is on and restarts on every network-settings change.
[[nodiscard]] boost::asio::awaitable<void> run(std::shared_ptr<Inner> engine);

// Whether the signaling service may be reached at this address: any wss://
// address, and ws:// only to localhost or a private or loopback IPv4
// address, since a plain connection elsewhere would expose the device's
// presence and signals to the network path.
[[nodiscard]] bool url_allowed(std::string_view address);

}  // namespace korvexa::signaling
