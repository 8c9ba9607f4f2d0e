#pragma once
// Inside the WebSocket client: the steps that the plain and the TLS
// connection share, and the two connection makers, each in its own file.

#include <memory>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/tcp.hpp>

#include "base/result.hpp"
#include "net/ws_client.hpp"

namespace korvexa::net::detail {

// The name looked up by a task of its own: the lookup itself cannot be
// cancelled, so a caller that gives up leaves it to finish alone.
[[nodiscard]] boost::asio::awaitable<Result<boost::asio::ip::tcp::resolver::results_type>> resolve(
    const WsUrl& url);

[[nodiscard]] boost::asio::awaitable<Result<std::unique_ptr<WsClient>>> connect_plain(
    WsUrl url, boost::asio::ip::tcp::resolver::results_type addresses, WsOptions options);
[[nodiscard]] boost::asio::awaitable<Result<std::unique_ptr<WsClient>>> connect_tls(
    WsUrl url, boost::asio::ip::tcp::resolver::results_type addresses, WsOptions options);

}  // namespace korvexa::net::detail
