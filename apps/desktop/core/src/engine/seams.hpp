#pragma once
// What the engine holds of the network layers: peer sessions, devices found
// on the local network, LAN link queues, and the dialler that opens a new LAN
// link. The session, LAN and signaling modules implement and fill these;
// the engine and the transfer layer only read them.

#include <chrono>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>

#include "base/clock.hpp"
#include "base/result.hpp"
#include "rt/channel.hpp"
#include "views.hpp"

namespace korvexa {

struct Inner;

// The sending end of a LAN link's outgoing queue: JSON texts that the link
// writes to its connection one by one. Closed once the link has ended.
using LinkQueue = rt::Sender<std::string>;

// One ICE server as the signaling service supplies it.
struct IceServer {
  std::vector<std::string> urls;
  std::string username;
  std::string credential;

  bool operator==(const IceServer&) const = default;
};

// A device found on the local network.
struct Nearby {
  std::string id;
  std::string name;  // cleaned, fallback "KORVEXA"
  std::string type;
  std::string os;                      // cleaned, fallback "?"
  std::vector<std::string> addresses;  // "ip:port", loopback last
  std::string service;                 // the resolved service instance name
};

namespace lan {

// The LAN listener's connection-rate limit: connections per source address
// in a fixed window of 60 s, refused ones included; kept for the life of the
// engine (lan/rate.cpp).
class Rate {
 public:
  // Counts one connection from the address (its text form) and tells
  // whether it is allowed: at most 60 per window. Above 1000 addresses the
  // windows that started 60 s or more ago are dropped first.
  [[nodiscard]] bool take(const std::string& address);
  [[nodiscard]] std::size_t size() const noexcept { return by_source_.size(); }
  // Connections counted for the address in its current window.
  [[nodiscard]] std::uint32_t count(const std::string& address) const {
    auto it = by_source_.find(address);
    return it == by_source_.end() ? 0 : it->second.count;
  }

 private:
  struct Entry {
    std::uint32_t count = 0;
    MonoClock::time_point window_start;
  };
  std::unordered_map<std::string, Entry> by_source_;
};

// The ids already announced by a "newDevice" notification. Only the most
// recent few thousand are kept, so a host that keeps advertising new ids
// cannot grow it without bound; an id that fell out may be announced again.
class Announced {
 public:
  static constexpr std::size_t kKeep = 4096;
  // True when the id was not in the set (and is now).
  bool insert(const std::string& id);
  [[nodiscard]] bool contains(const std::string& id) const { return ids_.contains(id); }
  [[nodiscard]] std::size_t size() const noexcept { return ids_.size(); }

 private:
  std::unordered_set<std::string> ids_;
  std::deque<std::string> order_;  // oldest first
};

class Daemon;  // the multicast DNS daemon of one LAN run (lan/daemon.hpp)

}  // namespace lan

// Opens a new LAN link to a device found on the local network.
class LanDialer {
 public:
  virtual ~LanDialer() = default;
  // The queue of a link to `peer`, or none when no link could be made.
  [[nodiscard]] virtual boost::asio::awaitable<std::optional<LinkQueue>> connect(
      std::shared_ptr<Inner> engine, std::string peer) = 0;
};

// The running local share, held in the engine's share slot. The share
// module owns it; the engine asks for its view and tells it to stop.
class Share {
 public:
  virtual ~Share() = default;
  [[nodiscard]] virtual ShareView view() const = 0;
  // Raises the share's stop notification: its server task ends (a stop
  // raised before the task waits is kept).
  virtual void raise_stop() = 0;
};

namespace session {

enum class Link : std::uint8_t {
  connecting,  // created
  up,          // data channel open
  closed,      // shut
};

// One peer connection with one data channel, as the engine and the
// transfer layer see it.
class Session {
 public:
  virtual ~Session() = default;
  [[nodiscard]] virtual const std::string& id() const = 0;
  [[nodiscard]] virtual const std::string& peer_id() const = 0;
  // Offered by this device (else answered).
  [[nodiscard]] virtual bool offered() const = 0;
  [[nodiscard]] virtual Link link() const = 0;
  // The selected candidate pair goes through a relay.
  [[nodiscard]] virtual bool relay() const = 0;
  // 0 while any stream is open, else the time since the last activity.
  [[nodiscard]] virtual std::chrono::nanoseconds idle_for() const = 0;
  // Closes the session: sets the link closed, ends its streams, removes it
  // from the engine's session map and signals a change. Takes the session
  // map's lock itself: never call it while holding that lock.
  virtual void shut() = 0;
};

}  // namespace session
}  // namespace korvexa
