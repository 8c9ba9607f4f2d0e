#pragma once
// A small HTTP/1.1 server: GET and PUT routes with path parameters, request
// bodies read piece by piece, responses with a text or a stream of chunks,
// one task per connection. Beast stays inside http_server.cpp.
//
//   http::Router r;
//   r.get("/{t}/f/{i:u64}", [](http::Request& q) -> rt::awaitable<http::Response> {...});
//   co_await http::serve(std::move(acceptor), std::make_shared<http::Router>(std::move(r)));
//
// What the router does on its own: a path outside the table gets 404 with an
// empty body; a known path with another method 405; a parameter that does not
// convert, or a bad percent escape in any segment, 400; HEAD on a GET route is
// the GET without its body. Headers are limited to 16 KiB; a body has no
// limit of the server's own (a handler bounds it by its content length).

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/tcp.hpp>

#include "base/result.hpp"

namespace korvexa::net::http {

struct Field {
  std::string name;  // lower case
  std::string value;
};

// The body of a request, read as it arrives.
class RequestBody {
 public:
  virtual ~RequestBody() = default;
  // The next piece of at most `max` bytes (never empty); none at the end of
  // the body; an error when the connection fails or times out.
  [[nodiscard]] virtual boost::asio::awaitable<Result<std::optional<std::string>>> next(
      std::size_t max) = 0;
};

struct Request {
  std::string method;  // as sent: "GET", "HEAD", "PUT", ...
  std::string target;  // as sent, query included
  std::vector<Field> fields;
  // Path parameters by name, percent-decoded (a u64 parameter as its
  // decimal text, checked).
  std::vector<std::pair<std::string, std::string>> params;
  RequestBody* body = nullptr;  // valid during the handler

  // The first field of that name (compared without regard to ASCII case).
  [[nodiscard]] std::optional<std::string_view> field(std::string_view name) const;
  // The parameter of that name; empty when there is none.
  [[nodiscard]] std::string_view param(std::string_view name) const;
  // A u64 parameter (the router has checked it).
  [[nodiscard]] std::uint64_t param_u64(std::string_view name) const;
};

// A piece of an open file, which the server sends straight from the file to
// the connection without copying it through the program.
struct FilePiece {
  int fd = -1;
  std::uint64_t offset = 0;
  std::size_t size = 0;  // 0: the body has ended
};

// A response body produced chunk by chunk. Dropped when the response ends,
// whether it was sent whole, the client went away, or it was a HEAD.
class Stream {
 public:
  virtual ~Stream() = default;
  // A stream of file pieces answers true; the server then asks piece() and
  // reports sent() instead of calling next().
  [[nodiscard]] virtual bool file_pieces() const { return false; }
  // The next piece; an error aborts the response.
  [[nodiscard]] virtual Result<FilePiece> piece() { return FilePiece{}; }
  // The piece was handed to the connection whole.
  virtual void sent(const FilePiece&) {}
  // The next chunk; none at the end; an error aborts the response (the
  // connection is closed before the announced length).
  [[nodiscard]] virtual boost::asio::awaitable<Result<std::optional<std::string>>> next() = 0;
  // True while the next chunk may take long (work before the first byte):
  // the server then watches for the client leaving meanwhile and drops the
  // stream at once when it does. Asked before every chunk.
  [[nodiscard]] virtual bool may_stall() const { return false; }
};

struct Response {
  unsigned status = 200;
  // In order. For a text body the server sets content-length itself; a
  // stream's handler sets it (without one the connection closes at its end).
  std::vector<Field> fields;
  std::variant<std::string, std::unique_ptr<Stream>> body;

  // Sets the field, replacing every value it had.
  Response& set(std::string_view name, std::string value);
  [[nodiscard]] std::optional<std::string_view> field(std::string_view name) const;
};

// A response with a plain text body (no content type when `type` is empty).
[[nodiscard]] Response text(unsigned status, std::string body,
                            std::string_view type = "text/plain; charset=utf-8");

using Handler = std::function<boost::asio::awaitable<Response>(Request&)>;

class Router {
 public:
  // Patterns are '/'-separated; a segment "{name}" takes any text,
  // "{name:u64}" an optional "+" and 1 to 20 digits that fit 64 bits.
  Router& get(std::string_view pattern, Handler handler);
  Router& put(std::string_view pattern, Handler handler);

  struct Match {
    const Handler* handler = nullptr;  // null: see status
    unsigned status = 0;               // 404, 405 or 400 when no handler runs
    std::vector<std::pair<std::string, std::string>> params;
  };
  // What a request of this method and target reaches.
  [[nodiscard]] Match match(std::string_view method, std::string_view target) const;

 private:
  struct Segment {
    std::string text;  // a literal, or the parameter's name
    enum Kind : std::uint8_t { literal, text_param, u64_param } kind = literal;
  };
  struct Route {
    std::string method;
    std::vector<Segment> segments;
    Handler handler;
  };
  Router& add(std::string method, std::string_view pattern, Handler handler);
  std::vector<Route> routes_;
};

// Decodes %XX escapes; none for a truncated or non-hexadecimal escape.
[[nodiscard]] std::optional<std::string> percent_decode(std::string_view text);
// An optional "+" and digits, no overflow.
[[nodiscard]] std::optional<std::uint64_t> parse_u64(std::string_view text);

// Accepts connections until the operation is cancelled, each served by a
// task of its own; connections outlive the accept loop. An accept failure
// other than cancellation is logged and accepting goes on. Returns an error
// only when the listener itself is unusable.
[[nodiscard]] boost::asio::awaitable<Result<>> serve(boost::asio::ip::tcp::acceptor acceptor,
                                                     std::shared_ptr<const Router> router);

}  // namespace korvexa::net::http
