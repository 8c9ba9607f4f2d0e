#include "net/http_server.hpp"

#include <sys/sendfile.h>
#include <sys/socket.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <limits>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/core/tcp_stream.hpp>
#include <boost/beast/http/buffer_body.hpp>
#include <boost/beast/http/empty_body.hpp>
#include <boost/beast/http/parser.hpp>
#include <boost/beast/http/read.hpp>
#include <boost/beast/http/serializer.hpp>
#include <boost/beast/http/write.hpp>

#include "base/log.hpp"
#include "rt/runtime.hpp"
#include "rt/time.hpp"

namespace korvexa::net::http {
namespace {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace bh = boost::beast::http;
using asio::ip::tcp;

constexpr auto kTuple = asio::as_tuple(asio::use_awaitable);
constexpr std::chrono::seconds kHeaderWait{30};  // a connection idle between requests ends
constexpr std::chrono::seconds kIoWait{60};      // one body read or one write
constexpr std::uint32_t kHeaderLimit = 16 * 1024;
constexpr std::size_t kReadRoom = 256 * 1024;

spdlog::logger& logger() {
  return log::target("korvexa_core::net::http");
}

bool iequal(std::string_view a, std::string_view b) {
  return std::equal(a.begin(), a.end(), b.begin(), b.end(), [](char x, char y) {
    auto low = [](char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; };
    return low(x) == low(y);
  });
}

std::string lower(std::string_view s) {
  std::string out(s);
  for (char& c : out)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  return out;
}

std::vector<std::string_view> split_path(std::string_view path) {
  std::vector<std::string_view> out;
  std::size_t start = 1;  // after the leading "/"
  while (true) {
    std::size_t slash = path.find('/', start);
    if (slash == std::string_view::npos) {
      out.push_back(path.substr(start));
      return out;
    }
    out.push_back(path.substr(start, slash - start));
    start = slash + 1;
  }
}

using Parser = bh::request_parser<bh::buffer_body>;

// The request body straight from the parser; what the handler leaves unread
// stays on the connection, which is then closed.
class ParserBody final : public RequestBody {
 public:
  ParserBody(beast::tcp_stream& stream, beast::flat_buffer& buffer, Parser& parser,
             bool wants_continue)
      : stream_(stream), buffer_(buffer), parser_(parser), continue_(wants_continue) {}

  asio::awaitable<Result<std::optional<std::string>>> next(std::size_t max) override {
    if (continue_ && !parser_.is_done()) {
      // The client waits for this before it sends the body.
      continue_ = false;
      static constexpr std::string_view kContinue = "HTTP/1.1 100 Continue\r\n\r\n";
      stream_.expires_after(kIoWait);
      auto [ec, n] = co_await asio::async_write(stream_, asio::buffer(kContinue), kTuple);
      stream_.expires_never();
      if (ec) co_return fail(ec.message());
    }
    // One buffer for the whole body, never cleared: only what arrived is
    // copied out.
    if (room_.size() < std::max<std::size_t>(max, 1)) room_.resize(std::max<std::size_t>(max, 1));
    const std::size_t size = std::max<std::size_t>(max, 1);
    std::size_t got = 0;
    while (got == 0 && !parser_.is_done()) {
      parser_.get().body().data = room_.data();
      parser_.get().body().size = size;
      stream_.expires_after(kIoWait);
      auto [ec, n] = co_await bh::async_read(stream_, buffer_, parser_, kTuple);
      stream_.expires_never();
      if (ec == bh::error::need_buffer) ec = {};
      got = size - parser_.get().body().size;
      if (ec) co_return fail(ec.message());
    }
    if (got == 0) co_return std::optional<std::string>();
    co_return std::optional<std::string>(std::string(room_.data(), got));
  }

 private:
  beast::tcp_stream& stream_;
  beast::flat_buffer& buffer_;
  Parser& parser_;
  bool continue_;
  std::vector<char> room_;
};

// Writes status line and fields; content-length as the handler or the text
// body gives it.
asio::awaitable<beast::error_code> write_head(beast::tcp_stream& stream, const Response& r,
                                              bool close) {
  bh::response<bh::empty_body> head;
  head.version(11);
  head.result(r.status);
  for (const Field& f : r.fields)
    head.insert(f.name, f.value);
  if (const auto* t = std::get_if<std::string>(&r.body))
    head.set(bh::field::content_length, std::to_string(t->size()));
  if (close) head.set(bh::field::connection, "close");
  bh::response_serializer<bh::empty_body> sr(head);
  stream.expires_after(kIoWait);
  auto [ec, n] = co_await bh::async_write_header(stream, sr, kTuple);
  co_return ec;
}

asio::awaitable<beast::error_code> write_all(beast::tcp_stream& stream, std::string_view bytes) {
  stream.expires_after(kIoWait);
  auto [ec, n] =
      co_await asio::async_write(stream, asio::buffer(bytes.data(), bytes.size()), kTuple);
  co_return ec;
}

// Whether the peer has closed its side: readable with nothing to read.
// Pipelined bytes of a next request count as still there.
bool peer_gone(tcp::socket& socket) {
  char probe = 0;
  const ssize_t n = ::recv(socket.native_handle(), &probe, 1, MSG_PEEK | MSG_DONTWAIT);
  return n == 0 || (n < 0 && errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR);
}

asio::awaitable<void> until_gone(tcp::socket& socket) {
  while (true) {
    auto [ec] = co_await socket.async_wait(tcp::socket::wait_read, kTuple);
    if (ec || peer_gone(socket)) co_return;
    // Data of a next request: look again later without spinning.
    co_await rt::sleep(std::chrono::milliseconds(200));
  }
}

// The stream's next chunk, or an error as soon as the client has left.
asio::awaitable<Result<std::optional<std::string>>> next_unless_gone(beast::tcp_stream& stream,
                                                                     Stream& body) {
  auto r = co_await rt::first_of(body.next(), until_gone(stream.socket()));
  if (r.index() == 1) co_return fail("the client left");
  co_return std::move(std::get<0>(r));
}

// Waits until the socket takes more bytes; false after kIoWait or an error.
asio::awaitable<bool> writable(tcp::socket& socket) {
  auto wait = [&socket]() -> asio::awaitable<bool> {
    auto [ec] = co_await socket.async_wait(tcp::socket::wait_write, kTuple);
    co_return !ec;
  };
  std::optional<bool> r = co_await rt::timeout(kIoWait, wait());
  co_return r.value_or(false);
}

// Sends the body's file pieces with sendfile(2), on the blocking pool (the
// file may have to be read from the disk); the runtime only waits for room
// in the socket. False when the response must be cut.
asio::awaitable<bool> send_pieces(beast::tcp_stream& stream, Stream& body) {
  tcp::socket& socket = stream.socket();
  boost::system::error_code ec;
  socket.native_non_blocking(true, ec);
  if (ec) co_return false;
  const int out = socket.native_handle();
  while (true) {
    Result<FilePiece> piece = body.piece();
    if (!piece) {
      logger().debug("http: response cut: {}", piece.error().code);
      co_return false;
    }
    if (piece->size == 0) co_return true;
    std::uint64_t offset = piece->offset;
    std::size_t left = piece->size;
    while (left > 0) {
      // As much as the socket takes now: 0 on EAGAIN, -1 on failure.
      auto job = [out, fd = piece->fd, &offset, left]() -> long {
        std::size_t done = 0;
        while (done < left) {
          auto off = static_cast<off_t>(offset);
          const ssize_t n = ::sendfile(out, fd, &off, left - done);
          if (n > 0) {
            offset = static_cast<std::uint64_t>(off);
            done += static_cast<std::size_t>(n);
            continue;
          }
          if (n < 0 && errno == EINTR) continue;
          if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) break;
          return -1;  // a failure, or the file ended early
        }
        return static_cast<long>(done);
      };
      const long sent = co_await rt::blocking(std::move(job));
      if (sent < 0) co_return false;
      left -= static_cast<std::size_t>(sent);
      if (left > 0) {
        const bool room = co_await writable(socket);
        if (!room) co_return false;
      }
    }
    body.sent(*piece);
  }
}

// Sends the response; false when the connection must end.
asio::awaitable<bool> send(beast::tcp_stream& stream, Response r, bool head_only, bool keep) {
  auto* stream_body = std::get_if<std::unique_ptr<Stream>>(&r.body);
  // A stream without a length ends with the connection.
  if (stream_body && !head_only && !r.field("content-length")) keep = false;
  const beast::error_code head_ec = co_await write_head(stream, r, !keep);
  if (head_ec) co_return false;
  if (head_only) co_return keep;
  if (const auto* t = std::get_if<std::string>(&r.body)) {
    if (t->empty()) co_return keep;
    const beast::error_code ec = co_await write_all(stream, *t);
    co_return keep && !ec;
  }
  Stream& body = **stream_body;
  if (body.file_pieces()) co_return co_await send_pieces(stream, body) && keep;
  while (true) {
    stream.expires_never();
    // One co_await per statement: GCC 12 mishandles temporaries of a
    // co_await inside a conditional expression.
    Result<std::optional<std::string>> chunk;
    if (body.may_stall()) {
      chunk = co_await next_unless_gone(stream, body);
    } else {
      chunk = co_await body.next();
    }
    if (!chunk) {  // cut: the client sees fewer bytes than announced
      logger().debug("http: response cut: {}", chunk.error().code);
      co_return false;
    }
    if (!*chunk) break;
    if ((*chunk)->empty()) continue;
    const beast::error_code ec = co_await write_all(stream, **chunk);
    if (ec) {
      logger().debug("http: write: {}", ec.message());
      co_return false;
    }
  }
  co_return keep;
}

// Reads until the whole head of the next request is buffered; false when
// the connection ends, times out or sends a head over the limit.
asio::awaitable<bool> buffer_head(beast::tcp_stream& stream, beast::flat_buffer& buffer) {
  while (true) {
    const auto* data = static_cast<const char*>(buffer.data().data());
    if (std::string_view(data, buffer.size()).find("\r\n\r\n") != std::string_view::npos)
      co_return true;
    if (buffer.size() >= kHeaderLimit) co_return false;
    stream.expires_after(kHeaderWait);
    auto [ec, n] = co_await stream.async_read_some(buffer.prepare(4096), kTuple);
    if (ec) co_return false;
    buffer.commit(n);
  }
}

std::string_view trim_ows(std::string_view v) {
  while (!v.empty() && (v.front() == ' ' || v.front() == '\t'))
    v.remove_prefix(1);
  while (!v.empty() && (v.back() == ' ' || v.back() == '\t' || v.back() == '\r'))
    v.remove_suffix(1);
  return v;
}

// The parser accepts only bare digits as a content-length and refuses the
// whole request otherwise. Here a length written with a leading "+" is
// rewritten to its digits, and any other value that is no number is taken
// out, so the handler sees the request without a length and can say so.
// True when a value was taken out: the body's end is then unknown.
bool normalise_length(beast::flat_buffer& buffer) {
  const auto* data = static_cast<const char*>(buffer.data().data());
  const std::string_view all(data, buffer.size());
  const std::size_t head_end = all.find("\r\n\r\n") + 2;  // keeps the last field's CRLF
  std::string head;
  bool changed = false, removed = false;
  std::size_t pos = all.find("\r\n") + 2;
  head.append(all.substr(0, pos));
  while (pos < head_end) {
    const std::size_t eol = all.find("\r\n", pos);
    const std::string_view line = all.substr(pos, eol + 2 - pos);
    pos = eol + 2;
    const std::size_t colon = line.find(':');
    if (colon != std::string_view::npos && iequal(line.substr(0, colon), "content-length")) {
      const std::string_view value = trim_ows(line.substr(colon + 1, line.size() - 2 - colon - 1));
      if (value.size() > 1 && value.front() == '+' && value[1] != '+' && parse_u64(value)) {
        head += "Content-Length: " + std::to_string(*parse_u64(value)) + "\r\n";
        changed = true;
        continue;
      }
      if (value.find(',') == std::string_view::npos && !parse_u64(value)) {
        changed = removed = true;
        continue;
      }
    }
    head.append(line);
  }
  if (!changed) return false;
  head.append(all.substr(head_end));
  buffer.consume(buffer.size());
  auto room = buffer.prepare(head.size());
  std::memcpy(room.data(), head.data(), head.size());
  buffer.commit(head.size());
  return removed;
}

asio::awaitable<void> connection(tcp::socket socket, std::shared_ptr<const Router> router) {
  beast::tcp_stream stream(std::move(socket));
  beast::flat_buffer buffer;
  // Reads take what fits in the buffer's free room: a small buffer would
  // read a large body a few KiB at a time.
  buffer.reserve(kReadRoom);
  while (true) {
    Parser parser;
    parser.header_limit(kHeaderLimit);
    parser.body_limit(boost::none);
    const bool have_head = co_await buffer_head(stream, buffer);
    if (!have_head) break;
    const bool length_refused = normalise_length(buffer);
    stream.expires_after(kHeaderWait);
    auto [ec, n] = co_await bh::async_read_header(stream, buffer, parser, kTuple);
    if (ec) {
      if (ec != bh::error::end_of_stream && ec != asio::error::eof && ec != beast::error::timeout &&
          ec != asio::error::connection_reset)
        logger().debug("http: read: {}", ec.message());
      break;
    }
    stream.expires_never();
    const auto& msg = parser.get();
    const bool is_head = msg.method() == bh::verb::head;
    const std::string method(msg.method_string());
    Router::Match m = router->match(is_head ? std::string_view("GET") : method, msg.target());

    Request req;
    req.method = method;
    req.target = std::string(msg.target());
    for (const auto& f : msg)
      req.fields.push_back(Field{lower(f.name_string()), std::string(f.value())});
    const auto expect = msg.find(bh::field::expect);
    ParserBody body(stream, buffer, parser,
                    expect != msg.end() && iequal(expect->value(), "100-continue"));
    req.body = &body;
    req.params = std::move(m.params);

    Response res;
    if (m.handler != nullptr) {
      try {
        res = co_await (*m.handler)(req);
      } catch (const std::exception& e) {
        logger().warn("http: handler: {}", e.what());
        res = text(500, "");
      }
    } else {
      res = text(m.status, "", "");
      if (m.status == 405) res.set("allow", "GET, HEAD, PUT");
    }
    // Unread body bytes would be taken for the next request: close instead.
    const bool keep = msg.keep_alive() && parser.is_done() && !length_refused;
    const bool again = co_await send(stream, std::move(res), is_head, keep);
    if (!again) break;
  }
  beast::error_code ignored;
  stream.socket().shutdown(tcp::socket::shutdown_both, ignored);
}

}  // namespace

std::optional<std::string_view> Request::field(std::string_view name) const {
  for (const Field& f : fields)
    if (iequal(f.name, name)) return std::string_view(f.value);
  return std::nullopt;
}

std::string_view Request::param(std::string_view name) const {
  for (const auto& [k, v] : params)
    if (k == name) return v;
  return {};
}

std::uint64_t Request::param_u64(std::string_view name) const {
  return parse_u64(param(name)).value_or(0);
}

Response& Response::set(std::string_view name, std::string value) {
  std::erase_if(fields, [&](const Field& f) { return iequal(f.name, name); });
  fields.push_back(Field{lower(name), std::move(value)});
  return *this;
}

std::optional<std::string_view> Response::field(std::string_view name) const {
  for (const Field& f : fields)
    if (iequal(f.name, name)) return std::string_view(f.value);
  return std::nullopt;
}

Response text(unsigned status, std::string body, std::string_view type) {
  Response r;
  r.status = status;
  if (!type.empty()) r.fields.push_back(Field{"content-type", std::string(type)});
  r.body = std::move(body);
  return r;
}

std::optional<std::string> percent_decode(std::string_view text) {
  auto hex = [](char c) -> int {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
  };
  std::string out;
  out.reserve(text.size());
  for (std::size_t i = 0; i < text.size(); ++i) {
    if (text[i] != '%') {
      out.push_back(text[i]);
      continue;
    }
    if (i + 2 >= text.size()) return std::nullopt;
    int hi = hex(text[i + 1]), lo = hex(text[i + 2]);
    if (hi < 0 || lo < 0) return std::nullopt;
    out.push_back(static_cast<char>(hi * 16 + lo));
    i += 2;
  }
  return out;
}

std::optional<std::uint64_t> parse_u64(std::string_view text) {
  if (text.starts_with('+')) text.remove_prefix(1);
  if (text.empty()) return std::nullopt;
  std::uint64_t v = 0;
  for (char c : text) {
    if (c < '0' || c > '9') return std::nullopt;
    const auto d = static_cast<std::uint64_t>(c - '0');
    if (v > (std::numeric_limits<std::uint64_t>::max() - d) / 10) return std::nullopt;
    v = v * 10 + d;
  }
  return v;
}

Router& Router::get(std::string_view pattern, Handler handler) {
  return add("GET", pattern, std::move(handler));
}

Router& Router::put(std::string_view pattern, Handler handler) {
  return add("PUT", pattern, std::move(handler));
}

Router& Router::add(std::string method, std::string_view pattern, Handler handler) {
  Route route{std::move(method), {}, std::move(handler)};
  for (std::string_view s : split_path(pattern)) {
    Segment seg;
    if (s.size() >= 2 && s.front() == '{' && s.back() == '}') {
      std::string_view inner = s.substr(1, s.size() - 2);
      seg.kind = Segment::text_param;
      if (inner.ends_with(":u64")) {
        inner.remove_suffix(4);
        seg.kind = Segment::u64_param;
      }
      seg.text = std::string(inner);
    } else {
      seg.text = std::string(s);
    }
    route.segments.push_back(std::move(seg));
  }
  routes_.push_back(std::move(route));
  return *this;
}

Router::Match Router::match(std::string_view method, std::string_view target) const {
  Match out;
  out.status = 404;
  if (auto q = target.find('?'); q != std::string_view::npos) target = target.substr(0, q);
  if (!target.starts_with('/')) return out;
  const std::vector<std::string_view> raw = split_path(target);
  std::vector<std::string> parts;
  bool bad_escape = false;
  for (std::string_view s : raw) {
    auto d = percent_decode(s);
    if (!d) bad_escape = true;
    parts.push_back(d ? std::move(*d) : std::string());
  }
  bool other_method = false;
  for (const Route& route : routes_) {
    if (route.segments.size() != parts.size()) continue;
    bool fits = true;
    for (std::size_t i = 0; i < parts.size() && fits; ++i) {
      const Segment& seg = route.segments[i];
      // A literal compares with the segment as sent, so "%61ll.zip" is no
      // "all.zip"; a bad escape in a literal position is simply no match.
      if (seg.kind == Segment::literal) fits = raw[i] == seg.text;
    }
    if (!fits) continue;
    if (route.method != method) {
      other_method = true;
      continue;
    }
    if (bad_escape) {
      out.status = 400;
      return out;
    }
    std::vector<std::pair<std::string, std::string>> params;
    for (std::size_t i = 0; i < parts.size(); ++i) {
      const Segment& seg = route.segments[i];
      if (seg.kind == Segment::literal) continue;
      if (seg.kind == Segment::u64_param && !parse_u64(parts[i])) {
        out.status = 400;
        return out;
      }
      params.emplace_back(seg.text, parts[i]);
    }
    out.handler = &route.handler;
    out.status = 0;
    out.params = std::move(params);
    return out;
  }
  if (other_method) out.status = 405;
  return out;
}

asio::awaitable<Result<>> serve(tcp::acceptor acceptor, std::shared_ptr<const Router> router) {
  while (true) {
    auto [ec, socket] = co_await acceptor.async_accept(kTuple);
    if (ec == asio::error::operation_aborted) co_return Result<>();
    if (ec == asio::error::bad_descriptor) co_return fail("accept: " + ec.message());
    if (ec) {
      logger().warn("http: accept: {}", ec.message());
      // Out of descriptors, say: give the connections time to end.
      co_await rt::sleep(std::chrono::milliseconds(50));
      continue;
    }
    socket.set_option(tcp::no_delay(true), ec);
    rt::spawn(connection(std::move(socket), router));
  }
}

}  // namespace korvexa::net::http
