#pragma once
// A data channel of a peer connection, with the fields and events of the
// W3C RTCDataChannel: label, protocol, id, ready_state, send,
// buffered_amount, buffered_amount_low_threshold, on_open, on_message,
// on_buffered_amount_low, on_close, close.
//
// Received messages are handed over one at a time: the next one is read only
// when the awaitable returned by the message handler has finished. Unread
// messages stay in the SCTP receive window, so a slow consumer holds the
// sender back through flow control.

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "base/result.hpp"

namespace korvexa::rtc {

enum class DataChannelState { connecting, open, closing, closed };

struct Message {
  bool binary = false;
  std::vector<std::uint8_t> data;

  [[nodiscard]] std::string_view text() const {
    return {reinterpret_cast<const char*>(data.data()), data.size()};
  }
};

class DataChannel {
 public:
  class Impl;

  explicit DataChannel(std::shared_ptr<Impl> impl);
  ~DataChannel();

  [[nodiscard]] const std::string& label() const;
  [[nodiscard]] const std::string& protocol() const;
  [[nodiscard]] bool ordered() const;
  [[nodiscard]] std::optional<std::uint16_t> id() const;
  [[nodiscard]] DataChannelState ready_state() const;

  // A text message (PPID 51, or 56 when empty) and a binary one (53, or 57).
  // The buffer is taken over, not copied. Errors: "not open", "closed",
  // "message too large" (beyond the connection's max_message_size()), "send buffer
  // full", or the stack's own.
  [[nodiscard]] Result<void> send(std::string text);
  [[nodiscard]] Result<void> send(std::vector<std::uint8_t> data);
  // A binary message read in place from bytes that `keep` holds alive until
  // the layer is done with them: SCTP's copy is the only one.
  [[nodiscard]] Result<void> send(std::shared_ptr<const void> keep,
                                  std::span<const std::uint8_t> data);

  // Bytes accepted by send() that the SCTP send buffer has not taken yet.
  [[nodiscard]] std::size_t buffered_amount() const;
  [[nodiscard]] std::size_t buffered_amount_low_threshold() const;
  void set_buffered_amount_low_threshold(std::size_t bytes);

  void on_open(std::function<void()> handler);
  void on_close(std::function<void()> handler);
  void on_message(std::function<boost::asio::awaitable<void>(Message)> handler);
  // Runs when the buffered amount falls from above the threshold to it or below.
  void on_buffered_amount_low(std::function<void()> handler);

  // Resets the channel's streams (RFC 8831 §6.7); both ends then see close.
  void close();

 private:
  std::shared_ptr<Impl> impl_;
};

}  // namespace korvexa::rtc
