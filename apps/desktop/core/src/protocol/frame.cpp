/*
 * Packs file chunks into binary frames, unpacks received ones, and counts the chunks a manifest
 * needs. Both encoders write the same 17-byte header and then add either payload or digest;
 * decode_frame reads the kind byte to choose between the two layouts.
 */
#include "protocol/frame.hpp"

#include <cstring>
#include <limits>

namespace korvexa::protocol {

namespace {

constexpr std::uint8_t kDataKind = 1;
constexpr std::uint8_t kChunkEndKind = 2;

// Most significant byte first, whatever the machine's own order: 0x01020304 is stored as 01 02 03
// 04.
void put_u32(std::uint8_t* out, std::uint32_t v) noexcept {
  out[0] = static_cast<std::uint8_t>(v >> 24);
  out[1] = static_cast<std::uint8_t>(v >> 16);
  out[2] = static_cast<std::uint8_t>(v >> 8);
  out[3] = static_cast<std::uint8_t>(v);
}

std::uint32_t get_u32(const std::uint8_t* in) noexcept {
  // Each byte is widened to 32 bits unsigned before the shift; as a plain int, a first byte of 128
  // or more would be shifted into the sign bit.
  return (std::uint32_t{in[0]} << 24) | (std::uint32_t{in[1]} << 16) | (std::uint32_t{in[2]} << 8) |
         std::uint32_t{in[3]};
}

void put_header(std::uint8_t* out, std::uint8_t kind, std::uint32_t a, std::uint32_t b,
                std::uint32_t c, std::uint32_t d) noexcept {
  out[0] = kind;
  put_u32(out + 1, a);
  put_u32(out + 5, b);
  put_u32(out + 9, c);
  put_u32(out + 13, d);
}

}  // namespace

SharedBytes encode_data(std::uint32_t stream, std::uint32_t file, std::uint32_t chunk,
                        std::uint32_t offset, std::span<const std::uint8_t> payload) {
  SharedBytes::Fresh out = SharedBytes::allocate(kFrameHeaderSize + payload.size());
  put_header(out.bytes.data(), kDataKind, stream, file, chunk, offset);
  // An empty span may hold a null pointer, which memcpy must not be given even for zero bytes.
  if (!payload.empty()) {
    std::memcpy(out.bytes.data() + kFrameHeaderSize, payload.data(), payload.size());
  }
  // The explicit move is needed because a member of a local object would otherwise be copied on
  // return.
  return std::move(out.shared);
}

SharedBytes encode_chunk_end(std::uint32_t stream, std::uint32_t file, std::uint32_t chunk,
                             std::uint32_t chunk_length, std::span<const std::uint8_t, 32> digest) {
  SharedBytes::Fresh out = SharedBytes::allocate(kChunkEndSize);
  put_header(out.bytes.data(), kChunkEndKind, stream, file, chunk, chunk_length);
  std::memcpy(out.bytes.data() + kFrameHeaderSize, digest.data(), digest.size());
  return std::move(out.shared);
}

Result<Frame> decode_frame(SharedBytes message) {
  const std::size_t n = message.size();
  // Guards every header read below, the last of which touches byte 16.
  if (n < kFrameHeaderSize) return fail("short frame");
  const std::uint8_t* p = message.data();
  // Any length from 17 bytes up is a data frame; at exactly 17 the payload is empty.
  if (p[0] == kDataKind) {
    Frame::Data data{get_u32(p + 1), get_u32(p + 5), get_u32(p + 9), get_u32(p + 13),
                     message.slice(kFrameHeaderSize, n - kFrameHeaderSize)};
    return Frame{std::move(data)};
  }
  if (p[0] == kChunkEndKind && n == kChunkEndSize) {
    Frame::ChunkEnd end{get_u32(p + 1), get_u32(p + 5), get_u32(p + 9), get_u32(p + 13), {}};
    std::memcpy(end.digest.data(), p + kFrameHeaderSize, end.digest.size());
    return Frame{end};
  }
  return fail("unknown frame");
}

std::uint64_t total_chunk_count(std::span<const ManifestItem> items, std::uint32_t chunk_size) {
  constexpr std::uint64_t kMax = std::numeric_limits<std::uint32_t>::max();
  if (chunk_size == 0) return 0;  // callers check the chunk size first; never divide by 0
  std::uint64_t total = 0;
  for (const ManifestItem& item : items) {
    // Rounds up without adding to the size first, which could overflow near the 64-bit limit: 10
    // bytes in chunks of 4 give 2 + 1 = 3.
    const std::uint64_t chunks = item.s / chunk_size + (item.s % chunk_size != 0 ? 1 : 0);
    // With each item capped at 32 bits, the 64-bit sum could only overflow with more than 2^32
    // items.
    total += chunks > kMax ? kMax : chunks;
  }
  return total;
}

}  // namespace korvexa::protocol
