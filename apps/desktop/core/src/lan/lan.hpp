#pragma once
// Local-network discovery and LAN links.

#include <memory>
#include <string>

#include <boost/asio/awaitable.hpp>

namespace korvexa {
struct Inner;
}

namespace korvexa::lan {

// The LAN task: runs discovery while lanDiscovery is on and restarts on
// every network-settings change.
[[nodiscard]] boost::asio::awaitable<void> run(std::shared_ptr<Inner> engine);

// The LAN leg of a signal: pushes the sealed envelope, as a "signal"
// message, onto the peer's LAN link; false when there is no link to it.
[[nodiscard]] boost::asio::awaitable<bool> deliver(std::shared_ptr<Inner> engine, std::string peer,
                                                   std::string envelope);

}  // namespace korvexa::lan
