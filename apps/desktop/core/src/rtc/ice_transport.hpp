#pragma once
// ICE (RFC 8445) with trickled candidates (RFC 8838) over libnice, one
// component of one stream, UDP only. The agent runs in a GMainContext on a
// thread of its own; everything that touches the agent's state runs there.

#include <atomic>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "base/result.hpp"
#include "rtc/sdp.hpp"

typedef struct _NiceAgent NiceAgent;
typedef struct _GMainContext GMainContext;
typedef struct _GMainLoop GMainLoop;
typedef struct _GCancellable GCancellable;

namespace korvexa::rtc {

class UdpPath;

struct IceServerAddress {
  enum class Kind { stun, turn };
  Kind kind = Kind::stun;
  std::string host;  // a name or an IP literal (without brackets)
  std::uint16_t port = 3478;
  std::string username;
  std::string credential;
};

// Reads a STUN or TURN URL (RFC 7064, RFC 7065). Nothing, without an error,
// for a valid URL this transport does not use: "turns:" and TCP transport.
[[nodiscard]] Result<std::optional<IceServerAddress>> parse_ice_url(std::string_view url);

struct IceCandidateSummary {
  sdp::CandidateType type = sdp::CandidateType::host;
  std::string address;
  std::uint16_t port = 0;
};

struct IcePair {
  IceCandidateSummary local;
  IceCandidateSummary remote;
};

class IceTransport {
 public:
  struct Config {
    std::vector<IceServerAddress> servers;
    bool relay_only = false;
    // When not empty, candidates are gathered on these addresses only
    // (loopback among them, which libnice otherwise skips).
    std::vector<std::string> host_addresses;
    // Datagrams of a direct pair go out in GSO batches on the pair's socket
    // and come in coalesced, where the kernel offers it (UDP_SEGMENT,
    // UDP_GRO). Off, or on a relayed pair: every datagram through libnice.
    bool offload = true;
  };
  enum class State { checking, connected, failed };
  struct Callbacks {
    // All run on the ICE thread.
    std::function<void(std::optional<std::string>)> on_candidate;  // nothing: gathering done
    std::function<void(State)> on_state;
    std::function<void(std::span<const std::uint8_t>)> on_packet;
    std::function<void()> on_tick;
    // A pair was selected; libnice selects it again when a candidate that
    // the peer names later turns its peer-reflexive remote into a relay.
    std::function<void()> on_pair;
  };

  static constexpr int kTickMs = 50;

  struct Stats {
    std::uint64_t datagrams_sent = 0;
    std::uint64_t send_calls = 0;     // kernel sends, or libnice sends, that carried them
    std::uint64_t receive_calls = 0;  // reads libnice handed over
    bool offload = false;             // the selected pair's datagrams take the batched path
    bool coalescing = false;          // its socket coalesces the peer's bursts
  };

  // While one lives on a thread, the datagrams that thread sends through
  // this transport wait and leave together when the outermost one ends (or
  // when enough are waiting). Scopes on other threads are independent.
  class Batch {
   public:
    explicit Batch(IceTransport& transport);
    ~Batch();
    Batch(const Batch&) = delete;
    Batch& operator=(const Batch&) = delete;

   private:
    IceTransport* owner_ = nullptr;
  };

  [[nodiscard]] static Result<std::unique_ptr<IceTransport>> create(Config config,
                                                                    Callbacks callbacks);
  ~IceTransport();
  IceTransport(const IceTransport&) = delete;
  IceTransport& operator=(const IceTransport&) = delete;

  [[nodiscard]] const std::string& local_ufrag() const { return ufrag_; }
  [[nodiscard]] const std::string& local_pwd() const { return pwd_; }

  // Runs fn on the ICE thread, in the order of the calls; dropped after stop().
  void post(std::function<void()> fn);
  [[nodiscard]] bool on_ice_thread() const {
    return std::this_thread::get_id() == thread_.get_id();
  }

  // ICE thread only.
  void set_controlling(bool controlling);
  void gather();
  void set_remote_credentials(const std::string& ufrag, const std::string& pwd);
  [[nodiscard]] Result<void> add_remote_candidate(const std::string& attribute);
  void remote_gathering_done();

  // Any thread.
  void send(std::span<const std::uint8_t> datagram);
  [[nodiscard]] std::optional<IcePair> selected_pair() const;
  [[nodiscard]] Stats stats() const;
  // From now on the selected socket hands libnice one datagram per read.
  void stop_coalescing();
  // Bytes the selected pair's socket queues before it drops datagrams (the
  // kernel's count, its overhead per datagram included); 0 before a pair is
  // selected, and for a relayed one.
  [[nodiscard]] std::size_t receive_room() const { return receive_room_.load(); }
  // Ends the ICE thread and releases the agent; not from the ICE thread.
  void stop();

 private:
  IceTransport(Config config, Callbacks callbacks);
  void run();
  void drain_posted();
  void start_gathering();
  void apply_server(const IceServerAddress& server, const std::string& ip);
  void size_socket_buffers();
  void select_path(const void* local, const void* remote);
  void send_now(std::span<const std::uint8_t> bytes, std::span<const std::uint16_t> sizes);

  static void on_recv(NiceAgent*, unsigned, unsigned, unsigned, char*, void*);
  static void on_new_candidate(NiceAgent*, void* candidate, void* self);
  static void on_gathering_done(NiceAgent*, unsigned, void* self);
  static void on_component_state(NiceAgent*, unsigned, unsigned, unsigned, void* self);
  static void on_selected_pair(NiceAgent*, unsigned, unsigned, void*, void*, void* self);
  static void on_resolved(void* source, void* result, void* data);
  static int on_timer(void* self);
  static int on_posted(void* self);

  Config config_;
  Callbacks cb_;
  GMainContext* ctx_ = nullptr;
  GMainLoop* loop_ = nullptr;
  NiceAgent* agent_ = nullptr;
  GCancellable* cancel_ = nullptr;
  unsigned stream_ = 0;
  std::string ufrag_, pwd_;
  std::thread thread_;
  bool stopped_ = false;  // guarded by post_mutex_

  std::mutex post_mutex_;
  std::deque<std::function<void()>> posted_;
  bool post_scheduled_ = false;

  mutable std::mutex pair_mutex_;
  std::optional<IcePair> pair_;
  std::shared_ptr<UdpPath> path_;  // guarded by pair_mutex_
  std::atomic<bool> offload_refused_{false};
  std::atomic<bool> coalescing_refused_{false};
  std::atomic<std::size_t> receive_room_{0};

  std::atomic<std::uint64_t> datagrams_sent_{0};
  std::atomic<std::uint64_t> library_sends_{0};
  std::atomic<std::uint64_t> path_calls_{0};  // of paths no longer in use
  std::atomic<std::uint64_t> receive_calls_{0};

  int pending_resolves_ = 0;  // ICE thread
  bool gathering_started_ = false;
};

}  // namespace korvexa::rtc
