#pragma once
// Inside the service: the TCP listener, and the WebSocket connections it
// hands each accepted socket to (plain or TLS, each in its own file).

#include <cstdint>
#include <functional>
#include <memory>
#include <string>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/strand.hpp>

#include "base/result.hpp"
#include "rt/runtime.hpp"
#include "signal/service.hpp"

namespace korvexa::signal {

// Runs one accepted connection to its end.
using Serve = std::function<boost::asio::awaitable<void>(
    std::shared_ptr<Service>, boost::asio::ip::tcp::socket, std::string address)>;

class Listener {
 public:
  explicit Listener(rt::Strand strand) : strand_(strand), acceptor_(strand) {}
  [[nodiscard]] std::uint16_t port() const { return port_; }
  void stop();

 private:
  friend Result<std::shared_ptr<Listener>> listen(const std::shared_ptr<Service>& service);
  static boost::asio::awaitable<void> accept_loop(std::shared_ptr<Listener> self,
                                                  std::weak_ptr<Service> service, Serve serve);
  rt::Strand strand_;
  boost::asio::ip::tcp::acceptor acceptor_;
  std::uint16_t port_ = 0;
};

// Binds the configured address and starts accepting.
[[nodiscard]] Result<std::shared_ptr<Listener>> listen(const std::shared_ptr<Service>& service);

[[nodiscard]] Serve plain_connections();
// Errors: "tls: " and what the certificate or key file gave.
[[nodiscard]] Result<Serve> tls_connections(const Config& config);

}  // namespace korvexa::signal
