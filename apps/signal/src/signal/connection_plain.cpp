// Plain WebSocket connections, for a service behind a TLS proxy.

#include <boost/asio/ip/tcp.hpp>

#include "signal/connection.hpp"
#include "signal/listener.hpp"

namespace korvexa::signal {

using tcp = boost::asio::ip::tcp;

namespace {

boost::asio::awaitable<void> serve_plain(std::shared_ptr<Service> service, tcp::socket socket,
                                         std::string address) {
  auto c = std::make_shared<detail::Connection<tcp::socket>>(nullptr, std::move(socket));
  co_await detail::start_watchdog(service, c);
  co_await detail::serve_websocket(service, c, address);
}

}  // namespace

Serve plain_connections() {
  return serve_plain;
}

}  // namespace korvexa::signal
