#include "transfer/chunker.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <deque>
#include <functional>
#include <future>
#include <limits>
#include <map>
#include <mutex>
#include <new>
#include <optional>
#include <string_view>
#include <system_error>
#include <thread>
#include <unordered_set>
#include <utility>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/use_future.hpp>

#include "base/base64url.hpp"
#include "base/crypto.hpp"
#include "base/mime.hpp"
#include "base/unicode.hpp"
#include "rt/runtime.hpp"
#include "validation/validation.hpp"

namespace korvexa::chunker {
namespace {

using platform::FileKind;
using platform::FileMeta;

// ---- Scan -------------------------------------------------------------------

// The components of a path as the scan names sources: a leading "/" is a
// component of its own, "." counts only at the very start, empty ones (from
// "//" or a trailing "/") do not count.
std::vector<std::string_view> components(std::string_view path) {
  std::vector<std::string_view> out;
  const bool rooted = !path.empty() && path[0] == '/';
  if (rooted) out.push_back(path.substr(0, 1));
  std::size_t start = rooted ? 1 : 0;
  while (start <= path.size()) {
    const std::size_t end = std::min(path.find('/', start), path.size());
    const std::string_view part = path.substr(start, end - start);
    const bool leading = start == 0;
    if (!part.empty() && (part != "." || leading)) out.push_back(part);
    start = end + 1;
  }
  return out;
}

bool is_plain_name(std::string_view c) {
  return c != "/" && c != "." && c != "..";
}

// The final name of the source as raw bytes; empty when it has none ("/",
// "..", "a/..").
std::string_view final_name(const std::vector<std::string_view>& parts) {
  if (parts.empty() || !is_plain_name(parts.back())) return {};
  return parts.back();
}

std::string top_level_name(const std::filesystem::path& source) {
  const std::vector<std::string_view> parts = components(source.native());
  if (const std::string_view name = final_name(parts); !name.empty())
    return unicode::from_bytes_lossy(name);
  std::string first;
  if (!parts.empty())
    for (char c : parts.front())
      if (c != '/' && c != ':' && c != '\\') first += c;
  if (first.empty()) return "Files";
  return unicode::from_bytes_lossy(first);
}

// Top-level names are unique within one scan, compared case-insensitively.
class TopNames {
 public:
  std::string claim(const std::string& name) {
    if (used_.insert(unicode::to_lower(name)).second) return name;
    for (std::uint32_t n = 1;; ++n) {
      std::string candidate = validation::numbered_name(name, n);
      if (used_.insert(unicode::to_lower(candidate)).second) return candidate;
    }
  }

 private:
  std::unordered_set<std::string> used_;
};

std::optional<std::string> mime_type(std::string_view file_name) {
  const auto ext = mime::extension(file_name);
  if (!ext || !unicode::is_valid_utf8(*ext)) return std::nullopt;
  const auto type = mime::from_extension(*ext);
  if (!type) return std::nullopt;
  return std::string(*type);
}

std::string item_path(const std::string& top, std::span<const std::string> names) {
  std::string out = top;
  for (const std::string& name : names) {
    out += '/';
    std::string part = unicode::from_bytes_lossy(name);
    std::replace(part.begin(), part.end(), '\\', '_');
    out += part;
  }
  return out;
}

Result<> scan_source(const std::filesystem::path& source, TopNames& tops, Scan& out,
                     std::size_t max_items) {
  std::error_code ec;
  const std::filesystem::path root = std::filesystem::absolute(source, ec);
  if (ec) return fail("source-missing");
  const std::string top = tops.claim(top_level_name(source));
  const std::string root_file_name(final_name(components(source.native())));

  // Errors of our own pass through; every error of the walk itself means the
  // source could not be read.
  std::optional<Error> own;
  auto refuse = [&own](std::string code) {
    own = Error{std::move(code)};
    return fail(*own);
  };
  const Result<> walked = platform::walk_tree(root, [&](const platform::TreeEntry& e) -> Result<> {
    const FileMeta& meta = e.meta;
    if (meta.kind == FileKind::directory) {
      const Result<bool> empty = platform::directory_is_empty(e.path);
      if (!empty) return refuse("source-missing");
      if (*empty) {
        out.items.push_back({item_path(top, e.names), 0, mtime_ms(meta), std::nullopt, 1});
        out.paths.push_back(e.path);
      }
    } else if (meta.kind == FileKind::regular) {
      std::string path = item_path(top, e.names);
      if (auto checked = validation::parse_relative_path(path); !checked)
        return refuse(checked.error().code);
      const std::string_view name = e.names.empty() ? root_file_name : e.names.back();
      out.total += meta.size;
      out.files += 1;
      out.items.push_back(
          {std::move(path), meta.size, mtime_ms(meta), mime_type(name), std::nullopt});
      out.paths.push_back(e.path);
    }
    // Links below the source, sockets, pipes and devices are not sent.
    if (out.items.size() > max_items) return refuse("too-many-files");
    return {};
  });
  if (!walked) return own ? fail(*own) : fail("source-missing");
  return {};
}

// ---- Reading ------------------------------------------------------------------

class File {
 public:
  explicit File(int fd) noexcept : fd_(fd) {}
  File(File&& other) noexcept : fd_(std::exchange(other.fd_, -1)) {}
  File& operator=(File&&) = delete;
  ~File() {
    if (fd_ >= 0) ::close(fd_);
  }
  [[nodiscard]] int fd() const noexcept { return fd_; }

 private:
  int fd_;
};

// The file opened for reading, when it is still the regular file of the
// scan's size and modification time.
Result<File> open_checked(const SourceFile& source) {
  // O_NONBLOCK: a source replaced by a pipe must not hang the open; it is
  // refused below as not a regular file.
  File file(::open(source.path.c_str(), O_RDONLY | O_CLOEXEC | O_NOCTTY | O_NONBLOCK));
  if (file.fd() < 0) return fail("source-missing");
  struct stat st {};
  if (::fstat(file.fd(), &st) != 0) return fail("source-missing");
  const FileMeta meta = platform::file_meta(st);
  if (meta.kind != FileKind::regular || meta.size != source.size || mtime_ms(meta) != source.mtime)
    return fail("source-changed");
  return file;
}

// Fills `out` from the current position; the file ending early is a change.
Result<> read_exact(const File& file, std::span<std::uint8_t> out) {
  std::size_t done = 0;
  while (done < out.size()) {
    const ssize_t n = ::read(file.fd(), out.data() + done, out.size() - done);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return fail("source-changed");
    done += static_cast<std::size_t>(n);
  }
  return {};
}

std::size_t chunk_length(std::uint64_t size, std::uint32_t chunk_size, std::uint32_t index) {
  const std::uint64_t offset = std::uint64_t{index} * chunk_size;
  return static_cast<std::size_t>(std::min<std::uint64_t>(size - offset, chunk_size));
}

Result<ChunkData> read_chunk(const File& file, std::size_t length) {
  protocol::SharedBytes::Fresh fresh = protocol::SharedBytes::allocate(length);
  KX_TRY(read_exact(file, fresh.bytes));
  return ChunkData{std::move(fresh.shared), crypto::sha256(fresh.bytes), {}};
}

// Fills `out` from `offset`; the file ending early is a change.
Result<> pread_exact(const File& file, std::span<std::uint8_t> out, std::uint64_t offset) {
  std::size_t done = 0;
  while (done < out.size()) {
    const ssize_t n =
        ::pread(file.fd(), out.data() + done, out.size() - done, static_cast<off_t>(offset + done));
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return fail("source-changed");
    done += static_cast<std::size_t>(n);
  }
  return {};
}

// Files of at least this many chunks are read and hashed on helper threads.
inline constexpr std::uint32_t kAheadMinChunks = 8;
// Chunks each helper may hold ready before the reader takes them.
inline constexpr std::size_t kAheadDepth = 2;

// How many helper threads read and hash a file of `count` chunks ahead of
// the reader: none for small files or small machines.
unsigned ahead_threads(std::uint32_t count) {
  if (count < kAheadMinChunks) return 0;
  const unsigned cores = std::thread::hardware_concurrency();
  return cores >= 4 ? 2 : 0;
}

// Reads and hashes the chunks of one file on a few helper threads (helper h
// takes chunks h, h + n, h + 2n, ...) and hands them out in order. A helper
// stays at most kAheadDepth chunks ahead, so the memory held does not grow
// with the file.
class ReadAhead {
 public:
  ReadAhead(const File& file, std::uint64_t size, std::uint32_t chunk_size, std::uint32_t count,
            unsigned threads, std::shared_ptr<transfer::BytePool> budget)
      : file_(file),
        size_(size),
        chunk_size_(chunk_size),
        count_(count),
        budget_(std::move(budget)),
        ready_(threads) {
    helpers_.reserve(threads);
    for (unsigned h = 0; h < threads; ++h)
      helpers_.emplace_back([this, h] { run(h); });
  }
  ~ReadAhead() {
    {
      std::lock_guard lock(mutex_);
      stop_ = true;
    }
    cv_.notify_all();
    for (std::thread& t : helpers_)
      t.join();
  }
  ReadAhead(const ReadAhead&) = delete;
  ReadAhead& operator=(const ReadAhead&) = delete;

  // Chunk i, for i = 0, 1, ... in turn; none when `give_up` held while it
  // waited for its share of the budget.
  std::optional<Result<ChunkData>> next(std::uint32_t i, const std::function<bool()>& give_up) {
    if (budget_ && !grant(i, give_up)) return std::nullopt;
    std::deque<Result<ChunkData>>& q = ready_[i % ready_.size()];
    std::unique_lock lock(mutex_);
    cv_.wait(lock, [&] { return !q.empty(); });
    Result<ChunkData> chunk = std::move(q.front());
    q.pop_front();
    lock.unlock();
    cv_.notify_all();
    return chunk;
  }

 private:
  // Gives the helpers the budget's share for chunk i (waiting for it) and
  // for the chunks after it they may read ahead (only while room is free).
  // Shares are handed out in chunk order, so a reader that waits holds none
  // for chunks after the one it waits for, and the reader with the oldest
  // need is never blocked by read-ahead.
  bool grant(std::uint32_t i, const std::function<bool()>& give_up) {
    const std::uint32_t ahead = static_cast<std::uint32_t>(ready_.size() * kAheadDepth);
    std::unique_lock lock(mutex_);
    while (granted_ < count_ && granted_ <= i + ahead) {
      const std::uint32_t j = granted_;
      lock.unlock();
      const std::uint64_t length = chunk_length(size_, chunk_size_, j);
      std::optional<transfer::BytePool::Permit> p =
          j <= i ? budget_->take_blocking(length, give_up) : budget_->try_take(length);
      lock.lock();
      if (!p) break;
      permits_.emplace(j, std::move(*p));
      ++granted_;
    }
    const bool ok = granted_ > i;
    lock.unlock();
    cv_.notify_all();
    return ok;
  }

  void run(unsigned h) {
    const auto n = static_cast<std::uint32_t>(ready_.size());
    for (std::uint32_t i = h; i < count_; i += n) {
      {
        std::unique_lock lock(mutex_);
        cv_.wait(lock, [&] { return stop_ || ready_[h].size() < kAheadDepth; });
        if (stop_) return;
      }
      transfer::BytePool::Permit permit;
      if (budget_) {
        std::unique_lock lock(mutex_);
        cv_.wait(lock, [&] { return stop_ || granted_ > i; });
        if (stop_) return;
        permit = std::move(permits_.at(i));
        permits_.erase(i);
      }
      Result<ChunkData> chunk = read_at(i);
      if (chunk) chunk->permit = std::move(permit);
      const bool failed = !chunk;
      {
        std::lock_guard lock(mutex_);
        ready_[h].push_back(std::move(chunk));
      }
      cv_.notify_all();
      if (failed) return;
    }
  }

  Result<ChunkData> read_at(std::uint32_t i) {
    try {
      const std::size_t length = chunk_length(size_, chunk_size_, i);
      protocol::SharedBytes::Fresh fresh = protocol::SharedBytes::allocate(length);
      KX_TRY(pread_exact(file_, fresh.bytes, std::uint64_t{i} * chunk_size_));
      return ChunkData{std::move(fresh.shared), crypto::sha256(fresh.bytes), {}};
    } catch (const std::bad_alloc&) {
      return fail("source-changed");
    }
  }

  const File& file_;
  const std::uint64_t size_;
  const std::uint32_t chunk_size_;
  const std::uint32_t count_;
  const std::shared_ptr<transfer::BytePool> budget_;
  std::mutex mutex_;
  std::condition_variable cv_;
  bool stop_ = false;  // guarded by mutex_, like ready_, granted_ and permits_
  std::uint32_t granted_ = 0;
  std::map<std::uint32_t, transfer::BytePool::Permit> permits_;
  std::vector<std::deque<Result<ChunkData>>> ready_;
  std::vector<std::thread> helpers_;
};

// The reader's end of the channel, used from a blocking-pool thread.
class BlockingSender {
 public:
  BlockingSender(rt::Runtime& runtime, rt::Sender<Read_> tx)
      : runtime_(runtime), tx_(std::move(tx)) {}

  // Waits for room; false when the receiver is gone (or the runtime stopped,
  // which would leave the send pending for ever).
  bool send(Read_::Chunk c) { return put(Read_{std::move(c)}); }
  bool send(Read_::Skipped s) { return put(Read_{s}); }
  bool send(Read_::FileDone d) { return put(Read_{std::move(d)}); }
  void send_failed(std::string code) { put(Read_{Read_::Failed{std::move(code)}}); }
  // Nobody listens any more, or the runtime stopped.
  [[nodiscard]] bool gone() const {
    return tx_.is_closed() || runtime_.executor().context().stopped();
  }

 private:
  bool put(Read_ item) {
    if (tx_.is_closed()) return false;
    std::future<bool> sent = boost::asio::co_spawn(runtime_.executor(), tx_.send(std::move(item)),
                                                   boost::asio::use_future);
    using namespace std::chrono_literals;
    while (sent.wait_for(100ms) != std::future_status::ready)
      if (runtime_.executor().context().stopped()) return false;
    try {
      return sent.get();
    } catch (...) {
      return false;
    }
  }

  rt::Runtime& runtime_;
  rt::Sender<Read_> tx_;
};

// Reads one file; false when the reader must stop (a failure was reported
// or nobody listens any more).
bool read_file(BlockingSender& out, const SourceFile& source, std::uint32_t chunk_size,
               const HaveMap& have, const std::shared_ptr<transfer::BytePool>& budget) {
  Result<File> file = open_checked(source);
  if (!file) {
    out.send_failed(file.error().code);
    return false;
  }
  const auto held_entry = have.find(source.index);
  const std::unordered_set<std::uint32_t>* held =
      held_entry == have.end() ? nullptr : &held_entry->second;

  // Every chunk is read and hashed, held or not: the root covers them all.
  crypto::Sha256 root;
  const std::uint32_t count = chunk_count(source.size, chunk_size);
  std::optional<ReadAhead> ahead;
  if (unsigned threads = ahead_threads(count); threads > 0)
    ahead.emplace(*file, source.size, chunk_size, count, threads, budget);
  for (std::uint32_t i = 0; i < count; ++i) {
    Result<ChunkData> chunk = fail("source-changed");
    if (ahead) {
      std::optional<Result<ChunkData>> next = ahead->next(i, [&out] { return out.gone(); });
      if (!next) return false;
      chunk = std::move(*next);
    } else {
      const std::size_t length = chunk_length(source.size, chunk_size, i);
      std::optional<transfer::BytePool::Permit> permit;
      if (budget) {
        permit = budget->take_blocking(length, [&out] { return out.gone(); });
        if (!permit) return false;
      }
      chunk = read_chunk(*file, length);
      if (chunk && permit) chunk->permit = std::move(*permit);
    }
    if (!chunk) {
      out.send_failed("source-changed");
      return false;
    }
    root.update(chunk->digest);
    const bool sent = held != nullptr && held->contains(i)
                          ? out.send(Read_::Skipped{})
                          : out.send(Read_::Chunk{source.index, i, std::move(chunk->bytes),
                                                  chunk->digest, std::move(chunk->permit)});
    if (!sent) return false;
  }
  // A file that grew or was touched while it was read is not the scanned one.
  if (Result<File> again = open_checked(source); !again) {
    out.send_failed(again.error().code);
    return false;
  }
  return out.send(Read_::FileDone{source.index, base64url::encode(root.finish())});
}

void read_files(BlockingSender& out, const std::vector<SourceFile>& files, std::uint32_t chunk_size,
                const HaveMap& have, const std::shared_ptr<transfer::BytePool>& budget) {
  if (chunk_size == 0) {
    out.send_failed("protocol");
    return;
  }
  for (const SourceFile& file : files)
    if (!read_file(out, file, chunk_size, have, budget)) return;
}

}  // namespace

Result<Scan> scan(std::span<const std::filesystem::path> sources, std::size_t max_items) {
  Scan out;
  TopNames tops;
  for (const std::filesystem::path& source : sources)
    KX_TRY(scan_source(source, tops, out, max_items));
  return out;
}

rt::Receiver<Read_> spawn(std::vector<SourceFile> files, std::uint32_t chunk_size, HaveMap have,
                          std::shared_ptr<transfer::BytePool> budget) {
  auto [tx, rx] = rt::channel<Read_>(3);
  rt::Runtime& runtime = rt::current_runtime();
  boost::asio::post(runtime.blocking_pool(),
                    [&runtime, tx = std::move(tx), files = std::move(files), chunk_size,
                     have = std::move(have), budget = std::move(budget)]() mutable {
                      BlockingSender out(runtime, std::move(tx));
                      try {
                        read_files(out, files, chunk_size, have, budget);
                      } catch (...) {
                        // Only allocation can throw here: report it like any failed read.
                        out.send_failed("source-changed");
                      }
                    });
  return std::move(rx);
}

Result<ChunkData> read_one(const SourceFile& file, std::uint32_t chunk_size, std::uint32_t index) {
  if (chunk_size == 0 || index >= chunk_count(file.size, chunk_size)) return fail("protocol");
  const File opened = KX_TRY(open_checked(file));
  const std::uint64_t offset = std::uint64_t{index} * chunk_size;
  if (::lseek(opened.fd(), static_cast<off_t>(offset), SEEK_SET) < 0) return fail("source-changed");
  return read_chunk(opened, chunk_length(file.size, chunk_size, index));
}

std::uint32_t chunk_count(std::uint64_t size, std::uint32_t chunk_size) noexcept {
  if (chunk_size == 0) return 0;
  const std::uint64_t count = size / chunk_size + (size % chunk_size != 0 ? 1 : 0);
  return static_cast<std::uint32_t>(
      std::min<std::uint64_t>(count, std::numeric_limits<std::uint32_t>::max()));
}

std::int64_t mtime_ms(const platform::FileMeta& meta) noexcept {
  constexpr std::int64_t kMax = std::numeric_limits<std::int64_t>::max();
  if (meta.mtime_sec < 0 || meta.mtime_nsec < 0 || meta.mtime_nsec >= 1'000'000'000) return 0;
  if (meta.mtime_sec > kMax / 1000) return 0;
  const std::int64_t ms = meta.mtime_sec * 1000;
  const std::int64_t extra = meta.mtime_nsec / 1'000'000;
  return ms > kMax - extra ? 0 : ms + extra;
}

}  // namespace korvexa::chunker
