// Plain WebSocket connections inside a network namespace whose only
// interface is loopback: a connection whose peer stops acknowledging ends
// within its limit for unacknowledged data.

#include <cstdlib>
#include <memory>
#include <optional>
#include <string>

#include <gtest/gtest.h>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "engine/guarded.hpp"
#include "net/plain_ws.hpp"
#include "rt/runtime.hpp"
#include "rt/time.hpp"
#include "support/loopback_netns.hpp"
#include "support/wait.hpp"

namespace korvexa {
namespace {

namespace asio = boost::asio;
using asio::ip::tcp;
using namespace std::chrono_literals;

[[maybe_unused]] const bool kInNamespace = test::enter_loopback_netns();

// Accepts one connection and keeps it, reading nothing.
struct Server {
  Server() : acceptor(std::make_shared<tcp::acceptor>(rt::runtime().executor())) {
    tcp::endpoint at(asio::ip::make_address("127.0.0.1"), 0);
    acceptor->open(at.protocol());
    acceptor->bind(at);
    acceptor->listen();
    rt::spawn(accept_one(acceptor, held));
  }
  ~Server() {
    boost::system::error_code ignored;
    acceptor->close(ignored);
    held->with([](std::optional<net::PlainWebSocket>& ws) {
      if (ws) ws->close();
    });
  }
  static rt::awaitable<void> accept_one(
      std::shared_ptr<tcp::acceptor> a,
      std::shared_ptr<Guarded<std::optional<net::PlainWebSocket>>> held) {
    auto [ec, s] = co_await a->async_accept(asio::as_tuple(asio::use_awaitable));
    if (ec) co_return;
    Result<net::PlainWebSocket> ws = co_await net::PlainWebSocket::accept(std::move(s), {}, 5s);
    if (ws) held->with([&](std::optional<net::PlainWebSocket>& slot) { slot = std::move(*ws); });
  }

  std::shared_ptr<tcp::acceptor> acceptor;
  std::shared_ptr<Guarded<std::optional<net::PlainWebSocket>>> held =
      std::make_shared<Guarded<std::optional<net::PlainWebSocket>>>();
};

// From now on nothing the server's end sends (its acknowledgements among it)
// comes through: the path to the peer is gone.
bool cut_server(std::uint16_t port) {
  std::string rule =
      "nft add table ip kxt && nft add chain ip kxt out "
      "'{ type filter hook output priority 0; }' && nft add rule ip kxt out tcp sport " +
      std::to_string(port) + " drop";
  return std::system(rule.c_str()) == 0;
}

// A connection whose peer stops acknowledging ends within its limit, after
// a write and, idle, through its keep-alive probes.
TEST(NetPlainWs, AConnectionWhosePeerStopsAcknowledgingEndsWithinItsLimit) {
  for (bool writes : {true, false}) {
    SCOPED_TRACE(writes ? "after a write" : "idle");
    Server server;
    std::uint16_t port = server.acceptor->local_endpoint().port();
    net::WsLimits limits;
    limits.unacknowledged = 1s;
    Result<net::PlainWebSocket> client = rt::block_on(net::PlainWebSocket::dial(
        tcp::endpoint(asio::ip::make_address("127.0.0.1"), port), limits, 5s));
    ASSERT_TRUE(client) << client.error().code;
    ASSERT_TRUE(test::wait_until([&] {
      return server.held->with(
          [](std::optional<net::PlainWebSocket>& ws) { return ws.has_value(); });
    }));
    if (!cut_server(port)) GTEST_SKIP() << "nft cannot filter here";
    if (writes) {
      ASSERT_TRUE(rt::block_on(client->write_text("are you there?")));
    }
    std::optional<Result<net::WsMessage>> read = rt::block_on(rt::timeout(10s, client->read()));
    (void)std::system("nft delete table ip kxt");
    ASSERT_TRUE(read) << "the connection still waits after 10 s";
    EXPECT_FALSE(*read);
  }
}

}  // namespace
}  // namespace korvexa
