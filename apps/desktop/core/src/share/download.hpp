#pragma once
// One shared file to a browser: whole or one byte range, with an entity tag
// for "if-range" and a name for saving in ASCII and in UTF-8.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

#include <boost/asio/awaitable.hpp>

#include "net/http_server.hpp"
#include "share/share.hpp"

namespace korvexa::share {

struct Whole {
  bool operator==(const Whole&) const = default;
};
struct Partial {
  std::uint64_t start = 0;
  std::uint64_t end = 0;  // inclusive
  bool operator==(const Partial&) const = default;
};
struct Invalid {
  bool operator==(const Invalid&) const = default;
};
using Range = std::variant<Whole, Partial, Invalid>;

// GET "/{t}/f/{i}".
[[nodiscard]] boost::asio::awaitable<net::http::Response> file(SharePtr share,
                                                               net::http::Request& request);

// The "range" header's single byte range over a file of `size` bytes.
[[nodiscard]] Range range(std::optional<std::string_view> header, std::uint64_t size);

// "attachment; filename=\"<ascii>\"; filename*=UTF-8''<encoded>".
[[nodiscard]] std::string disposition(std::string_view name);
// One "_" per character outside printable ASCII and per ", %, ; and \.
[[nodiscard]] std::string ascii_name(std::string_view name);
// Every byte but A-Z a-z 0-9 - . _ ~ as %XX.
[[nodiscard]] std::string encode_name(std::string_view name);
// "\"<size hex>-<mtime ms hex>\"".
[[nodiscard]] std::string entity_tag(std::uint64_t size, std::int64_t mtime_ms);

}  // namespace korvexa::share
