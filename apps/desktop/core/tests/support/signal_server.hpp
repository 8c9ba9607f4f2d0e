#pragma once
// The signaling service, started in-process on 127.0.0.1 with an ephemeral
// port, as the tests' own service: it records what it receives and when
// connections come, and lets a test inject any frame, drop or silence a
// connection and withhold "welcome". Further message types plug in through
// service().handle().

#include <chrono>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "base/clock.hpp"
#include "base/json.hpp"
#include "signal/service.hpp"

namespace korvexa::test {

// The service's limits without time limits (the tests move the manual clock
// by hours) and with room for bursts of messages.
[[nodiscard]] signal::Limits test_limits();

class SignalServer {
 public:
  struct Options {
    // Both set: wss:// with this certificate and key; the url names `host`.
    std::string cert_file;
    std::string key_file;
    std::string host = "127.0.0.1";
    json::Value ice_servers = json::Value::array();
    std::optional<signal::TurnConfig> turn;
    // No time limits by default: the tests move the manual clock by hours.
    signal::Limits limits = test_limits();
    // 0: the system chooses (a program that restarts on the same port gives it).
    std::uint16_t port = 0;
  };

  // Throws when the service cannot start.
  SignalServer();
  explicit SignalServer(Options options);
  ~SignalServer();
  SignalServer(const SignalServer&) = delete;
  SignalServer& operator=(const SignalServer&) = delete;

  [[nodiscard]] std::string url() const;
  [[nodiscard]] std::uint16_t port() const { return port_; }
  [[nodiscard]] signal::Service& service() { return *service_; }

  // Runs for every new connection, after its "challenge" is queued.
  void on_open(std::function<void(signal::ConnId)> hook);

  // What happened so far.
  [[nodiscard]] std::vector<MonoClock::time_point> attempts() const;
  [[nodiscard]] std::vector<signal::ConnId> opened() const;
  [[nodiscard]] std::size_t closed_count() const;
  [[nodiscard]] std::vector<std::string> received(signal::ConnId id) const;
  // The received messages of that connection whose "t" is `t`, parsed.
  [[nodiscard]] std::vector<json::Value> received_of(signal::ConnId id, std::string_view t) const;

  // Waits (real time) for n connections; the n-th's id.
  [[nodiscard]] std::optional<signal::ConnId> wait_opened(
      std::size_t n, std::chrono::milliseconds limit = std::chrono::seconds(10)) const;
  // Waits for the n-th message of type t on the connection.
  [[nodiscard]] std::optional<json::Value> wait_message(
      signal::ConnId id, std::string_view t, std::size_t n = 1,
      std::chrono::milliseconds limit = std::chrono::seconds(10)) const;
  [[nodiscard]] bool wait_closed(std::size_t n,
                                 std::chrono::milliseconds limit = std::chrono::seconds(10)) const;

  void inject(signal::ConnId id, std::string text);
  void inject(signal::ConnId id, signal::Outgoing frame);
  void drop(signal::ConnId id) { service_->drop(id); }
  void silence(signal::ConnId id) { service_->silence(id); }
  void withhold_welcome(bool on) { service_->set_withhold_welcome(on); }

 private:
  class Recorder;
  std::shared_ptr<Recorder> recorder_;
  std::shared_ptr<signal::Service> service_;
  std::string host_;
  bool secure_ = false;
  std::uint16_t port_ = 0;
};

// A certificate authority and a certificate it signed for `host` (a name or
// an IP address), made for the test; PEM files in `dir`: ca.pem, cert.pem,
// key.pem.
struct TestPki {
  std::string ca_file;
  std::string cert_file;
  std::string key_file;
};
[[nodiscard]] TestPki make_test_pki(const std::string& dir, const std::string& host);

}  // namespace korvexa::test
