#pragma once
// The share page: the device name, the shared files with a link each, the
// archive link and, when uploads are on, the upload button with its script,
// in the language of the settings, under a policy that admits exactly the
// style and script the page embeds.

#include <cstdint>
#include <string>
#include <string_view>

#include <boost/asio/awaitable.hpp>

#include "net/http_server.hpp"
#include "share/share.hpp"

namespace korvexa::share {

inline constexpr std::size_t kPageRows = 500;  // more files are reachable through the archive

struct Page {
  std::string html;
  std::string policy;  // the content-security-policy value
};

// GET "/{t}/".
[[nodiscard]] boost::asio::awaitable<net::http::Response> page(SharePtr share,
                                                               net::http::Request& request);

[[nodiscard]] Page page_html(const Share& share);

// &, <, > and the double quote as entities; nothing else changes.
[[nodiscard]] std::string escape_html(std::string_view text);

// "0 B", "1023 B", "1.5 KB", "100 KB", "1.0 GB", up to TB.
[[nodiscard]] std::string size_text(std::uint64_t bytes);

}  // namespace korvexa::share
