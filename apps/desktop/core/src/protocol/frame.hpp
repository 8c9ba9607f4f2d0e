#pragma once
// Binary messages of the data channel: data frames carrying a piece of a
// chunk, and chunk-end frames closing a chunk with its SHA-256. Layout: one
// kind byte (1 data, 2 chunk end), then stream, file index, chunk index and
// offset (chunk end: the chunk's length) as big-endian u32, then the payload
// (data) or the 32-byte digest (chunk end, 49 bytes in all).

#include <array>
#include <cstdint>
#include <span>
#include <variant>

#include "base/result.hpp"
#include "protocol/control.hpp"
#include "protocol/shared_bytes.hpp"

namespace korvexa::protocol {

inline constexpr std::size_t kFrameHeaderSize = 17;
inline constexpr std::size_t kChunkEndSize = 49;

struct Frame {
  struct Data {
    std::uint32_t stream = 0;
    std::uint32_t file = 0;
    std::uint32_t chunk = 0;
    std::uint32_t offset = 0;  // of the payload within its chunk
    SharedBytes payload;       // a view into the received message
  };
  struct ChunkEnd {
    std::uint32_t stream = 0;
    std::uint32_t file = 0;
    std::uint32_t chunk = 0;
    std::uint32_t length = 0;  // of the whole chunk
    std::array<std::uint8_t, 32> digest{};
  };

  std::variant<Data, ChunkEnd> value;

  [[nodiscard]] std::uint32_t stream() const noexcept {
    return std::visit([](const auto& f) { return f.stream; }, value);
  }
  [[nodiscard]] const Data* data() const noexcept { return std::get_if<Data>(&value); }
  [[nodiscard]] const ChunkEnd* chunk_end() const noexcept { return std::get_if<ChunkEnd>(&value); }
};

// One allocation of 17 + payload bytes, the payload copied in once.
[[nodiscard]] SharedBytes encode_data(std::uint32_t stream, std::uint32_t file, std::uint32_t chunk,
                                      std::uint32_t offset, std::span<const std::uint8_t> payload);

[[nodiscard]] SharedBytes encode_chunk_end(std::uint32_t stream, std::uint32_t file,
                                           std::uint32_t chunk, std::uint32_t chunk_length,
                                           std::span<const std::uint8_t, 32> digest);

// Errors: "short frame" (under 17 bytes), "unknown frame" (another kind byte,
// or a chunk end that is not 49 bytes). A data frame's payload shares the
// message's storage.
[[nodiscard]] Result<Frame> decode_frame(SharedBytes message);

// The chunks a manifest needs at this chunk size (at least 1): per item
// ceil(size / chunk_size), saturated at 4294967295, summed; folders and empty
// files count 0.
[[nodiscard]] std::uint64_t total_chunk_count(std::span<const ManifestItem> items,
                                              std::uint32_t chunk_size);

}  // namespace korvexa::protocol
