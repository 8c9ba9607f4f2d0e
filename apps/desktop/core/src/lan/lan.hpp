#pragma once
// Local-network discovery and LAN links.
//
// Discovery (lan/discovery.cpp): the LAN task finds devices by multicast DNS
// into the engine's nearby map and, while this device is visible, advertises
// it and accepts LAN links. Links (lan/link.cpp): plain WebSocket connections
// that carry JSON texts keyed by "t" both ways, one loop per link. Routing
// (lan/lan.cpp): the LAN leg of sending a signal, finding or dialling the
// peer's link.

#include <atomic>
#include <memory>
#include <optional>
#include <string>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/tcp.hpp>

#include "base/result.hpp"
#include "engine/seams.hpp"
#include "net/plain_ws.hpp"
#include "rt/channel.hpp"

namespace korvexa {
struct Inner;
}

namespace korvexa::lan {

// ---- discovery

// The LAN task: runs discovery while lanDiscovery is on and restarts on
// every network-settings change; never returns.
[[nodiscard]] boost::asio::awaitable<void> run(std::shared_ptr<Inner> engine);

// One LAN run: the daemon, the browse and, when visible, the listener and
// the registration; runs until something fails and returns that error.
[[nodiscard]] boost::asio::awaitable<Error> once(std::shared_ptr<Inner> engine, bool visible);

// ---- links

// Accepted connections still being handled (handshake or link loop).
using LiveLinks = std::shared_ptr<std::atomic<int>>;

// The task of an accepted connection: the server handshake within 5 s, then
// the link loop; the counter goes down when it ends.
[[nodiscard]] boost::asio::awaitable<void> accept_link(boost::asio::ip::tcp::socket connection,
                                                       std::shared_ptr<Inner> engine,
                                                       LiveLinks live);

// The link loop of an accepted or dialled link, until the link ends.
[[nodiscard]] boost::asio::awaitable<void> serve_link(net::PlainWebSocket ws,
                                                      std::shared_ptr<Inner> engine, LinkQueue own,
                                                      rt::Receiver<std::string> queue);

// The settings of every LAN link. A link whose peer has stopped
// acknowledging what it is sent (its network is gone) ends after 15 s, so
// that signals no longer vanish into it and go over the signaling service.
inline constexpr net::WsLimits kLinkLimits{131072, 131072, 131072, std::chrono::seconds(15)};

// ---- routing

// The LAN leg of sending a sealed signal: pushes {"payload","t":"signal"}
// onto the peer's link, dialling one when needed; false when there is none.
[[nodiscard]] boost::asio::awaitable<bool> deliver(std::shared_ptr<Inner> engine, std::string peer,
                                                   std::string envelope);

// The peer's open link queue, else a new link dialled to its LAN addresses
// (one dial at a time in the process, 2 s per address); none when the peer
// is not nearby or no address answered.
[[nodiscard]] boost::asio::awaitable<std::optional<LinkQueue>> connect(
    std::shared_ptr<Inner> engine, std::string peer);

// One connection attempt: TCP, then the WebSocket handshake for "ws://a:p/".
[[nodiscard]] boost::asio::awaitable<Result<net::PlainWebSocket>> dial(
    boost::asio::ip::tcp::endpoint address);

}  // namespace korvexa::lan
