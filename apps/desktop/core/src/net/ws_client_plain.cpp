// The plain WebSocket client: TCP, then the upgrade.

#include <boost/asio/connect.hpp>
#include <boost/asio/ip/tcp.hpp>

#include "net/ws_connect.hpp"
#include "net/ws_stream.hpp"

namespace korvexa::net::detail {

using tcp = asio::ip::tcp;

asio::awaitable<Result<std::unique_ptr<WsClient>>> connect_plain(
    WsUrl url, tcp::resolver::results_type addresses, WsOptions options) {
  // No keeper is needed here: a plain socket refers to nothing outside itself, while the TLS
  // stream needs its context kept alive.
  auto s = std::make_shared<WsState<tcp::socket>>(nullptr, co_await asio::this_coro::executor);
  // Tries the addresses in order until one connects; ec is set when none did or the list is empty.
  auto [ec, at] = co_await asio::async_connect(s->ws.next_layer(), addresses,
                                               asio::as_tuple(asio::use_awaitable));
  if (ec) co_return fail("connect: " + ec.message());
  co_return co_await upgrade<tcp::socket>(std::move(s), url, options);
}

}  // namespace korvexa::net::detail
