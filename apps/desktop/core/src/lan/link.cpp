// LAN links: the handshake of an accepted connection and the link loop that
// every link, accepted or dialled, runs until it ends.

#include <chrono>
#include <variant>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/this_coro.hpp>

#include "engine/inner.hpp"
#include "lan/lan.hpp"
#include "rt/time.hpp"

namespace korvexa::lan {

namespace asio = boost::asio;
using namespace std::chrono_literals;

namespace {

constexpr auto kHandshake = 5s;
constexpr auto kQuiet = 30s;     // a ping after this long without any event
constexpr auto kSilence = 300s;  // more than this without anything received ends the link

struct LinkState {
  rt::TimePoint last_received;
};

// Reads the link's messages one at a time: the next read starts only once
// the loop has handled the previous message (a signal is handled to its end
// before anything else is read). Ends with the first error or close.
asio::awaitable<void> read_messages(std::shared_ptr<net::PlainWebSocket> ws,
                                    rt::Sender<Result<net::WsMessage>> out, rt::Receiver<bool> go) {
  for (;;) {
    Result<net::WsMessage> m = co_await ws->read();
    const bool last = !m || m->kind == net::WsMessage::Kind::close;
    if (!co_await out.send(std::move(m)) || last) co_return;
    if (!co_await go.recv()) co_return;
  }
}

// Handles one received message; false when the link ends.
asio::awaitable<bool> on_message(const std::shared_ptr<Inner>& engine, const LinkQueue& own,
                                 Result<net::WsMessage> m) {
  if (!m) co_return false;
  switch (m->kind) {
    case net::WsMessage::Kind::close:
      co_return false;
    case net::WsMessage::Kind::binary:
      co_return true;
    case net::WsMessage::Kind::text:
      break;
  }
  Result<json::Value> message = json::parse(m->data);
  if (!message) co_return false;
  const std::string t = json::text_field(*message, "t");
  if (t == "signal") {
    co_await engine->incoming_signal(json::text_field(*message, "payload"), own);
  } else if (t.starts_with("pair-")) {
    engine->on_pair_lan(std::move(*message), own);
  }
  co_return true;
}

}  // namespace

asio::awaitable<void> accept_link(asio::ip::tcp::socket connection, std::shared_ptr<Inner> engine,
                                  LiveLinks live) {
  struct Release {
    LiveLinks live;
    ~Release() { live->fetch_sub(1); }
  } release{live};
  Result<net::PlainWebSocket> ws =
      co_await net::PlainWebSocket::accept(std::move(connection), kLinkLimits, kHandshake);
  if (!ws) co_return;
  auto [tx, rx] = rt::unbounded_channel<std::string>();
  co_await serve_link(std::move(*ws), std::move(engine), std::move(tx), std::move(rx));
}

asio::awaitable<void> serve_link(net::PlainWebSocket socket, std::shared_ptr<Inner> engine,
                                 LinkQueue own, rt::Receiver<std::string> queue) {
  auto ex = co_await asio::this_coro::executor;
  auto ws = std::make_shared<net::PlainWebSocket>(std::move(socket));
  auto state = std::make_shared<LinkState>(LinkState{MonoClock::now()});
  // Pings, pongs and close frames count as received too; the hook runs
  // inside the reader, on this task's strand.
  ws->on_control([state]() { state->last_received = MonoClock::now(); });
  auto [in_tx, in_rx] = rt::channel<Result<net::WsMessage>>(1);
  auto [go_tx, go_rx] = rt::channel<bool>(1);
  asio::co_spawn(ex, read_messages(ws, std::move(in_tx), std::move(go_rx)), asio::detached);

  for (bool open = true; open;) {
    auto next = co_await rt::first_of(in_rx.recv(), queue.recv(), rt::sleep(kQuiet));
    switch (next.index()) {
      case 0: {
        std::optional<Result<net::WsMessage>>& m = std::get<0>(next);
        if (!m) {
          open = false;
          break;
        }
        state->last_received = MonoClock::now();
        open = co_await on_message(engine, own, std::move(*m));
        if (open) (void)go_tx.try_send(true);
        break;
      }
      case 1: {
        std::optional<std::string>& text = std::get<1>(next);
        open = text && (co_await ws->write_text(*text)).has_value();
        break;
      }
      default:
        if (MonoClock::now() - state->last_received > kSilence) {
          open = false;
        } else {
          open = (co_await ws->ping()).has_value();
        }
        break;
    }
  }

  // Every entry of this link goes, whichever device ids it was known under.
  std::vector<LinkQueue> dropped;  // released after the lock
  engine->links.with([&](IdMap<LinkQueue>& m) {
    for (auto it = m.begin(); it != m.end();) {
      if (it->second.same_channel(own)) {
        dropped.push_back(std::move(it->second));
        it = m.erase(it);
      } else {
        ++it;
      }
    }
  });
  dropped.clear();
  engine->pairing_link_closed(own);
  queue.close();
  ws->close();
}

}  // namespace korvexa::lan
