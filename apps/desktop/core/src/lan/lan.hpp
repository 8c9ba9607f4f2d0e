#pragma once
// Local-network discovery and LAN links.

#include <memory>

#include <boost/asio/awaitable.hpp>

namespace korvexa {
struct Inner;
}

namespace korvexa::lan {

// The LAN task: runs discovery while lanDiscovery is on and restarts on
// every network-settings change.
[[nodiscard]] boost::asio::awaitable<void> run(std::shared_ptr<Inner> engine);

}  // namespace korvexa::lan
