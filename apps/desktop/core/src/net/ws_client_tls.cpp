// The secure WebSocket client: TCP, TLS with the peer's certificate checked
// against the trust store and the host name, then the upgrade.

#include <openssl/ssl.h>
#include <openssl/x509v3.h>
#include <boost/asio/connect.hpp>
#include <boost/asio/ip/address.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/beast/websocket/ssl.hpp>

#include "net/ws_connect.hpp"
#include "net/ws_stream.hpp"

namespace korvexa::net::detail {

namespace ssl = asio::ssl;
using tcp = asio::ip::tcp;
using TlsStream = ssl::stream<tcp::socket>;

asio::awaitable<Result<std::unique_ptr<WsClient>>> connect_tls(
    WsUrl url, tcp::resolver::results_type addresses, WsOptions options) {
  auto ctx = std::make_shared<ssl::context>(ssl::context::tls_client);
  boost::system::error_code ec;
  // The system's roots, or those of SSL_CERT_FILE / SSL_CERT_DIR when set.
  ctx->set_default_verify_paths(ec);
  if (ec) co_return fail("tls: " + ec.message());
  ctx->set_verify_mode(ssl::verify_peer);

  auto s = std::make_shared<WsState<TlsStream>>(ctx, co_await asio::this_coro::executor, *ctx);
  SSL* handle = s->ws.next_layer().native_handle();
  boost::system::error_code not_ip;
  (void)asio::ip::make_address(url.host, not_ip);
  if (!not_ip) {
    if (X509_VERIFY_PARAM_set1_ip_asc(SSL_get0_param(handle), url.host.c_str()) != 1)
      co_return fail("tls: bad address");
  } else {
    // SNI carries names only (RFC 6066 §3); the name is also what the
    // certificate must be for.
    if (SSL_set_tlsext_host_name(handle, url.host.c_str()) != 1 ||
        SSL_set1_host(handle, url.host.c_str()) != 1)
      co_return fail("tls: bad host name");
  }

  auto [cec, at] = co_await asio::async_connect(beast::get_lowest_layer(s->ws), addresses,
                                                asio::as_tuple(asio::use_awaitable));
  if (cec) co_return fail("connect: " + cec.message());
  auto [hec] = co_await s->ws.next_layer().async_handshake(ssl::stream_base::client,
                                                           asio::as_tuple(asio::use_awaitable));
  if (hec) co_return fail("tls: " + hec.message());
  co_return co_await upgrade<TlsStream>(std::move(s), url, options);
}

}  // namespace korvexa::net::detail
