#pragma once
// Every shared folder and file as one stored ZIP64 archive whose exact
// length is known before the first byte: a writer on the blocking pool reads
// each file twice (its CRC-32 first, then its data) and hands the archive to
// the response through a bounded channel.

#include <cstdint>
#include <filesystem>
#include <optional>
#include <span>
#include <string>
#include <utility>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "net/http_server.hpp"
#include "rt/channel.hpp"
#include "share/share.hpp"

namespace korvexa::share {

inline constexpr std::size_t kZipQueue = 8;  // chunks between writer and response

struct ZipEntry {
  std::string name;  // a folder's ends in "/"
  std::optional<std::filesystem::path> source;
  std::uint64_t size = 0;
  std::int64_t mtime = 0;  // ms
};

// A chunk of the archive, or the error that ends it.
using ZipItem = Result<std::string>;
using ZipSender = rt::Sender<ZipItem>;

// GET "/{t}/all.zip".
[[nodiscard]] boost::asio::awaitable<net::http::Response> all_zip(SharePtr share,
                                                                  net::http::Request& request);

// The folders, then the files, of the share.
[[nodiscard]] std::vector<ZipEntry> zip_entries(const Share& share);
// The exact length of the archive of these entries.
[[nodiscard]] std::uint64_t archive_length(std::span<const ZipEntry> entries);

// The writer: blocking, runs until the archive is complete or an error
// stops it (the error then is the channel's last item). Counts a download
// when every chunk was handed over.
void zip_task(std::vector<ZipEntry> entries, ZipSender tx, Busy busy);

// Hands a chunk to the channel, waiting for room; an empty chunk only asks
// whether the response still wants the archive. False when it is gone.
[[nodiscard]] bool push_chunk(const ZipSender& tx, Share& share, std::string chunk);

// The local (central false) or central directory header of an entry.
[[nodiscard]] std::string header(const ZipEntry& entry, std::uint32_t crc, bool central,
                                 std::uint64_t offset);
// The 98 bytes that close the archive.
[[nodiscard]] std::string ending(std::uint64_t entries, std::uint64_t cd_size,
                                 std::uint64_t cd_offset);
// DOS time and date, in UTC, clamped to 1980 to 2107.
[[nodiscard]] std::pair<std::uint16_t, std::uint16_t> dos_time(std::int64_t mtime_ms);

}  // namespace korvexa::share
