// The LAN leg of signal routing: the peer's open link, else a link dialled
// to one of its LAN addresses.

#include "lan/lan.hpp"

#include <chrono>
#include <optional>

#include <boost/asio/ip/address.hpp>

#include "engine/inner.hpp"
#include "rt/runtime.hpp"

namespace korvexa::lan {

namespace asio = boost::asio;
using asio::ip::tcp;
using namespace std::chrono_literals;

namespace {

constexpr auto kDialLimit = 2s;  // per address, TCP and handshake together

std::optional<LinkQueue> open_link(Inner& engine, const std::string& peer) {
  return engine.links.with([&](IdMap<LinkQueue>& m) {
    auto it = m.find(peer);
    if (it == m.end() || it->second.is_closed()) return std::optional<LinkQueue>();
    return std::optional<LinkQueue>(it->second);
  });
}

// "192.168.1.20:48000" as an endpoint.
std::optional<tcp::endpoint> endpoint_of(std::string_view text) {
  std::size_t colon = text.rfind(':');
  if (colon == std::string_view::npos) return std::nullopt;
  boost::system::error_code ec;
  asio::ip::address a = asio::ip::make_address(std::string(text.substr(0, colon)), ec);
  if (ec) return std::nullopt;
  unsigned port = 0;
  for (char c : text.substr(colon + 1)) {
    if (c < '0' || c > '9' || port > 65535) return std::nullopt;
    port = port * 10 + static_cast<unsigned>(c - '0');
  }
  if (port == 0 || port > 65535) return std::nullopt;
  return tcp::endpoint(a, static_cast<std::uint16_t>(port));
}

}  // namespace

asio::awaitable<Result<net::PlainWebSocket>> dial(tcp::endpoint address) {
  co_return co_await net::PlainWebSocket::dial(address, kLinkLimits, kDialLimit);
}

asio::awaitable<std::optional<LinkQueue>> connect(std::shared_ptr<Inner> engine, std::string peer) {
  if (std::optional<LinkQueue> link = open_link(*engine, peer)) co_return link;
  // A dialler put in by a test stands in for the network.
  if (std::shared_ptr<LanDialer> dialer = engine->lan_dialer.copy())
    co_return co_await dialer->connect(engine, peer);

  std::optional<std::vector<std::string>> addresses =
      engine->nearby.with([&](IdMap<Nearby>& m) -> std::optional<std::vector<std::string>> {
        auto it = m.find(peer);
        if (it == m.end()) return std::nullopt;
        return it->second.addresses;
      });
  if (!addresses) co_return std::nullopt;

  rt::AsyncMutex::Guard dialling = co_await engine->dial_lock.lock();
  // Another send may have made the link while this one waited.
  if (std::optional<LinkQueue> link = open_link(*engine, peer)) co_return link;
  for (const std::string& text : *addresses) {
    std::optional<tcp::endpoint> to = endpoint_of(text);
    if (!to) continue;
    Result<net::PlainWebSocket> ws = co_await dial(*to);
    if (!ws) continue;
    // From here to the return nothing suspends: an abandoned connect leaves
    // either no entry or a link with its loop running.
    auto [tx, rx] = rt::unbounded_channel<std::string>();
    LinkQueue replaced;  // released after the lock: it may close that link's queue
    engine->links.with([&](IdMap<LinkQueue>& m) {
      auto [it, inserted] = m.try_emplace(peer, tx);
      if (!inserted) {
        replaced = std::move(it->second);
        it->second = tx;
      }
    });
    rt::spawn(serve_link(std::move(*ws), engine, tx, std::move(rx)));
    co_return tx;
  }
  co_return std::nullopt;
}

asio::awaitable<bool> deliver(std::shared_ptr<Inner> engine, std::string peer,
                              std::string envelope) {
  std::optional<LinkQueue> link = co_await connect(std::move(engine), std::move(peer));
  if (!link) co_return false;
  json::SortedValue message{{"payload", std::move(envelope)}, {"t", "signal"}};
  co_return link->try_send(json::dump(message));
}

}  // namespace korvexa::lan
