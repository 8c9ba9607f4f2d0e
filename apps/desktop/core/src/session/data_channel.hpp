#pragma once
// The data channel a peer session talks over: one reliable, ordered channel
// carrying text messages (control messages) and binary messages (frames).
// The WebRTC layer provides the real one; memory_channel.hpp an in-process
// pair for tests.
//
// What every implementation keeps to:
// - send_text / send_binary complete once the channel has taken the message;
//   a channel may hold the caller while its send buffer is full. Errors:
//   "not open" (still connecting), "closed" (closing, closed or failed),
//   "message too large" (more than max_message_size() bytes).
// - buffered_amount(): bytes taken by a send that the peer has not taken into
//   its receive window yet. wait_low() completes once it is at most the low
//   threshold (at once when it already is), or once the channel stops taking
//   sends, so that a waiting sender learns of a close without polling.
// - receive(): the next message, in the order sent, one at a time; nullopt
//   once the channel is closed and everything sent before the close has been
//   received. A message not yet received holds back the peer's sends through
//   the receive window: this is the channel's back-pressure. One reader at a
//   time.
// - close(): a graceful close of both directions, like an SCTP shutdown:
//   neither end takes sends any more; each still receives what was sent to it
//   before, then nullopt. A failed link closes both ends at once instead and
//   loses what was in flight.
// - Every member may be called from any thread; awaitables are cancellable
//   and a cancelled send sends nothing, a cancelled receive takes nothing.

#include <cstddef>
#include <optional>
#include <string>
#include <variant>

#include "base/result.hpp"
#include "protocol/shared_bytes.hpp"
#include "rt/runtime.hpp"
#include "rt/watch.hpp"

namespace korvexa::session {

// The a=max-message-size this system offers; a peer may offer less.
inline constexpr std::size_t kMaxMessageSize = 4194304;

// A text message or a binary one.
using ChannelMessage = std::variant<std::string, protocol::SharedBytes>;

// closing: no more sends, messages sent before the close still to be received.
enum class ChannelState { connecting, open, closing, closed };

class DataChannel {
 public:
  virtual ~DataChannel() = default;

  [[nodiscard]] virtual const std::string& label() const = 0;
  // The largest message the peer accepts.
  [[nodiscard]] virtual std::size_t max_message_size() const = 0;

  [[nodiscard]] virtual rt::awaitable<Result<void>> send_text(std::string text) = 0;
  [[nodiscard]] virtual rt::awaitable<Result<void>> send_binary(protocol::SharedBytes bytes) = 0;

  [[nodiscard]] virtual std::size_t buffered_amount() const = 0;
  virtual void set_low_threshold(std::size_t bytes) = 0;
  [[nodiscard]] virtual rt::awaitable<void> wait_low() = 0;

  [[nodiscard]] virtual rt::awaitable<std::optional<ChannelMessage>> receive() = 0;
  virtual void close() = 0;

  // The current state, and changes to wait on (open and close events).
  [[nodiscard]] virtual rt::WatchReceiver<ChannelState> state() const = 0;
};

}  // namespace korvexa::session
