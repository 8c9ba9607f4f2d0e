/*
 * Opens the listening socket and turns each accepted socket into a running connection. listen()
 * chooses the plain or TLS Serve function, binds, and spawns accept_loop on the listener's strand.
 * The loop asks the service to admit each peer address and spawns a separate task for it. It holds
 * the listener strongly but the service weakly, so waiting for a peer does not keep the service
 * alive.
 */
#include "signal/listener.hpp"

#include <chrono>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/ip/address.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "base/log.hpp"
#include "rt/time.hpp"

namespace korvexa::signal {

namespace asio = boost::asio;
using tcp = asio::ip::tcp;

Result<std::shared_ptr<Listener>> listen(const std::shared_ptr<Service>& service) {
  const Config& config = service->config();
  Serve serve;
  // Either file selects TLS, so a configuration with just one of them fails to load instead of
  // falling back to plain connections.
  if (!config.cert_file.empty() || !config.key_file.empty()) {
    Result<Serve> tls = tls_connections(config);
    if (!tls) return fail(tls.error());
    serve = std::move(*tls);
  } else {
    serve = plain_connections();
  }

  boost::system::error_code ec;
  asio::ip::address address = asio::ip::make_address(config.address, ec);
  if (ec) return fail("listen: bad address " + config.address);
  auto listener = std::make_shared<Listener>(rt::current_runtime().make_strand());
  tcp::endpoint at(address, config.port);
  tcp::acceptor& acceptor = listener->acceptor_;
  // Each step runs only if the one before it succeeded, so ec keeps the first error.
  if (acceptor.open(at.protocol(), ec); !ec)
    acceptor.set_option(tcp::acceptor::reuse_address(true), ec);
  if (!ec) acceptor.bind(at, ec);
  if (!ec) acceptor.listen(asio::socket_base::max_listen_connections, ec);
  if (ec) return fail("listen: " + ec.message());
  // Read back from the socket, because a configured port of 0 lets the system choose one.
  listener->port_ = acceptor.local_endpoint(ec).port();
  asio::co_spawn(listener->strand_, Listener::accept_loop(listener, service, std::move(serve)),
                 asio::detached);
  return listener;
}

// Returns before the acceptor is closed: the close runs on the strand that accept_loop uses, and a
// pending accept then ends with operation_aborted.
void Listener::stop() {
  // The accept loop keeps the listener alive until the acceptor is closed.
  asio::post(strand_, [self = this]() {
    boost::system::error_code ignored;
    self->acceptor_.close(ignored);
  });
}

asio::awaitable<void> Listener::accept_loop(std::shared_ptr<Listener> self,
                                            std::weak_ptr<Service> service, Serve serve) {
  for (;;) {
    auto [ec, socket] = co_await self->acceptor_.async_accept(asio::as_tuple(asio::use_awaitable));
    // The second test catches a stop that came during the pause below or just as an accept
    // completed.
    if (ec == asio::error::operation_aborted || !self->acceptor_.is_open()) co_return;
    std::shared_ptr<Service> owner = service.lock();
    if (!owner) co_return;
    if (ec) {
      // Out of descriptors, say: keep accepting once some are free again.
      log::target("korvexa_signal").warn("accept: {}", ec.message());
      co_await rt::sleep(std::chrono::milliseconds(100));
      continue;
    }
    boost::system::error_code peer_ec;
    std::string address = socket.remote_endpoint(peer_ec).address().to_string();
    // A peer that has already gone has no address to read, and admit() is then not asked.
    if (peer_ec || !owner->admit(address)) continue;  // the socket closes here
    rt::spawn(serve(owner, std::move(socket), std::move(address)));
  }
}

}  // namespace korvexa::signal
