/*
 * Takes one file from a browser and turns it into a completed received transfer. upload() checks
 * token, name, length and free space before it creates anything, then receive() streams the body
 * into a partial file, receiver::place moves it into the receive folder, the partial folder is
 * removed and finish() records and announces the result. File writes and moves run as blocking
 * jobs that the coroutine awaits, which is why the jobs may hold references to its locals. Busy
 * and InProgress live until the reply is made, so the idle watch and the partial clean-up can see
 * the upload.
 */
#include "share/upload.hpp"

// g++ 12 takes the coroutine frames of this file, which Asio allocates and
// frees through its own recycling allocator, for a mismatched new and
// delete; the pair is Asio's and matches.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <filesystem>
#include <limits>
#include <mutex>
#include <shared_mutex>

#include "base/clock.hpp"
#include "base/crypto.hpp"
#include "base/log.hpp"
#include "base/mime.hpp"
#include "base/unicode.hpp"
#include "engine/files.hpp"
#include "engine/inner.hpp"
#include "protocol/pairing.hpp"
#include "rt/blocking_result.hpp"
#include "transfer/manager.hpp"
#include "transfer/receive_plan.hpp"
#include "transfer/receiver.hpp"
#include "validation/validation.hpp"

namespace korvexa::share {
namespace {

namespace fs = std::filesystem;
using net::http::Response;

constexpr std::size_t kWriteBatch = 1 << 20;  // body pieces gathered before one write

std::mutex probe_mutex;
FreeSpaceProbe probe_override;

// None means the figure is unknown; upload() then goes on without the space check.
std::optional<std::uint64_t> free_space(const fs::path& dir) {
  {
    std::lock_guard lock(probe_mutex);
    if (probe_override) return probe_override(dir);
  }
  return engine::free_space(dir);
}

spdlog::logger& logger() {
  return log::target("korvexa_core::share");
}

Response reply(unsigned status, std::string_view word) {
  return net::http::text(status, std::string(word));
}

// Printable ASCII and tab. The callers treat a header value with any other byte as if the header
// were absent.
bool visible(std::string_view v) {
  return std::all_of(v.begin(), v.end(), [](char c) {
    const auto u = static_cast<unsigned char>(c);
    return u == '\t' || (u >= 0x20 && u <= 0x7e);
  });
}

// Keeps the upload's id where the partial-data clean-up sees it.
class InProgress {
 public:
  InProgress(Inner& engine, std::string id) : engine_(engine), id_(std::move(id)) {
    // A clean of the partial folder sees the id before the folder exists.
    std::shared_lock admission(engine_.partial_admission);
    engine_.share_uploads.lock()->insert(id_);
  }
  ~InProgress() { engine_.share_uploads.lock()->erase(id_); }
  InProgress(const InProgress&) = delete;
  InProgress& operator=(const InProgress&) = delete;

 private:
  Inner& engine_;
  std::string id_;
};

// Closes the descriptor on the early returns of receive(). The flush step takes the descriptor out
// first, so it is closed once.
struct File {
  int fd = -1;
  ~File() {
    if (fd >= 0) ::close(fd);
  }
};

// write may take fewer bytes than asked: of 1000 with 600 taken, the next round offers the
// remaining 400. EINTR means a signal came before any byte was written, so the same call is made
// again.
Result<> write_all(int fd, const std::string& bytes) {
  std::size_t done = 0;
  while (done < bytes.size()) {
    const ssize_t n = ::write(fd, bytes.data() + done, bytes.size() - done);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return fail(std::strerror(errno));
    done += static_cast<std::size_t>(n);
  }
  return Result<>();
}

// Takes the body into the partial file. Errors: "too long", "cut short",
// the body's, the file system's.
boost::asio::awaitable<Result<>> receive(Share& share, net::http::RequestBody& body,
                                         const fs::path& partial, std::uint64_t length) {
  File file;
  auto open = [&partial] {
    return ::open(partial.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC | O_NOFOLLOW, 0666);
  };
  Result<int> opened = co_await rt::blocking_result("background task failed", std::move(open));
  if (!opened) co_return fail(opened.error());
  if (*opened < 0) co_return fail(std::strerror(errno));
  file.fd = *opened;

  std::uint64_t written = 0;
  std::string batch;
  bool ended = false;
  while (!ended) {
    Result<std::optional<std::string>> piece = co_await body.next(kWriteBatch);
    if (!piece) co_return fail(piece.error());
    if (!*piece) {
      ended = true;
    } else {
      written += (*piece)->size();
      // Checked before the piece joins the batch, so no byte past the announced length reaches the
      // file: with length 10 and two pieces of 6, the second makes 12 and fails.
      if (written > length) co_return fail("too long");
      batch += **piece;
    }
    // Small pieces gather until the batch is full, and the end of the body writes the rest. An
    // empty body writes nothing, yet the open above has made the file, so an upload of length 0
    // yields an empty one.
    if (batch.size() >= kWriteBatch || (ended && !batch.empty())) {
      auto job = [fd = file.fd, &batch] { return write_all(fd, batch); };
      Result<Result<>> w = co_await rt::blocking_result("background task failed", std::move(job));
      if (!w) co_return fail(w.error());
      if (!*w) co_return fail(w->error());
      batch.clear();
      share.touch();
    }
  }
  // The job takes over the descriptor and closes it whatever fsync says. Syncing here reports a
  // write-back error while the file is still a partial one, before it gets its final name. errno
  // is saved because close may overwrite it.
  auto flush = [fd = std::exchange(file.fd, -1)]() -> Result<> {
    const bool synced = ::fsync(fd) == 0;
    const int err = errno;
    const bool closed = ::close(fd) == 0;
    if (!synced) return fail(std::strerror(err));
    if (!closed) return fail(std::strerror(errno));
    return Result<>();
  };
  Result<Result<>> f = co_await rt::blocking_result("background task failed", std::move(flush));
  if (!f) co_return fail(f.error());
  if (!*f) co_return fail(f->error());
  if (written != length) co_return fail("cut short");
  co_return Result<>();
}

std::string peer_name(const Settings& s) {
  return s.language == "id" ? "Browser di jaringan ini" : "Browser on this network";
}

// Stores the upload as one completed received transfer: the three writes
// commit together, so a late failure leaves no history row behind.
Result<> record(Inner& e, const TransferView& view, const protocol::ManifestItem& item,
                const std::string& final_path) {
  StoredTransfer row{view, "", view.path.value_or(""), "rename", false};
  StoredFile file{item, item.p, "pending", std::nullopt, 0};
  return e.db.with([&](Db& db) {
    return db.transaction([&]() -> Result<> {
      KX_TRY(db.insert_transfer(row, std::span<const StoredFile>(&file, 1)));
      KX_TRY(db.save_view(view, false));
      return db.file_done(view.id, 0, "done", final_path);
    });
  });
}

// Records the placed file, announces it and counts it.
Response finish(Share& share, const std::string& id, const fs::path& dest, const fs::path& placed,
                std::uint64_t length, std::int64_t mtime, std::int64_t started) {
  Inner& e = *share.engine;
  const Settings settings = e.settings();
  // Taken from the placed path, as the rename rule may have given another name than the browser
  // sent.
  const std::string final_name = unicode::from_bytes_lossy(placed.filename().native());
  const std::optional<std::string_view> type = mime::from_path(final_name);
  const std::int64_t completed = now_ms();
  TransferView v;
  v.id = id;
  v.direction = "receive";
  v.peer_id = "browser";
  v.peer_name = peer_name(settings);
  v.name = final_name;
  v.kind = "file";
  v.mime = std::string(type.value_or(""));
  v.status = transfer::Status::Completed;
  v.total_size = length;
  v.done_bytes = length;
  v.file_count = 1;
  v.done_files = 1;
  // Bytes per second: 5000000 bytes in 2000 ms give 2500000. At least 1 ms is counted, since the
  // clock may show no difference, or a negative one after it was set back.
  v.avg_speed = static_cast<double>(length) * 1000.0 /
                static_cast<double>(std::max<std::int64_t>(completed - started, 1));
  v.verification = "none";
  v.created_at = started;
  v.started_at = started;
  v.completed_at = completed;
  v.path = unicode::from_bytes_lossy(dest.native());
  protocol::ManifestItem item;
  item.p = final_name;
  item.s = length;
  item.m = mtime;
  if (type) item.t = std::string(*type);
  // The database comes first: the transfer list, the notice and the counter are reached only with
  // the rows committed.
  if (Result<> r = record(e, v, item, placed.string()); !r) {
    logger().warn("share upload: {}", r.error().code);
    return reply(500, "disk");
  }
  e.transfers.lock()->insert_or_assign(id, transfer::Transfer::make(v, false, true));
  // The name came from the browser: shown the way peers' names are.
  e.emit(Event::notify("received", validation::clean_display_name(final_name, "?"), v.peer_name));
  e.history_changed();
  share.uploads.fetch_add(1);
  return reply(201, "ok");
}

}  // namespace

void set_free_space_probe(FreeSpaceProbe probe) {
  std::lock_guard lock(probe_mutex);
  probe_override = std::move(probe);
}

std::optional<std::uint64_t> content_length(std::optional<std::string_view> value) {
  if (!value || value->empty() || !visible(*value)) return std::nullopt;
  return net::http::parse_u64(*value);
}

std::int64_t modified_time(std::optional<std::string_view> value, std::int64_t now) {
  if (!value || value->empty() || !visible(*value)) return now;
  std::string_view v = *value;
  bool negative = false;
  if (v.front() == '+' || v.front() == '-') {
    negative = v.front() == '-';
    v.remove_prefix(1);
  }
  if (v.empty()) return now;
  std::int64_t n = 0;
  for (char c : v) {
    if (c < '0' || c > '9') return now;
    // Tested before multiplying, as signed overflow is undefined. With n at 922337203685477580 a
    // digit 7 still fits and gives the largest int64, while an 8 lowers the bound by one and
    // returns now.
    if (n > (std::numeric_limits<std::int64_t>::max() - (c - '0')) / 10) return now;
    n = n * 10 + (c - '0');
  }
  // "-0" counts as 0; any other negative time, such as "-5", becomes now.
  if (negative) return n == 0 ? 0 : now;
  // The sum is formed only where it cannot overflow. With now at 1700000000000 the last time
  // accepted is 1700086400000, and one millisecond more gives now.
  const std::int64_t limit =
      now > std::numeric_limits<std::int64_t>::max() - kFutureSlackMs ? now : now + kFutureSlackMs;
  return n <= limit ? n : now;
}

boost::asio::awaitable<Response> upload(SharePtr share, net::http::Request& request) {
  // Uploads switched off and a wrong token get the same 404, so the answer does not tell them
  // apart.
  if (!share->upload || !admits(*share, request.param("t"))) co_return reply(404, "404");
  share->touch();
  const std::string name(request.param("name"));
  auto segments = validation::parse_relative_path(name);
  if (!segments || segments->size() != 1) co_return reply(400, "name");
  const std::optional<std::uint64_t> length = content_length(request.field("content-length"));
  if (!length) co_return reply(411, "length");

  Inner& e = *share->engine;
  const fs::path dest(e.settings().receive_dir);
  if (std::optional<std::uint64_t> free = free_space(dest))
    if (*free < receiver::space_needed(*length)) co_return reply(507, "no-space");
  const std::int64_t mtime = modified_time(request.field("x-modified"), now_ms());

  Busy busy(share);
  const std::string id = protocol::random_id();
  InProgress in_progress(e, id);
  const fs::path folder = receiver::partial_folder(dest, id);
  const fs::path partial = receiver::partial_file(folder, 0);

  auto make_folder = [&folder]() -> Result<> {
    std::error_code ec;
    fs::create_directories(folder, ec);
    if (ec) return fail(ec.message());
    return Result<>();
  };
  Result<Result<>> made =
      co_await rt::blocking_result("background task failed", std::move(make_folder));
  // An outer failure means the job itself did not finish, an inner one is what the job reported;
  // both become one Result.
  const Result<> folder_made = made ? *made : fail(made.error());
  if (!folder_made) {
    logger().warn("share upload: {}", folder_made.error().code);
    co_return reply(500, "disk");
  }

  const std::int64_t started = now_ms();
  const Result<> got = co_await receive(*share, *request.body, partial, *length);
  // Holds either the error of receive() or, for now, an empty path that the place step below
  // replaces. Both outcomes then run through the same clean-up before the reply is chosen.
  Result<fs::path> placed = got ? Result<fs::path>() : fail(got.error());
  if (got) {
    const std::string clean = validation::sanitize_segment(name, false);
    auto place = [&dest, &partial, &clean, mtime] {
      return receiver::place(dest, partial, clean, receiver::Conflict::rename, mtime);
    };
    Result<Result<fs::path>> p = co_await rt::blocking_result("place", std::move(place));
    placed = p ? *p : fail(p.error());
  }

  // Must run after the place step, because it deletes the folder the partial file was made for.
  // Its errors are dropped, as the outcome of the upload is already settled in placed.
  auto clean_up = [&folder, &dest] {
    std::error_code ec;
    fs::remove_all(folder, ec);
    fs::remove(dest / receiver::kPartialFolder, ec);  // only when empty
    return true;
  };
  (void)co_await rt::blocking_result("clean-up", std::move(clean_up));
  if (!placed) {
    logger().warn("share upload: {}", placed.error().code);
    co_return reply(500, "disk");
  }

  co_return finish(*share, id, dest, *placed, *length, mtime, started);
}

}  // namespace korvexa::share
