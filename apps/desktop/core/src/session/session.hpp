#pragma once
// A peer session over one data channel "korvexa/1": the streams it
// multiplexes, its link state, its sends with back-pressure, and how it is
// set up, reaped and shut. Transfers run on numbered streams; every control
// message and frame names its stream.
//
// An offered session (this device sends) opens streams; an answered one
// registers a stream for each "offer" that arrives on it and starts a
// receiver task for it. The channel itself comes from the engine's
// Connector (connector.hpp): WebRTC in the application, an in-memory pair
// in tests.

#include <atomic>
#include <chrono>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <utility>
#include <variant>
#include <vector>

#include "base/clock.hpp"
#include "base/result.hpp"
#include "engine/inner.hpp"
#include "protocol/control.hpp"
#include "protocol/envelope.hpp"
#include "protocol/frame.hpp"
#include "rt/channel.hpp"
#include "rt/runtime.hpp"
#include "rt/watch.hpp"
#include "session/data_channel.hpp"

namespace korvexa::session {

inline constexpr std::string_view kChannelLabel = "korvexa/1";
inline constexpr std::size_t kHighWater = 2097152;
inline constexpr std::size_t kLowWater = 524288;
inline constexpr std::chrono::milliseconds kRecheck{200};
inline constexpr std::chrono::seconds kConnectWait{30};
inline constexpr std::chrono::seconds kIdleLimit{60};
// An answered session is reaped later than the offering side reaps its end,
// so that a stream the peer opens at its last moment is not cut off here.
inline constexpr std::chrono::seconds kAnsweredIdleLimit{120};
inline constexpr std::size_t kMaxAnsweredStreams = 32;
inline constexpr std::size_t kOfferedStreamRoom = 1024;
inline constexpr std::size_t kAnsweredStreamRoom = 64;

// One item of a stream: a control message or a decoded frame.
using Incoming = std::variant<protocol::Control, protocol::Frame>;

class ChannelSession final : public Session, public std::enable_shared_from_this<ChannelSession> {
 public:
  ChannelSession(std::weak_ptr<Inner> engine, std::string id, std::string peer, bool offered);
  ~ChannelSession() override;

  [[nodiscard]] const std::string& id() const override { return id_; }
  [[nodiscard]] const std::string& peer_id() const override { return peer_; }
  [[nodiscard]] bool offered() const override { return offered_; }
  [[nodiscard]] Link link() const override { return link_.get(); }
  [[nodiscard]] rt::WatchReceiver<Link> watch_link() const { return link_.subscribe(); }
  [[nodiscard]] bool relay() const override { return relay_.load(); }
  void set_relay(bool relay) { relay_.store(relay); }
  [[nodiscard]] std::chrono::nanoseconds idle_for() const override;
  void shut() override;

  // Stores the session's one data channel (a second one is dropped) and
  // starts delivering its messages: the link goes up when it opens, the
  // session is shut when it closes.
  void attach(std::shared_ptr<DataChannel> channel);

  // A new stream number (1, 2, ...) and the receiving end of its channel.
  // On a closed session the channel ends at once.
  [[nodiscard]] std::pair<std::uint32_t, rt::Receiver<Incoming>> open_stream();
  void close_stream(std::uint32_t s);
  [[nodiscard]] std::size_t stream_count() const;

  // Errors: "not open" (no channel yet), "closed" (the session closed before
  // the send completed), or the channel's.
  [[nodiscard]] rt::awaitable<Result<>> send_control(protocol::Control message);
  // Waits while the channel holds more than 2 MiB not yet sent.
  [[nodiscard]] rt::awaitable<Result<>> send_frame(protocol::SharedBytes frame);

  // An incoming transfer stream: registers it and starts its receiver task.
  // Dropped silently on an offered session, beyond 32 streams, after the
  // engine is gone, or for a stream number already registered (which ends
  // that stream too).
  void on_offer(std::uint32_t s, protocol::Control::Offer offer);

 private:
  rt::awaitable<void> pump(std::shared_ptr<DataChannel> channel);
  rt::awaitable<void> deliver(protocol::Control message);
  rt::awaitable<void> route(std::uint32_t s, Incoming item);
  rt::awaitable<void> closed() const;
  std::shared_ptr<DataChannel> channel() const;

  const std::weak_ptr<Inner> engine_;
  const std::string id_;
  const std::string peer_;
  const bool offered_;
  rt::Watch<Link> link_{Link::connecting};
  std::atomic<bool> relay_{false};
  std::atomic<std::uint32_t> next_stream_{1};

  mutable std::mutex mutex_;  // guards the fields below
  std::shared_ptr<DataChannel> channel_;
  std::map<std::uint32_t, rt::Sender<Incoming>> streams_;
  MonoClock::time_point last_activity_;
};

using ChannelSessionPtr = std::shared_ptr<ChannelSession>;

// A new session with this id and peer, registered in the engine's session
// map; its link is connecting. Null when the id is in use.
[[nodiscard]] ChannelSessionPtr open(const std::shared_ptr<Inner>& engine, std::string id,
                                     std::string peer, bool offered);

// An open session offered by this device to the peer: the first one found
// whose link is up, else a new one announced with an "offer" signal and
// waited for up to 30 s. Set-up to one peer is serialised by the peer's
// connect lock. Errors: "peer unreachable", "timeout", "connection failed",
// the connector's.
[[nodiscard]] rt::awaitable<Result<ChannelSessionPtr>> connect(std::shared_ptr<Inner> engine,
                                                               std::string peer);

// Sessions that are up and idle: offered by this device for more than 60 s,
// answered for more than 120 s (a peer that keeps a session without streams
// would otherwise hold it for ever). Call with the session map's lock held;
// shut them after releasing it.
[[nodiscard]] std::vector<SessionPtr> idle_sessions(const IdMap<SessionPtr>& sessions);

// A session signal from a trusted peer (an opened envelope): "offer" sets up
// the answered session, "answer" and "ice" go to the connector, "bye" shuts
// the session with that id. Signals for another device's session change
// nothing; an offer that reuses such an id is refused. Errors: the body's
// JSON error, "no sdp", "session id in use", "too many sessions", the
// connector's.
[[nodiscard]] rt::awaitable<Result<>> on_signal(std::shared_ptr<Inner> engine,
                                                protocol::Envelope signal);

// 16 random bytes as 32 lowercase hexadecimal characters.
[[nodiscard]] std::string new_session_id();

}  // namespace korvexa::session
