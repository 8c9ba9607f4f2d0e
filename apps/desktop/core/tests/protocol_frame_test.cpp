// Binary data-channel frames: exact bytes, the decode table, the shared
// payload and the single allocation of an encoded frame.

#include "protocol/frame.hpp"

#include <atomic>
#include <cstdlib>
#include <new>
#include <vector>

#include <gtest/gtest.h>

using namespace korvexa;
using namespace korvexa::protocol;
using Bytes = std::vector<std::uint8_t>;

// Counts allocations made while `counting` is set, to pin down the cost of
// encoding on the data path. The replacements pair malloc with free, which
// GCC cannot see through and warns about.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"
namespace {
// Off at start, so allocations made during start-up are not counted. Both are atomic because the
// replaced operator new may run on any thread.
std::atomic<bool> counting{false};
std::atomic<int> allocations{0};
}  // namespace

// Replaces the allocator for the whole test program, not only for this file. The library's default
// array new forwards here, so those requests are counted too.
void* operator new(std::size_t n) {
  if (counting.load(std::memory_order_relaxed)) allocations.fetch_add(1);
  // malloc(0) may return null, which would look like running out of memory, while operator new
  // must return a real pointer even for size 0.
  if (void* p = std::malloc(n == 0 ? 1 : n)) return p;
  throw std::bad_alloc();
}
void operator delete(void* p) noexcept {
  std::free(p);
}
// The compiler may call the sized form instead of the plain one, so both have to release with free
// what came from malloc.
void operator delete(void* p, std::size_t) noexcept {
  std::free(p);
}

namespace {

Bytes bytes_of(const SharedBytes& b) {
  return Bytes(b.data(), b.data() + b.size());
}

SharedBytes message(Bytes b) {
  return SharedBytes::adopt(std::move(b));
}

// Makes a frame of the given length with only the kind set. The check allows a length of 0, where
// writing b[0] would be undefined.
Bytes header(std::uint8_t kind, std::size_t total, std::uint8_t fill = 0) {
  Bytes b(total, fill);
  if (!b.empty()) b[0] = kind;
  return b;
}

}  // namespace

TEST(Frame, DataFrameBytes) {
  const Bytes payload = {0xde, 0xad, 0xbe, 0xef};
  const SharedBytes frame = encode_data(1, 2, 3, 32768, payload);
  // The header is 17 bytes: the kind, then stream, file, chunk and offset as big-endian 32-bit
  // numbers. The offset 32768 is 0x00008000, hence 0, 0, 0x80, 0x00. The payload follows with no
  // length field of its own.
  EXPECT_EQ(bytes_of(frame), (Bytes{0x01, 0, 0, 0, 1,    0,    0,    0,    2,    0,   0,
                                    0,    3, 0, 0, 0x80, 0x00, 0xde, 0xad, 0xbe, 0xef}));
}

TEST(Frame, ChunkEndBytes) {
  std::array<std::uint8_t, 32> digest{};
  // Each byte gets its own value, so a shifted or reversed digest would show.
  for (std::size_t i = 0; i < digest.size(); ++i)
    digest[i] = static_cast<std::uint8_t>(i);
  const SharedBytes frame = encode_chunk_end(0xa1b2c3d4, 0, 0xffffffff, 65536, digest);
  // The same 17-byte header with the length in the last field, 65536 as 0, 1, 0, 0, and then 32
  // digest bytes, 49 in all.
  Bytes expected = {0x02, 0xa1, 0xb2, 0xc3, 0xd4, 0, 0, 0, 0, 0xff, 0xff, 0xff, 0xff, 0, 1, 0, 0};
  expected.insert(expected.end(), digest.begin(), digest.end());
  EXPECT_EQ(bytes_of(frame), expected);
}

TEST(Frame, EncodingDataMakesOneAllocation) {
  const Bytes payload(32768, 0x5a);
  // The payload already exists at this point, so its own allocation is not counted.
  allocations = 0;
  counting = true;
  SharedBytes frame = encode_data(7, 0, 0, 0, payload);
  // Switched off before the checks, since gtest may allocate as well. The single allocation has to
  // cover the frame's bytes and whatever SharedBytes needs to share them.
  counting = false;
  EXPECT_EQ(allocations.load(), 1);
  EXPECT_EQ(frame.size(), 17u + payload.size());
}

TEST(Frame, DecodeTable) {
  struct Case {
    const char* what;
    Bytes bytes;
    const char* error;  // nullptr: decodes
  };
  // Length is judged before kind: anything under 17 bytes is a short frame. After that kind 1
  // takes any length, while kind 2 must be exactly 49 bytes, and a wrong length gives the same
  // error as an unknown kind.
  const std::vector<Case> cases = {
      {"empty", {}, "short frame"},
      {"16 bytes of kind 1", header(1, 16), "short frame"},
      {"16 bytes of kind 2", header(2, 16), "short frame"},
      {"17 bytes of kind 1", header(1, 17), nullptr},
      {"49 bytes of kind 2", header(2, 49), nullptr},
      {"48 bytes of kind 2", header(2, 48), "unknown frame"},
      {"50 bytes of kind 2", header(2, 50), "unknown frame"},
      {"49 bytes of kind 3", header(3, 49), "unknown frame"},
      {"17 bytes of kind 0", header(0, 17), "unknown frame"},
  };
  for (const Case& c : cases) {
    const auto frame = decode_frame(message(c.bytes));
    if (c.error == nullptr) {
      EXPECT_TRUE(frame.has_value()) << c.what;
    } else {
      ASSERT_FALSE(frame.has_value()) << c.what;
      EXPECT_EQ(frame.error().code, c.error) << c.what;
    }
  }
}

TEST(Frame, DataFramePayloadIsAViewOfTheMessage) {
  const Bytes payload = {1, 2, 3, 4, 5};
  const SharedBytes wire = encode_data(4, 5, 6, 65536, payload);
  const Frame frame = decode_frame(wire).value();
  const Frame::Data* data = frame.data();
  ASSERT_NE(data, nullptr);
  EXPECT_EQ(frame.stream(), 4u);
  EXPECT_EQ(data->file, 5u);
  EXPECT_EQ(data->chunk, 6u);
  EXPECT_EQ(data->offset, 65536u);
  EXPECT_EQ(bytes_of(data->payload), payload);
  // The payload begins right after the header inside the received buffer, so decoding copies no
  // file data.
  EXPECT_EQ(data->payload.data(), wire.data() + 17);
  EXPECT_TRUE(data->payload.shares_storage_with(wire));

  // A header with nothing behind it is still a valid data frame with an empty payload.
  const Frame empty = decode_frame(message(header(1, 17))).value();
  ASSERT_NE(empty.data(), nullptr);
  EXPECT_TRUE(empty.data()->payload.empty());
}

TEST(Frame, ChunkEndAndUnsignedFields) {
  // With every bit set, a field read as signed would come out as -1 instead of 4294967295.
  Bytes b = header(2, 49, 0xff);
  b[0] = 2;
  const Frame frame = decode_frame(message(b)).value();
  const Frame::ChunkEnd* end = frame.chunk_end();
  ASSERT_NE(end, nullptr);
  EXPECT_EQ(end->stream, 4294967295u);
  EXPECT_EQ(end->file, 4294967295u);
  EXPECT_EQ(end->chunk, 4294967295u);
  EXPECT_EQ(end->length, 4294967295u);
  EXPECT_EQ(end->digest, (std::array<std::uint8_t, 32>{
                             0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff,
                             0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff,
                             0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff}));

  // Fields that all hold 0xff can't show a mix-up between them, so a second frame with distinct
  // values goes through the encoder and back.
  std::array<std::uint8_t, 32> digest{};
  digest[0] = 9;
  const Frame again = decode_frame(encode_chunk_end(1, 2, 3, 4, digest)).value();
  ASSERT_NE(again.chunk_end(), nullptr);
  EXPECT_EQ(again.chunk_end()->length, 4u);
  EXPECT_EQ(again.chunk_end()->digest, digest);
}

TEST(Frame, TotalChunkCount) {
  auto item = [](std::uint64_t size) { return ManifestItem{"f", size, 0, {}, {}}; };
  const std::vector<ManifestItem> small = {item(0), item(1), item(4), item(5)};
  // With chunks of 4 bytes the sizes 0, 1, 4 and 5 need 0, 1, 1 and 2 chunks: a part chunk counts
  // as a whole one, and an empty file has none.
  EXPECT_EQ(total_chunk_count(small, 4), 4u);
  EXPECT_EQ(total_chunk_count({}, 4), 0u);
  const std::vector<ManifestItem> huge = {item(std::uint64_t{1} << 40),
                                          item(std::uint64_t{1} << 40)};
  // 2^40 one-byte chunks are capped at the largest 32-bit number, the width of the chunk field in
  // a frame.
  EXPECT_EQ(total_chunk_count(std::span(huge).first(1), 1), 4294967295u);
  // The cap applies to each file and not to the sum, so two such files give 8589934590, which no
  // longer fits in 32 bits.
  EXPECT_EQ(total_chunk_count(huge, 1), std::uint64_t{2} * 4294967295u)
      << "summed as 64-bit numbers";
  ManifestItem folder = item(0);
  folder.d = 1;
  EXPECT_EQ(total_chunk_count(std::vector{folder}, 65536), 0u);
}
