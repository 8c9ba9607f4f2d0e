#pragma once
// The signaling service: devices prove their identity by signing a
// challenge, learn which of the devices they trust are online, and pass
// sealed signals to each other. It hands out the ICE servers it is
// configured with, with time-limited TURN credentials from a secret it
// shares with the TURN server.
//
// The protocol lives here, apart from the WebSocket listeners (plain and
// TLS, each in its own file) that feed it. Message types beyond the
// built-in ones plug in with handle():
//
//   service->handle("pair-create", [](signal::Service& s, signal::ConnId from,
//                                     const json::Value& message) { ... });

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include "base/clock.hpp"
#include "base/json.hpp"
#include "base/result.hpp"
#include "rt/channel.hpp"

namespace korvexa::signal {

using ConnId = std::uint64_t;

// One frame for a connection to write.
struct Outgoing {
  // close: a closing handshake after the frames queued before it.
  enum class Kind : std::uint8_t { text, binary, ping, pong, close };
  Kind kind = Kind::text;
  std::string data;
};

struct Limits {
  std::size_t max_message = 256 * 1024;  // a 64 KiB signal and its envelope fit many times
  std::size_t queue = 512;               // frames waiting per connection; more drops it
  std::size_t per_address = 16;          // open connections from one address
  std::size_t total = 4096;              // open connections
  std::uint32_t burst = 200;             // messages a connection may send at once
  std::uint32_t per_second = 20;         // and then on average; beyond it is dropped
  std::size_t presence_ids = 1000;       // ids in one "presence"
  // Time for the TCP, TLS and WebSocket handshakes, and the longest silence
  // of a connection (clients ping every 45 s). Zero: no limit.
  std::chrono::seconds handshake{10};
  std::chrono::seconds idle{150};
};

// Time-limited TURN credentials (the TURN server's shared-secret scheme:
// username "expiry:device id", credential base64 of HMAC-SHA1 of the
// username under the secret).
struct TurnConfig {
  std::vector<std::string> urls;
  std::string secret;
  std::chrono::seconds ttl{86400};
};

struct Config {
  std::string address = "127.0.0.1";
  std::uint16_t port = 0;  // 0: the system chooses
  // Both set: wss://, else plain ws:// (for a service behind a TLS proxy).
  std::string cert_file;
  std::string key_file;
  json::Value ice_servers = json::Value::array();  // handed out as they are
  std::optional<TurnConfig> turn;
  Limits limits;
};

class Service : public std::enable_shared_from_this<Service> {
 public:
  using Handler = std::function<void(Service&, ConnId, const json::Value&)>;

  // What tests watch: connections as they open (at the engine's clock),
  // every text message before it is handled, and connections as they close.
  class Observer {
   public:
    virtual ~Observer() = default;
    virtual void opened(ConnId, MonoClock::time_point) {}
    virtual void received(ConnId, const std::string&) {}
    virtual void closed(ConnId) {}
  };

  [[nodiscard]] static std::shared_ptr<Service> make(Config config);
  ~Service();
  Service(const Service&) = delete;
  Service& operator=(const Service&) = delete;

  // Listens and accepts on the runtime; the port it listens on. Errors:
  // "tls: ..." for a certificate or key that does not load, "listen: ...".
  [[nodiscard]] Result<std::uint16_t> start();
  // Stops accepting and drops every connection.
  void stop();

  // Handles messages whose "t" is `type` (from welcomed connections only),
  // in place of any earlier handler of that type.
  void handle(std::string type, Handler handler);
  void set_observer(std::shared_ptr<Observer> observer);
  // While set, a good "hello" is accepted but not answered with "welcome".
  void set_withhold_welcome(bool withhold);

  // Queues a frame; false when the connection is gone. A connection whose
  // queue is full is dropped.
  bool send(ConnId id, Outgoing frame);
  bool send_json(ConnId id, const json::SortedValue& message);
  // The welcomed connection of a device, and the device of a connection.
  [[nodiscard]] std::optional<ConnId> connection_of(std::string_view device);
  [[nodiscard]] std::optional<std::string> device_of(ConnId id);
  // The "info" object of the connection's "hello" (null before it).
  [[nodiscard]] json::Value info_of(ConnId id);
  // The public key its "hello" proved (empty before it).
  [[nodiscard]] std::string public_key_of(ConnId id);
  [[nodiscard]] std::vector<ConnId> connections();
  // Ends the connection at once, without a closing handshake.
  void drop(ConnId id);
  // From now on the connection's messages are ignored and get no answer;
  // frames sent with send() still go out.
  void silence(ConnId id);

  // ---- for the listeners
  // A new TCP connection from this address; false when over the limits.
  [[nodiscard]] bool admit(const std::string& address);
  // An upgraded connection: its outgoing queue and a way to end it.
  [[nodiscard]] ConnId open(const std::string& address, rt::Sender<Outgoing> queue,
                            std::function<void()> close);
  void on_text(ConnId id, std::string text);
  // A connection ended (upgraded or not: release the admission).
  void on_close(std::optional<ConnId> id, const std::string& address);
  [[nodiscard]] const Config& config() const { return config_; }

 private:
  explicit Service(Config config);

  struct Conn {
    std::string address;
    rt::Sender<Outgoing> queue;
    std::function<void()> close;
    std::string nonce;
    std::optional<std::string> device;
    std::string public_key;
    json::Value info;
    std::unordered_set<std::string> presence;
    bool silenced = false;
    double tokens = 0;
    MonoClock::time_point refilled;
  };

  void on_hello(ConnId id, const json::Value& message);
  void on_presence(ConnId id, const json::Value& message);
  void on_signal(ConnId id, const json::Value& message);
  // "peer" messages about `device` to every device that watches it.
  void tell_watchers(const std::string& device);
  [[nodiscard]] bool visible_locked(const std::string& device, const std::string& to) const;
  [[nodiscard]] json::Value ice_for(const std::string& device) const;
  bool send_locked(ConnId id, Outgoing frame);
  void drop_locked(ConnId id);

  const Config config_;
  std::mutex mutex_;
  std::unordered_map<ConnId, Conn> conns_;
  std::unordered_map<std::string, ConnId> devices_;
  std::unordered_map<std::string, std::size_t> per_address_;
  std::size_t admitted_ = 0;
  ConnId next_id_ = 1;
  std::unordered_map<std::string, Handler> handlers_;
  std::shared_ptr<Observer> observer_;
  bool withhold_welcome_ = false;
  std::shared_ptr<class Listener> listener_;
};

}  // namespace korvexa::signal
