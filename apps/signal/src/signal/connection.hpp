/*
 * Drives one WebSocket connection with up to three coroutines that share a Connection object. A
 * caller builds it, runs start_watchdog, then serve_websocket, which accepts the handshake,
 * registers with the service, spawns write_loop and reads until a read fails. Outgoing frames
 * reach write_loop through a bounded channel whose sending end the service holds. Whoever wants to
 * end the connection closes the lowest socket; the pending read then fails, and the read loop does
 * the one final cleanup.
 */
#pragma once
// Inside the service: one WebSocket connection, for the plain and the TLS
// file alike (each compiles it for its own stream type). Include from those
// two only: Beast is slow to compile.

#include <atomic>
#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <utility>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core/buffers_to_string.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/core/stream_traits.hpp>
#include <boost/beast/http/field.hpp>
#include <boost/beast/websocket.hpp>

#include "rt/channel.hpp"
#include "rt/time.hpp"
#include "signal/service.hpp"

namespace korvexa::signal::detail {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace websocket = beast::websocket;

template <class Stream>
struct Connection {
  template <class... Args>
  explicit Connection(std::shared_ptr<void> keep_, Args&&... args)
      : keep(std::move(keep_)), ws(std::forward<Args>(args)...) {}

  // Drops the socket under the TLS and WebSocket layers with no closing handshake, so reads and
  // writes still pending complete with an error. A second call only yields an error, which is
  // ignored.
  void close() {
    boost::system::error_code ignored;
    beast::get_lowest_layer(ws).close(ignored);
  }
  // The next deadline: now plus the limit, or never for no limit.
  void extend(std::chrono::seconds limit) {
    // Kept as a raw tick count so that it fits an atomic; the watchdog rebuilds the time point
    // from it. A limit of 0 stores the largest time point, which the watchdog reads as no
    // deadline.
    deadline.store(limit.count() == 0 ? MonoClock::time_point::max().time_since_epoch().count()
                                      : (MonoClock::now() + limit).time_since_epoch().count());
  }

  // Must stay declared before ws: members are destroyed in reverse order, so the stream goes
  // first.
  std::shared_ptr<void> keep;  // what the stream refers to (the TLS context); outlives it
  websocket::stream<Stream> ws;
  std::atomic<MonoClock::rep> deadline{MonoClock::time_point::max().time_since_epoch().count()};
  // Set once serving has ended. The watchdog sees it after its current sleep and only then gives
  // up its share of the connection.
  std::atomic<bool> done{false};
};

// Closes the connection once its deadline passes without being extended.
template <class Stream>
asio::awaitable<void> watchdog(std::shared_ptr<Connection<Stream>> c) {
  // Extending the deadline does not wake the sleeper. With a deadline at 60 s moved to 110 s
  // meanwhile, it wakes at 60, finds 110 and sleeps again; only a deadline still in the past
  // closes the connection.
  while (!c->done) {
    MonoClock::time_point at(MonoClock::duration(c->deadline.load()));
    // No deadline now may not mean none later: without a handshake limit, the idle limit starts
    // after the accept. Hence a look every second instead of an endless sleep.
    if (at == MonoClock::time_point::max()) {
      co_await rt::sleep(std::chrono::seconds(1));
      continue;
    }
    if (MonoClock::now() >= at) {
      c->close();
      co_return;
    }
    co_await rt::sleep_until(at);
  }
}

// The only place that writes data frames, one after another, because Beast forbids overlapping
// writes on a stream. It ends when the queue gives no more frames, after a close frame or on the
// first error.
template <class Stream>
asio::awaitable<void> write_loop(std::shared_ptr<Connection<Stream>> c,
                                 rt::Receiver<Outgoing> queue) {
  while (std::optional<Outgoing> frame = co_await queue.recv()) {
    boost::system::error_code ec;
    switch (frame->kind) {
      case Outgoing::Kind::text:
      case Outgoing::Kind::binary: {
        // The text or binary setting sticks to the stream, so it is set anew before each message.
        c->ws.text(frame->kind == Outgoing::Kind::text);
        auto [e, n] = co_await c->ws.async_write(asio::buffer(frame->data),
                                                 asio::as_tuple(asio::use_awaitable));
        ec = e;
        break;
      }
      case Outgoing::Kind::ping: {
        // The protocol allows a control frame at most 125 bytes of payload, and ping_data holds no
        // more, so longer data is cut.
        websocket::ping_data payload(frame->data.substr(0, 125));
        auto [e] = co_await c->ws.async_ping(payload, asio::as_tuple(asio::use_awaitable));
        ec = e;
        break;
      }
      case Outgoing::Kind::pong: {
        websocket::ping_data payload(frame->data.substr(0, 125));
        auto [e] = co_await c->ws.async_pong(payload, asio::as_tuple(asio::use_awaitable));
        ec = e;
        break;
      }
      case Outgoing::Kind::close: {
        // Whether the peer answers the close or not, the connection ends.
        (void)co_await c->ws.async_close(websocket::close_code::normal,
                                         asio::as_tuple(asio::use_awaitable));
        c->close();
        co_return;
      }
    }
    // Closing the socket here makes the read in serve_websocket fail too, which leaves the
    // reporting to that side.
    if (ec) {
      c->close();
      co_return;
    }
  }
}

// The WebSocket side of one connection whose lower layers are ready.
template <class Stream>
asio::awaitable<void> serve_websocket(std::shared_ptr<Service> service,
                                      std::shared_ptr<Connection<Stream>> c,
                                      const std::string& address) {
  const Limits& limits = service->config().limits;
  websocket::stream<Stream>& ws = c->ws;
  ws.read_message_max(limits.max_message);
  ws.auto_fragment(false);
  ws.set_option(websocket::stream_base::decorator(
      [](websocket::response_type& res) { res.erase(beast::http::field::server); }));
  auto [aec] = co_await ws.async_accept(asio::as_tuple(asio::use_awaitable));
  // No id exists before open(), so the service is told of the end by address alone.
  if (aec) {
    c->close();
    c->done = true;
    service->on_close(std::nullopt, address);
    co_return;
  }
  c->extend(limits.idle);

  auto [tx, rx] = rt::channel<Outgoing>(limits.queue);
  auto ex = co_await asio::this_coro::executor;
  // The service gets a closer that does not keep the connection alive. It posts to the
  // connection's executor, so the socket is not touched from the caller's thread.
  std::weak_ptr<Connection<Stream>> weak = c;
  ConnId id = service->open(address, std::move(tx), [ex, weak]() {
    asio::post(ex, [weak]() {
      if (auto conn = weak.lock()) conn->close();
    });
  });
  asio::co_spawn(ex, write_loop<Stream>(c, std::move(rx)), asio::detached);

  for (;;) {
    beast::flat_buffer buffer;
    auto [ec, n] = co_await ws.async_read(buffer, asio::as_tuple(asio::use_awaitable));
    if (ec) break;
    // Replaces the previous deadline after each complete message. Control frames are handled
    // inside async_read and do not get here.
    c->extend(limits.idle);
    // A binary message counts as activity but is otherwise dropped.
    if (ws.got_text()) service->on_text(id, beast::buffers_to_string(buffer.data()));
  }
  c->close();
  c->done = true;
  service->on_close(id, address);
}

// Starts the watchdog when the service has time limits.
template <class Stream>
asio::awaitable<void> start_watchdog(const std::shared_ptr<Service>& service,
                                     const std::shared_ptr<Connection<Stream>>& c) {
  const Limits& limits = service->config().limits;
  // With only the handshake limit at 0 the watchdog still starts, idles without a deadline and
  // picks up the idle limit later.
  if (limits.handshake.count() == 0 && limits.idle.count() == 0) co_return;
  c->extend(limits.handshake);
  asio::co_spawn(co_await asio::this_coro::executor, watchdog<Stream>(c), asio::detached);
}

}  // namespace korvexa::signal::detail
