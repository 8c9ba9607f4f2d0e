#pragma once
// One SCTP association (RFC 9260) over DTLS, run by usrsctp as an AF_CONN
// socket (RFC 8261 encapsulation). Messages are read by the consumer when it
// is ready, so a slow consumer closes the receive window and holds the sender
// back; messages the send buffer cannot take yet wait in a queue whose size
// the caller sees.

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <shared_mutex>
#include <span>
#include <string>
#include <variant>
#include <vector>

#include "base/result.hpp"

struct socket;

namespace korvexa::rtc {

class SctpTransport {
 public:
  struct Config {
    std::uint16_t local_port = 5000;
    std::size_t send_buffer = 0;       // bytes; 0 keeps the stack's default
    std::size_t receive_buffer = 0;    // bytes; 0 keeps the stack's default
    std::size_t max_message_size = 0;  // longest message accepted from the peer
  };

  struct Callbacks {
    // One SCTP packet for the DTLS transport; any thread.
    std::function<void(std::span<const std::uint8_t>)> send_packet;
    // Something may be readable, or the send buffer may have room. Called on
    // usrsctp's threads and inside its calls: they must only signal.
    std::function<void()> on_readable;
    std::function<void()> on_writable;
  };

  // Bytes the caller owns through `keep`: read in place, never copied here.
  struct Borrowed {
    std::shared_ptr<const void> keep;
    std::span<const std::uint8_t> bytes;
  };
  // The payload of a message: text and binary buffers are kept as given.
  using Payload = std::variant<std::string, std::vector<std::uint8_t>, Borrowed>;

  struct Data {
    std::uint16_t sid = 0;
    std::uint32_t ppid = 0;
    std::vector<std::uint8_t> bytes;
  };
  enum class EventKind {
    up,                 // association established
    peer_shutdown,      // the peer started a graceful shutdown
    shutdown_complete,  // the graceful shutdown finished
    lost,               // aborted, timed out or could not start
    incoming_reset,     // the peer reset streams it sends on (closing them)
    outgoing_reset,     // our reset of streams we send on took effect
  };
  struct Event {
    EventKind kind;
    std::vector<std::uint16_t> sids;  // for the reset events
  };
  using Item = std::variant<Data, Event>;

  struct Drained {
    std::uint16_t sid;
    std::size_t bytes;  // the counted size of messages that left the queue
  };

  [[nodiscard]] static Result<std::unique_ptr<SctpTransport>> create(Config config,
                                                                     Callbacks callbacks);
  ~SctpTransport();
  SctpTransport(const SctpTransport&) = delete;
  SctpTransport& operator=(const SctpTransport&) = delete;

  // The receive window this end offers; before connect(), so that the
  // association starts with it.
  void set_receive_buffer(std::size_t bytes);
  // Starts the association towards the peer's port (both ends connect).
  [[nodiscard]] Result<void> connect(std::uint16_t remote_port);
  // A packet from the DTLS transport; any thread, no DTLS lock held.
  void input(std::span<const std::uint8_t> packet);

  // The next complete message or event, or nothing when none is ready.
  // One reader at a time.
  [[nodiscard]] std::optional<Item> read();

  // Thread-safe. `counted` is what the message adds to its channel's buffered
  // amount while it waits. Returns true when it had to wait in the queue.
  [[nodiscard]] Result<bool> send(std::uint16_t sid, std::uint32_t ppid, bool ordered,
                                  Payload payload, std::size_t counted);
  // Moves waiting messages into the send buffer as far as room allows.
  [[nodiscard]] std::vector<Drained> flush();
  [[nodiscard]] std::size_t queued_bytes() const;
  void discard_queue();

  [[nodiscard]] Result<void> reset_streams(std::span<const std::uint16_t> sids);
  void heartbeat();  // asks for a HEARTBEAT now (keeps the path alive and measured)
  void shutdown();   // graceful SHUTDOWN once queued data is acknowledged
  void close();      // releases the socket; no callback runs after it returns

 private:
  struct Queued {
    std::uint16_t sid;
    std::uint32_t ppid;
    bool ordered;
    Payload payload;
    std::size_t counted;
  };
  enum class TrySend { sent, would_block, failed };

  SctpTransport(Config config, Callbacks callbacks, std::uintptr_t id);
  TrySend try_send(const Queued& q, std::string* error);
  void output(std::span<std::uint8_t> packet);
  void signal(int events);
  std::optional<Item> parse_notification(std::span<const std::uint8_t> bytes);

  friend int sctp_conn_output(void*, void*, std::size_t, std::uint8_t, std::uint8_t);
  friend void sctp_upcall(struct socket*, void*, int);

  Config config_;
  Callbacks cb_;
  const std::uintptr_t id_;  // our AF_CONN address; a key, never a pointer
  struct socket* sock_ = nullptr;
  std::uint16_t remote_port_ = 5000;

  mutable std::shared_mutex sock_mutex_;  // exclusive only while closing
  std::atomic<bool> closed_{false};

  mutable std::mutex send_mutex_;
  std::deque<Queued> queue_;
  std::size_t queued_bytes_ = 0;
  std::atomic<bool> queue_waiting_{false};

  // Reader state: partial messages and notifications.
  std::vector<std::uint8_t> partial_;
  std::vector<std::uint8_t> partial_note_;
  std::vector<std::uint8_t> scratch_;
};

}  // namespace korvexa::rtc
