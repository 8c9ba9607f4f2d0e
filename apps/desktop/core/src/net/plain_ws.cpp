/*
 * Runs WebSocket connections over plain TCP on top of Beast, with coroutines that return errors as
 * values. Accepting and dialling both build a shared Impl, set its limits, run the handshake
 * against a watchdog timer and hand back a PlainWebSocket that owns it. Reads, writes and pings
 * then work on that Impl, and each holds its own reference while suspended. Beast's own timeouts
 * are off, so after the handshake a silent peer is noticed only through the TCP options, when a
 * limit for them is set.
 */
#include "net/plain_ws.hpp"

#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>

#include <algorithm>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core/buffers_to_string.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http/field.hpp>
#include <boost/beast/websocket.hpp>

namespace korvexa::net {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace websocket = beast::websocket;
using asio::ip::tcp;

// The state behind a connection, shared by the PlainWebSocket and its running operations, so it
// lives until the last of them lets go. The one read buffer is a reason why two reads must not
// overlap.
struct PlainWebSocket::Impl {
  explicit Impl(tcp::socket s) : ws(std::move(s)) {}
  websocket::stream<tcp::socket> ws;
  beast::flat_buffer buffer;
  std::function<void()> control;
};

namespace {

// Completions arrive as a tuple with the error code in it; plain use_awaitable would throw
// instead.
constexpr auto kAwait = asio::as_tuple(asio::use_awaitable);

void configure(websocket::stream<tcp::socket>& ws, const WsLimits& limits) {
  if (limits.unacknowledged.count() > 0) {
    // Best effort: without it the connection still ends on silence. An idle
    // connection sends keep-alive probes after a third of the limit, so that
    // it, too, learns that its peer is gone.
    int fd = beast::get_lowest_layer(ws).native_handle();
    unsigned ms = static_cast<unsigned>(limits.unacknowledged.count());
    // Milliseconds to a third in seconds, at least 1: a limit of 15000 gives probes after 5 s and
    // then 5 s apart, while 2000 would round down to 0.
    int probe = std::max(1, static_cast<int>(limits.unacknowledged.count() / 3000));
    int on = 1;
    (void)::setsockopt(fd, IPPROTO_TCP, TCP_USER_TIMEOUT, &ms, sizeof ms);
    (void)::setsockopt(fd, SOL_SOCKET, SO_KEEPALIVE, &on, sizeof on);
    (void)::setsockopt(fd, IPPROTO_TCP, TCP_KEEPIDLE, &probe, sizeof probe);
    (void)::setsockopt(fd, IPPROTO_TCP, TCP_KEEPINTVL, &probe, sizeof probe);
  }
  // Turns off Beast's handshake and idle timeouts and its automatic pings; the watchdog limits the
  // handshake instead.
  ws.set_option(websocket::stream_base::timeout{websocket::stream_base::none(),
                                                websocket::stream_base::none(), false});
  ws.read_message_max(limits.message);
  ws.write_buffer_bytes(limits.write_buffer);
  // Messages larger than the write buffer go out as several frames.
  ws.auto_fragment(true);
}

// Gives callers fixed codes for the two cases they may want to tell apart; anything else keeps the
// system's message.
Error error_of(const boost::system::error_code& ec) {
  if (ec == websocket::error::closed) return Error{"closed"};
  if (ec == websocket::error::message_too_big || ec == websocket::error::buffer_overflow)
    return Error{"too big"};
  return Error{ec.message()};
}

// Closes the connection when the handshake has not ended in time. Beast's
// handshakes do not all stop on cancellation, but every one of them ends
// when its socket closes.
struct Watchdog {
  explicit Watchdog(const rt::Executor& ex) : timer(ex) {}
  rt::Timer timer;
  bool fired = false;
};

// Cancelling the timer completes the wait with an error, and the socket is left alone. On expiry
// `fired` is set before the close, so the handshake that fails because of it can be reported as a
// timeout. Both arguments are held by value, which keeps them alive for as long as the wait lasts.
asio::awaitable<void> watch(std::shared_ptr<Watchdog> dog,
                            std::shared_ptr<PlainWebSocket::Impl> impl) {
  auto [ec] = co_await dog->timer.async_wait(kAwait);
  if (ec) co_return;
  dog->fired = true;
  boost::system::error_code ignored;
  beast::get_lowest_layer(impl->ws).close(ignored);
}

std::shared_ptr<Watchdog> start_watchdog(const rt::Executor& ex,
                                         const std::shared_ptr<PlainWebSocket::Impl>& impl,
                                         rt::Duration within) {
  auto dog = std::make_shared<Watchdog>(ex);
  // The expiry must be set before the task starts waiting on the timer.
  dog->timer.expires_after(within);
  asio::co_spawn(ex, watch(dog, impl), asio::detached);
  return dog;
}

}  // namespace

PlainWebSocket::PlainWebSocket(std::shared_ptr<Impl> impl) : impl_(std::move(impl)) {}
PlainWebSocket::PlainWebSocket(PlainWebSocket&&) noexcept = default;
PlainWebSocket& PlainWebSocket::operator=(PlainWebSocket&&) noexcept = default;
// Dropping the object does not end a running operation, which has its own reference to the state;
// close() does that.
PlainWebSocket::~PlainWebSocket() = default;

rt::awaitable<Result<PlainWebSocket>> PlainWebSocket::accept(tcp::socket socket, WsLimits limits,
                                                             rt::Duration within) {
  auto ex = co_await asio::this_coro::executor;
  boost::system::error_code ec;
  tcp::endpoint local = socket.local_endpoint(ec);
  if (ec) co_return fail(ec.message());
  tcp::socket own(ex);
  // An asio socket stays bound to the executor it was made with, so the descriptor is released and
  // given to a new socket on this task's executor. Assigning it needs the protocol, IPv4 or IPv6,
  // which is why the local endpoint was read first.
  own.assign(local.protocol(), socket.release(), ec);
  if (ec) co_return fail(ec.message());
  auto impl = std::make_shared<Impl>(std::move(own));
  configure(impl->ws, limits);
  std::shared_ptr<Watchdog> dog = start_watchdog(ex, impl, within);
  auto [e] = co_await impl->ws.async_accept(kAwait);
  dog->timer.cancel();
  // Tested before the handshake's own error, which after a timeout would merely say that the
  // socket was closed.
  if (dog->fired) co_return fail("timed out");
  if (e) co_return fail(error_of(e));
  co_return PlainWebSocket(std::move(impl));
}

rt::awaitable<Result<PlainWebSocket>> PlainWebSocket::dial(tcp::endpoint to, WsLimits limits,
                                                           rt::Duration within) {
  auto ex = co_await asio::this_coro::executor;
  auto impl = std::make_shared<Impl>(tcp::socket(ex));
  boost::system::error_code oe;
  beast::get_lowest_layer(impl->ws).open(to.protocol(), oe);
  if (oe) co_return fail("connect: " + oe.message());
  // Started once, before the connect, so connecting and the handshake share one time limit.
  std::shared_ptr<Watchdog> dog = start_watchdog(ex, impl, within);
  auto [ce] = co_await beast::get_lowest_layer(impl->ws).async_connect(to, kAwait);
  if (dog->fired) co_return fail("timed out");
  if (ce) {
    // Without this the watchdog would hold on to the connection's state until its time ran out.
    dog->timer.cancel();
    co_return fail("connect: " + ce.message());
  }
  configure(impl->ws, limits);
  // Removes the User-Agent header that Beast adds to the request by default.
  impl->ws.set_option(websocket::stream_base::decorator(
      [](websocket::request_type& req) { req.erase(beast::http::field::user_agent); }));
  std::string host = to.address().to_string() + ":" + std::to_string(to.port());
  // An IPv6 address needs brackets to set its colons apart from the port's: "[::1]:8080".
  if (to.address().is_v6())
    host = "[" + to.address().to_string() + "]:" + std::to_string(to.port());
  auto [he] = co_await impl->ws.async_handshake(host, "/", kAwait);
  dog->timer.cancel();
  if (dog->fired) co_return fail("timed out");
  if (he) co_return fail("handshake: " + error_of(he).code);
  co_return PlainWebSocket(std::move(impl));
}

rt::awaitable<Result<WsMessage>> PlainWebSocket::read() {
  // This reference keeps the stream and buffer alive while the read is suspended, even if the
  // PlainWebSocket is moved or destroyed meanwhile. The write and ping operations do the same.
  std::shared_ptr<Impl> impl = impl_;
  // Drops what a failed earlier read may have left, which would otherwise be put in front of this
  // message.
  impl->buffer.clear();
  auto [ec, n] = co_await impl->ws.async_read(impl->buffer, kAwait);
  // The peer's close frame is an ordinary result with empty data, not an error.
  if (ec == websocket::error::closed) co_return WsMessage{WsMessage::Kind::close, {}};
  if (ec) co_return fail(error_of(ec));
  WsMessage m{impl->ws.got_text() ? WsMessage::Kind::text : WsMessage::Kind::binary,
              beast::buffers_to_string(impl->buffer.data())};
  impl->buffer.consume(n);
  co_return m;
}

rt::awaitable<Result<>> PlainWebSocket::write_text(std::string_view text) {
  std::shared_ptr<Impl> impl = impl_;
  // Text or binary is a setting of the stream, not of the single write, so it is set each time.
  // The bytes are not copied: the caller must keep them unchanged until the write has finished.
  impl->ws.text(true);
  auto [ec, n] = co_await impl->ws.async_write(asio::buffer(text.data(), text.size()), kAwait);
  if (ec) co_return fail(error_of(ec));
  co_return Result<>{};
}

rt::awaitable<Result<>> PlainWebSocket::write_binary(std::string_view bytes) {
  std::shared_ptr<Impl> impl = impl_;
  impl->ws.binary(true);
  auto [ec, n] = co_await impl->ws.async_write(asio::buffer(bytes.data(), bytes.size()), kAwait);
  if (ec) co_return fail(error_of(ec));
  co_return Result<>{};
}

// Finishes once the frame is sent, not when the pong arrives; the pong shows up in the control
// hook, and only while a read is running.
rt::awaitable<Result<>> PlainWebSocket::ping() {
  std::shared_ptr<Impl> impl = impl_;
  auto [ec] = co_await impl->ws.async_ping({}, kAwait);
  if (ec) co_return fail(error_of(ec));
  co_return Result<>{};
}

void PlainWebSocket::on_control(std::function<void()> hook) {
  impl_->control = std::move(hook);
  // The callback is stored inside the stream that Impl owns, so it captures a plain pointer; a
  // shared one would form a cycle and the connection would never be freed.
  impl_->ws.control_callback([impl = impl_.get()](websocket::frame_type, beast::string_view) {
    if (impl->control) impl->control();
  });
}

void PlainWebSocket::close() noexcept {
  // A moved-from object has no state left to close.
  if (!impl_) return;
  boost::system::error_code ec;
  // Errors go into `ec` and are ignored, so closing an already closed connection does nothing.
  beast::get_lowest_layer(impl_->ws).shutdown(tcp::socket::shutdown_both, ec);
  beast::get_lowest_layer(impl_->ws).close(ec);
}

}  // namespace korvexa::net
