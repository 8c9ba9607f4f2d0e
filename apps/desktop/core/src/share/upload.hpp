#pragma once
// Files a browser sends through the share page: checked, streamed into a
// partial file, moved into the receive folder under a free name and recorded
// as a completed received transfer.

#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string_view>

#include <boost/asio/awaitable.hpp>

#include "net/http_server.hpp"
#include "share/share.hpp"

namespace korvexa::share {

inline constexpr std::uint64_t kUploadSpare = 67108864;   // free space asked beyond the length
inline constexpr std::int64_t kFutureSlackMs = 86400000;  // "x-modified" may lie a day ahead

// PUT "/{t}/up/{name}". Replies: 201 "ok", 404 "404", 400 "name",
// 411 "length", 507 "no-space", 500 "disk".
[[nodiscard]] boost::asio::awaitable<net::http::Response> upload(SharePtr share,
                                                                 net::http::Request& request);

// The content-length as a plain decimal (an optional "+"); none otherwise.
[[nodiscard]] std::optional<std::uint64_t> content_length(std::optional<std::string_view> value);
// The "x-modified" time when usable (0 to now + a day), else now.
[[nodiscard]] std::int64_t modified_time(std::optional<std::string_view> value, std::int64_t now);

// Replaces the free-space figure of the receive folder (tests); empty brings
// back the file system's.
using FreeSpaceProbe = std::function<std::optional<std::uint64_t>(const std::filesystem::path&)>;
void set_free_space_probe(FreeSpaceProbe probe);

}  // namespace korvexa::share
