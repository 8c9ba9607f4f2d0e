#pragma once
// Checks of received data against the chunk digests recorded for it. A file
// of size S is cut into chunks of the transfer's chunk size: chunk c covers
// the bytes from c × chunk size, the last one may be shorter, and a file of
// size 0 has none.

#include <cstdint>
#include <filesystem>
#include <span>
#include <vector>

#include "base/result.hpp"
#include "db/db.hpp"

namespace korvexa::verifier {

// The number of bytes of chunk `index` (0 past the end of the file); the
// chunk count is chunker::chunk_count.
[[nodiscard]] std::uint32_t chunk_length(std::uint64_t size, std::uint32_t chunk_size,
                                         std::uint32_t index) noexcept;

// The listed chunks of a partial file that are no longer intact, in list
// order: past the file's chunk count, cut short on disk, or with bytes whose
// SHA-256 differs from the record. A file that cannot be opened has all of
// them damaged. Reads each listed chunk once through one buffer. Blocking.
[[nodiscard]] std::vector<std::uint32_t> damaged_chunks(const std::filesystem::path& partial,
                                                        std::uint64_t size,
                                                        std::uint32_t chunk_size,
                                                        std::span<const VerifiedChunk> records);

// The same on an open partial file, read with positional reads only (so
// several threads may share `fd`).
[[nodiscard]] std::vector<std::uint32_t> damaged_chunks(int fd, std::uint64_t size,
                                                        std::uint32_t chunk_size,
                                                        std::span<const VerifiedChunk> records);

// Brings a partial file to at most its file's size before the final check:
// bytes past `size` (left by an earlier attempt or written by someone else)
// are cut off, since the chunk checks never look at them and they would be
// placed with the file. Creates the file empty when absent, which is what a
// file of size 0 needs. Errors: the operating system's message. Blocking.
[[nodiscard]] Result<> fit_partial(const std::filesystem::path& partial, std::uint64_t size);
// The same on a partial file open for writing.
[[nodiscard]] Result<> fit_partial(int fd, std::uint64_t size);

}  // namespace korvexa::verifier
