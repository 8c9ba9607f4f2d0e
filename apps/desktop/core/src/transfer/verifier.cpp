/*
 * Re-hashes chunks of a partial file against their recorded digests and trims a file that is too
 * long. The overloads that take a path open the file, hand the descriptor to the overload that
 * does the work and close it on return; a caller's own descriptor stays open. No state is kept
 * between calls.
 */
#include "transfer/verifier.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <limits>
#include <system_error>

#include "base/crypto.hpp"
#include "transfer/chunker.hpp"

namespace korvexa::verifier {

namespace {

constexpr std::uint64_t kReadPiece = 1048576;

Error os_error(int err) {
  return Error{std::error_code(err, std::generic_category()).message(), err};
}

// Owns one descriptor and closes it at scope end. Copying is deleted because two owners would
// close the same number twice. A negative value from a failed open may be held and is not closed.
class Fd {
 public:
  explicit Fd(int fd) : fd_(fd) {}
  ~Fd() {
    if (fd_ >= 0) ::close(fd_);
  }
  Fd(const Fd&) = delete;
  Fd& operator=(const Fd&) = delete;
  [[nodiscard]] int get() const { return fd_; }

 private:
  int fd_;
};

// All of `out` from `offset`, or false at end of file or on a read error.
bool read_fully(int fd, std::span<std::uint8_t> out, std::uint64_t offset) {
  std::size_t got = 0;
  while (got < out.size()) {
    const ::ssize_t n =
        ::pread(fd, out.data() + got, out.size() - got, static_cast<::off_t>(offset + got));
    // A signal may interrupt the read before any byte arrives; that is retried, not taken for
    // damage.
    if (n < 0 && errno == EINTR) continue;
    // Zero means the file ends before the span is full, so a chunk cut short on disk counts as
    // unreadable.
    if (n <= 0) return false;
    got += static_cast<std::size_t>(n);
  }
  return true;
}

}  // namespace

std::uint32_t chunk_length(std::uint64_t size, std::uint32_t chunk_size,
                           std::uint32_t index) noexcept {
  // Widened before multiplying: chunk 5000 of 1048576 bytes starts at 5242880000, past 32 bits.
  // With size 2500000, chunk 2 starts at 2097152 and has 402848 bytes, while chunk 3 gives 0.
  const std::uint64_t start = static_cast<std::uint64_t>(index) * chunk_size;
  if (start >= size) return 0;
  return static_cast<std::uint32_t>(std::min<std::uint64_t>(size - start, chunk_size));
}

std::vector<std::uint32_t> damaged_chunks(const std::filesystem::path& partial, std::uint64_t size,
                                          std::uint32_t chunk_size,
                                          std::span<const VerifiedChunk> records) {
  // A symbolic link as the last path component makes the open fail, and the resulting -1 reports
  // every record as damaged.
  const Fd fd(::open(partial.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC));
  return damaged_chunks(fd.get(), size, chunk_size, records);
}

std::vector<std::uint32_t> damaged_chunks(int fd, std::uint64_t size, std::uint32_t chunk_size,
                                          std::span<const VerifiedChunk> records) {
  std::vector<std::uint32_t> damaged;
  if (fd < 0) {
    for (const VerifiedChunk& r : records)
      damaged.push_back(r.chunk);
    return damaged;
  }
  const std::uint32_t count = chunker::chunk_count(size, chunk_size);
  // Chunks are hashed in pieces, so that a check costs this much memory at
  // most whatever the chunk size, beside the engine's chunk budget.
  std::vector<std::uint8_t> buffer(std::min<std::uint64_t>({size, chunk_size, kReadPiece}));
  crypto::Sha256 hash;
  for (const VerifiedChunk& r : records) {
    // Must come before hashing: such a chunk has length 0, so the loop would read nothing and
    // compare the digest of no bytes.
    if (r.chunk >= count) {
      damaged.push_back(r.chunk);
      continue;
    }
    const std::uint64_t start = static_cast<std::uint64_t>(r.chunk) * chunk_size;
    const std::uint32_t length = chunk_length(size, chunk_size, r.chunk);
    bool intact = true;
    for (std::uint64_t done = 0; intact && done < length;) {
      const std::span<std::uint8_t> piece(buffer.data(),
                                          std::min<std::uint64_t>(buffer.size(), length - done));
      intact = read_fully(fd, piece, start + done);
      if (intact) hash.update(piece);
      done += piece.size();
    }
    // Runs after a failed read too, or the pieces already hashed would leak into the next record's
    // digest.
    const crypto::Sha256Digest digest = hash.finish();  // also starts the next chunk afresh
    if (!intact || digest != r.hash) damaged.push_back(r.chunk);
  }
  return damaged;
}

Result<> fit_partial(const std::filesystem::path& partial, std::uint64_t size) {
  const Fd fd(::open(partial.c_str(), O_WRONLY | O_CREAT | O_NOFOLLOW | O_CLOEXEC, 0666));
  if (fd.get() < 0) return fail(os_error(errno));
  return fit_partial(fd.get(), size);
}

Result<> fit_partial(int fd, std::uint64_t size) {
  // Checked first, since the cast for ftruncate below is only valid for sizes that off_t can hold.
  if (size > static_cast<std::uint64_t>(std::numeric_limits<::off_t>::max()))
    return fail(os_error(EFBIG));
  struct stat st {};
  if (::fstat(fd, &st) != 0) return fail(os_error(errno));
  if (!S_ISREG(st.st_mode)) return fail("not a regular file");
  // Only ever shortens: with size 8, a file of 10 bytes is cut to 8 and one of 5 stays at 5.
  if (static_cast<std::uint64_t>(st.st_size) > size &&
      ::ftruncate(fd, static_cast<::off_t>(size)) != 0)
    return fail(os_error(errno));
  return {};
}

}  // namespace korvexa::verifier
