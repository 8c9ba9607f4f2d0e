#pragma once
// Inside the WebSocket client: one connection over a Beast WebSocket stream,
// shared by the plain and the TLS file (each compiles it for its own stream
// type). Include from those two only: Beast is slow to compile.

#include <atomic>
#include <memory>
#include <string>
#include <utility>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/ssl/error.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core/buffers_to_string.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/core/stream_traits.hpp>
#include <boost/beast/http/field.hpp>
#include <boost/beast/websocket.hpp>

#include "net/ws_client.hpp"
#include "rt/channel.hpp"

namespace korvexa::net::detail {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace websocket = beast::websocket;

// The end of the stream, however it came: a close frame, the TCP connection
// closed, or a TLS peer that left without its close_notify.
inline bool stream_ended(const boost::system::error_code& ec) {
  return ec == websocket::error::closed || ec == asio::error::eof ||
         ec == asio::ssl::error::stream_truncated || ec == asio::error::connection_reset;
}

template <class Stream>
struct WsState {
  template <class... Args>
  explicit WsState(std::shared_ptr<void> keep_, Args&&... args)
      : keep(std::move(keep_)), ws(std::forward<Args>(args)...) {}

  void touch() { last_frame.store(MonoClock::now().time_since_epoch().count()); }

  std::shared_ptr<void> keep;  // what the stream refers to (the TLS context); outlives it
  websocket::stream<Stream> ws;
  std::atomic<MonoClock::rep> last_frame{0};
};

template <class Stream>
class WsConnection final : public WsClient {
  using State = WsState<Stream>;
  using Item = Result<WsMessage>;

 public:
  WsConnection(std::shared_ptr<State> state, rt::Receiver<Item> rx)
      : state_(std::move(state)), rx_(std::move(rx)) {}
  ~WsConnection() override {
    boost::system::error_code ignored;
    beast::get_lowest_layer(state_->ws).close(ignored);
    rx_.close();
  }
  WsConnection(const WsConnection&) = delete;
  WsConnection& operator=(const WsConnection&) = delete;

  asio::awaitable<Result<WsMessage>> read() override {
    std::optional<Item> item = co_await rx_.recv();
    if (!item) co_return fail("closed");
    co_return std::move(*item);
  }

  asio::awaitable<Result<>> write_text(std::string text) override {
    state_->ws.text(true);
    auto [ec, n] =
        co_await state_->ws.async_write(asio::buffer(text), asio::as_tuple(asio::use_awaitable));
    if (ec) co_return fail("write: " + ec.message());
    co_return Result<>{};
  }

  MonoClock::time_point last_frame() const override {
    return MonoClock::time_point(MonoClock::duration(state_->last_frame.load()));
  }

 private:
  std::shared_ptr<State> state_;
  rt::Receiver<Item> rx_;
};

// Reads every message into the channel until the stream ends or the client
// goes away; one message ahead at most.
template <class Stream>
asio::awaitable<void> read_ahead(std::shared_ptr<WsState<Stream>> s,
                                 rt::Sender<Result<WsMessage>> tx) {
  for (;;) {
    beast::flat_buffer buffer;
    auto [ec, n] = co_await s->ws.async_read(buffer, asio::as_tuple(asio::use_awaitable));
    s->touch();
    // Values are built before each co_await: g++ 12 mishandles temporaries
    // (of a conditional above all) inside an awaited expression.
    Result<WsMessage> item;
    if (ec) {
      std::string why = stream_ended(ec) ? std::string("closed") : ec.message();
      item = fail(std::move(why));
    } else {
      item = WsMessage{s->ws.got_text(), beast::buffers_to_string(buffer.data())};
    }
    bool failed = !item;
    bool taken = co_await tx.send(std::move(item));
    if (failed || !taken) co_return;
  }
}

// The upgrade on a connected (and, for TLS, handshaken) stream, then the
// reading task on the caller's executor.
template <class Stream>
asio::awaitable<Result<std::unique_ptr<WsClient>>> upgrade(std::shared_ptr<WsState<Stream>> s,
                                                           const WsUrl& url,
                                                           const WsOptions& options) {
  websocket::stream<Stream>& ws = s->ws;
  ws.read_message_max(options.max_message);
  ws.auto_fragment(false);
  // No header beyond those the upgrade needs.
  ws.set_option(websocket::stream_base::decorator(
      [](websocket::request_type& req) { req.erase(beast::http::field::user_agent); }));
  ws.control_callback(
      [weak = std::weak_ptr<WsState<Stream>>(s)](websocket::frame_type, beast::string_view) {
        if (auto state = weak.lock()) state->touch();
      });
  bool default_port = url.port == (url.secure ? "443" : "80");
  std::string host = url.host.find(':') != std::string::npos ? "[" + url.host + "]" : url.host;
  if (!default_port) host += ":" + url.port;
  auto [ec] = co_await ws.async_handshake(host, url.target, asio::as_tuple(asio::use_awaitable));
  if (ec) co_return fail("upgrade: " + ec.message());
  s->touch();

  auto [tx, rx] = rt::channel<Result<WsMessage>>(1);
  asio::co_spawn(co_await asio::this_coro::executor, read_ahead<Stream>(s, std::move(tx)),
                 asio::detached);
  co_return std::unique_ptr<WsClient>(
      std::make_unique<WsConnection<Stream>>(std::move(s), std::move(rx)));
}

}  // namespace korvexa::net::detail
