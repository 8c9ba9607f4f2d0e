#pragma once
// Two connected data-channel ends in one process, standing in for a WebRTC
// data channel in tests of sessions, senders and receivers.
//
// Flow control works like SCTP's: each end has a receive window of `window`
// bytes. A message moves into the peer's window as soon as it fits (a message
// larger than the window enters an empty one); until then it counts in the
// sender's buffered amount. A send waits while the sender's buffer holds
// `send_buffer` bytes or more than fits beside the message, so a receiver
// that stops reading stalls the sender and nothing queues without bound.
// Messages are passed on without being copied.

#include <cstddef>
#include <memory>
#include <string>

#include "session/data_channel.hpp"

namespace korvexa::session {

struct MemoryChannelOptions {
  std::string label = "korvexa/1";
  std::size_t window = 1048576;
  std::size_t send_buffer = 16777216;
  std::size_t max_message_size = kMaxMessageSize;
  // False: both ends start connecting and open on MemoryLink::open().
  bool open = true;
};

// The link between the two ends, for tests to drive.
class MemoryLink {
 public:
  struct State;

  explicit MemoryLink(std::shared_ptr<State> s) : s_(std::move(s)) {}

  // Connecting ends become open; does nothing otherwise.
  void open();
  // An abrupt failure: every message in flight either way is lost, both ends
  // are closed at once and their waiting calls return.
  void drop();

 private:
  std::shared_ptr<State> s_;
};

struct MemoryChannelPair {
  std::shared_ptr<DataChannel> a;
  std::shared_ptr<DataChannel> b;
  MemoryLink link;
};

// Destroying an end closes the channel, as close() does.
[[nodiscard]] MemoryChannelPair memory_channel_pair(MemoryChannelOptions options = {});

}  // namespace korvexa::session
