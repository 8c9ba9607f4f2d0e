/*
 * Turns a WebSocket address into a live client in three steps, each of which can end the attempt
 * with an error: the address is split and checked, its host is looked up, and the addresses found
 * go to the TLS or the plain connection maker. The lookup runs as a separate task and hands its
 * result back over a one-slot channel. The split address is passed along to the end, because the
 * connection makers still need the host for the upgrade and, with TLS, for the certificate check.
 */
#include "net/ws_client.hpp"

#include <charconv>
#include <optional>
#include <utility>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "net/ws_connect.hpp"
#include "rt/channel.hpp"

namespace korvexa::net {

namespace asio = boost::asio;
using tcp = asio::ip::tcp;

Result<WsUrl> parse_ws_url(std::string_view url) {
  WsUrl out;
  std::string_view rest;
  if (url.starts_with("wss://")) {
    out.secure = true;
    rest = url.substr(6);
  } else if (url.starts_with("ws://")) {
    rest = url.substr(5);
  } else {
    return fail("bad address");
  }
  std::size_t slash = rest.find_first_of("/?#");
  std::string_view authority = rest.substr(0, slash);
  out.target = slash == std::string_view::npos ? "/" : std::string(rest.substr(slash));
  if (out.target.front() != '/') out.target.insert(out.target.begin(), '/');
  if (auto hash = out.target.find('#'); hash != std::string::npos) out.target.resize(hash);
  if (authority.find('@') != std::string_view::npos) return fail("bad address");

  std::string_view host = authority;
  std::optional<std::string_view> port;
  const bool bracketed = authority.starts_with('[');
  if (bracketed) {
    std::size_t close = authority.find(']');
    if (close == std::string_view::npos) return fail("bad address");
    host = authority.substr(1, close - 1);
    std::string_view after = authority.substr(close + 1);
    if (!after.empty()) {
      if (!after.starts_with(':')) return fail("bad address");
      port = after.substr(1);
    }
  } else if (std::size_t colon = authority.rfind(':'); colon != std::string_view::npos) {
    host = authority.substr(0, colon);
    port = authority.substr(colon + 1);
  }
  // An unbracketed "::1" was split at its last colon into host ":" and port "1"; the colon left in
  // the host is what refuses it here.
  if (host.empty() || (!bracketed && host.find_first_of(" :[]\\") != std::string_view::npos))
    return fail("bad address");
  if (port) {
    unsigned v = 0;
    auto [p, ec] = std::from_chars(port->data(), port->data() + port->size(), v);
    // from_chars stops at the first character it cannot use, so the end pointer must be compared
    // too: "80x" parses as 80 but is refused.
    if (port->empty() || ec != std::errc{} || p != port->data() + port->size() || v == 0 ||
        v > 65535)
      return fail("bad address");
  }
  out.host = std::string(host);
  out.port = port ? std::string(*port) : std::string(out.secure ? "443" : "80");
  return out;
}

namespace detail {

asio::awaitable<Result<tcp::resolver::results_type>> resolve(const WsUrl& url) {
  using Found = Result<tcp::resolver::results_type>;
  auto [tx, rx] = rt::channel<Found>(1);
  auto ex = co_await asio::this_coro::executor;
  // The lambda takes the sender and the strings by value, so the task owns them and can outlive
  // url when the caller has given up.
  asio::co_spawn(
      ex,
      [](rt::Sender<Found> out, std::string host, std::string port) -> asio::awaitable<void> {
        tcp::resolver resolver(co_await asio::this_coro::executor);
        auto [ec, found] =
            co_await resolver.async_resolve(host, port, asio::as_tuple(asio::use_awaitable));
        if (ec)
          (void)out.try_send(fail("resolve: " + ec.message()));
        else
          (void)out.try_send(Found(std::move(found)));
      }(std::move(tx), url.host, url.port),
      asio::detached);
  std::optional<Found> found = co_await rx.recv();
  if (!found) co_return fail("resolve: no answer");
  co_return std::move(*found);
}

}  // namespace detail

asio::awaitable<Result<std::unique_ptr<WsClient>>> ws_connect(std::string url, WsOptions options) {
  Result<WsUrl> parsed = parse_ws_url(url);
  if (!parsed) co_return fail(parsed.error());
  Result<tcp::resolver::results_type> addresses = co_await detail::resolve(*parsed);
  if (!addresses) co_return fail(addresses.error());
  if (parsed->secure)
    co_return co_await detail::connect_tls(std::move(*parsed), std::move(*addresses), options);
  co_return co_await detail::connect_plain(std::move(*parsed), std::move(*addresses), options);
}

}  // namespace korvexa::net
