#pragma once
// Outgoing files: the scan of what the user stages into manifest items, and
// the reader that turns a transfer's files into chunks with their SHA-256
// digests during a send.
//
// Chunk i of a file covers the bytes from i × chunk size up to the next chunk
// or the end of the file; a file has ceil(size / chunk size) chunks (0 for an
// empty file), saturated at 4294967295. A file's root digest is the SHA-256
// of its chunk digests concatenated in chunk order, in base64url.
//
// Transfer error codes: "source-missing" (cannot open or read the metadata
// of a source), "source-changed" (type, size or modification time differ
// from the scan, or the file ended early), "protocol" (a chunk index out of
// range), "too-many-files", and the path codes of validation.

#include <array>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <span>
#include <string>
#include <unordered_map>
#include <unordered_set>
#include <variant>
#include <vector>

#include "base/result.hpp"
#include "platform/file_tree.hpp"
#include "protocol/control.hpp"
#include "protocol/shared_bytes.hpp"
#include "rt/channel.hpp"
#include "transfer/chunk_budget.hpp"

namespace korvexa::chunker {

// Files and empty folders one scan may gather, over all its sources.
inline constexpr std::size_t kMaxScanItems = 200000;

struct Scan {
  std::vector<protocol::ManifestItem> items;  // in walk order
  std::vector<std::filesystem::path> paths;   // the local path of each item
  std::uint64_t total = 0;                    // bytes in the regular files
  std::uint32_t files = 0;                    // regular files among the items

  bool operator==(const Scan&) const = default;
};

// Scans the sources in the order given into one manifest. Each source gets a
// top-level name of its own (its file name, numbered when another source
// already took it, compared case-insensitively); a folder contributes its
// files and empty sub-folders (itself only when empty). Blocking: run it on
// the blocking pool. `max_items` is for tests.
[[nodiscard]] Result<Scan> scan(std::span<const std::filesystem::path> sources,
                                std::size_t max_items = kMaxScanItems);

// One file of a transfer as the scan recorded it.
struct SourceFile {
  std::filesystem::path path;
  std::uint64_t size = 0;
  std::int64_t mtime = 0;   // ms, as mtime_ms gives it
  std::uint32_t index = 0;  // position in the manifest
};

// An item of the reader's channel.
struct Read_ {
  struct Chunk {
    std::uint32_t file = 0;
    std::uint32_t chunk = 0;
    protocol::SharedBytes bytes;
    std::array<std::uint8_t, 32> digest{};
    // The bytes' share of the engine's budget, given back with the bytes.
    transfer::BytePool::Permit permit;
  };
  // The receiver holds this chunk already; it was read and hashed only.
  struct Skipped {};
  struct FileDone {
    std::uint32_t file = 0;
    std::string root;
  };
  // The reader stops after this.
  struct Failed {
    std::string code;
  };

  std::variant<Chunk, Skipped, FileDone, Failed> item;
};

// File index to the chunk indexes the receiver already holds.
using HaveMap = std::unordered_map<std::uint32_t, std::unordered_set<std::uint32_t>>;

// Starts the reader of `files` (in the order given) on the current runtime's
// blocking pool and returns at once. The channel holds at most 3 items; it
// closes after the last FileDone or after a Failed. Dropping the receiver
// stops the reader. `chunk_size` is never 0. With a budget, each chunk's
// bytes are taken from it before they are read (the reader waits for room)
// and the permit travels with the chunk.
[[nodiscard]] rt::Receiver<Read_> spawn(std::vector<SourceFile> files, std::uint32_t chunk_size,
                                        HaveMap have,
                                        std::shared_ptr<transfer::BytePool> budget = nullptr);

struct ChunkData {
  protocol::SharedBytes bytes;
  std::array<std::uint8_t, 32> digest{};
  transfer::BytePool::Permit permit;
};

// Reads chunk `index` of one file again, after checking the file is still as
// scanned. Blocking.
[[nodiscard]] Result<ChunkData> read_one(const SourceFile& file, std::uint32_t chunk_size,
                                         std::uint32_t index);

// ceil(size / chunk_size), saturated at the largest u32.
[[nodiscard]] std::uint32_t chunk_count(std::uint64_t size, std::uint32_t chunk_size) noexcept;

// The modification time in ms since the epoch; 0 for a time before the epoch
// or one that cannot be represented.
[[nodiscard]] std::int64_t mtime_ms(const platform::FileMeta& meta) noexcept;

}  // namespace korvexa::chunker
