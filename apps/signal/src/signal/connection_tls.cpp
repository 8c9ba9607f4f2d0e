// WebSocket connections over TLS, with the certificate and key the service
// was given.

#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/beast/websocket/ssl.hpp>

#include "signal/connection.hpp"
#include "signal/listener.hpp"

namespace korvexa::signal {

namespace asio = boost::asio;
namespace ssl = asio::ssl;
using tcp = asio::ip::tcp;
using TlsStream = ssl::stream<tcp::socket>;

namespace {

// The watchdog starts before the TLS handshake, so one handshake limit covers both that and the
// WebSocket accept; serve_websocket switches to the idle limit afterwards.
asio::awaitable<void> serve_tls(std::shared_ptr<ssl::context> ctx, std::shared_ptr<Service> service,
                                tcp::socket socket, std::string address) {
  // The context goes in twice: as the owner kept alive, and as the reference the stream is built
  // from.
  auto c = std::make_shared<detail::Connection<TlsStream>>(ctx, std::move(socket), *ctx);
  co_await detail::start_watchdog(service, c);
  auto [ec] = co_await c->ws.next_layer().async_handshake(ssl::stream_base::server,
                                                          asio::as_tuple(asio::use_awaitable));
  // serve_websocket never runs on this path, so the cleanup it would do for a failed accept is
  // done here.
  if (ec) {
    c->close();
    c->done = true;
    service->on_close(std::nullopt, address);
    co_return;
  }
  co_await detail::serve_websocket(service, c, address);
}

}  // namespace

Result<Serve> tls_connections(const Config& config) {
  auto ctx = std::make_shared<ssl::context>(ssl::context::tls_server);
  boost::system::error_code ec;
  // Ruling out the older protocols leaves TLS 1.2 and later.
  ctx->set_options(ssl::context::default_workarounds | ssl::context::no_sslv2 |
                       ssl::context::no_sslv3 | ssl::context::no_tlsv1 | ssl::context::no_tlsv1_1,
                   ec);
  if (!ec) ctx->use_certificate_chain_file(config.cert_file, ec);
  if (ec) return fail("tls: certificate: " + ec.message());
  ctx->use_private_key_file(config.key_file, ssl::context::pem, ec);
  if (ec) return fail("tls: key: " + ec.message());
  // Connections share this one context, loaded once. Each holds its own reference, so the context
  // outlives the Serve object if need be.
  return Serve([ctx](std::shared_ptr<Service> service, tcp::socket socket, std::string address) {
    return serve_tls(ctx, std::move(service), std::move(socket), std::move(address));
  });
}

}  // namespace korvexa::signal
