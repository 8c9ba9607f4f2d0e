#include "transfer/receiver.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <deque>
#include <limits>
#include <map>
#include <mutex>
#include <span>
#include <thread>
#include <variant>
#include <vector>

#include <boost/asio/post.hpp>

#include "base/base64url.hpp"
#include "base/log.hpp"
#include "engine/files.hpp"
#include "engine/inner.hpp"
#include "protocol/frame.hpp"
#include "rt/time.hpp"
#include "transfer/chunker.hpp"
#include "transfer/receive_checks.hpp"
#include "transfer/receive_plan.hpp"
#include "transfer/resume.hpp"
#include "transfer/verifier.hpp"
#include "validation/validation.hpp"

namespace korvexa::receiver {
namespace {

namespace fs = std::filesystem;
using protocol::Control;
using protocol::Frame;
using session::ChannelSessionPtr;
using session::Incoming;
using transfer::Ctl;
using transfer::Status;
using transfer::Transfer;

constexpr std::uint32_t kNoFile = 4294967295u;

spdlog::logger& receiver_log() {
  return log::target("korvexa_core::transfer::receiver");
}

std::mutex probe_mutex;
FreeSpace probe_override;

std::optional<std::uint64_t> free_space(const fs::path& dir) {
  {
    std::lock_guard lock(probe_mutex);
    if (probe_override) return probe_override(dir);
  }
  return engine::free_space(dir);
}

// A peer's name or path as it may be shown.
std::string clean_name(std::string_view name) {
  return validation::clean_display_name(name, "?");
}

// How the admission ends when it does not lead to data.
struct Stop {
  enum Kind : std::uint8_t { Reject, Cancelled, Declined, Quiet } kind = Quiet;
  std::string reason;
};

Stop reject(std::string reason) {
  return {Stop::Reject, std::move(reason)};
}
Stop quiet(const Error& e) {
  receiver_log().info("receive: {}", e.code);
  return {Stop::Quiet, {}};
}

// How the data path ends.
struct End {
  enum Kind : std::uint8_t { Finished, Failed, PeerCancelled, CancelledHere, Broken } kind;
  std::string code;
};

End failed(std::string code) {
  return {End::Failed, std::move(code)};
}
End broken(const Error& e) {
  receiver_log().info("receive: {}", e.code);
  return {End::Broken, {}};
}

// Chunk checks and writes that may run at once on the blocking pool. Kept
// below the chunks of the sender's window (at least four), so that a sender
// waiting for acknowledgements always has one more chunk end in flight that
// lets the oldest write be acknowledged.
inline constexpr std::size_t kWritesInFlight = 3;

// A chunk buffer with its share of the engine's budget.
struct Buffer {
  std::vector<std::uint8_t> bytes;
  transfer::BytePool::Permit permit;
};

struct Written {
  std::uint64_t seq = 0;  // which write this is the result of
  std::vector<std::uint8_t> buffer;
  transfer::BytePool::Permit permit;
  bool match = false;
  int err = 0;
  std::optional<Error> record;
};

struct State {
  std::shared_ptr<Inner> engine;
  std::shared_ptr<Transfer> transfer;
  ChannelSessionPtr session;
  std::uint32_t stream = 0;
  std::uint32_t chunk_size = 0;
  bool paused = false;
  MonoClock::time_point last_item;  // when the stream last brought something
  fs::path receive_dir;
  fs::path partial_dir;
  UniqueFd partial_fd;  // partial_dir, opened by prepare without following links
  std::vector<PlanEntry> plan;
  Conflict conflict = Conflict::rename;
  resume::HeldChunks received;
  std::map<std::uint32_t, std::uint32_t> requests;
  std::vector<std::uint8_t> buffer;
  transfer::BytePool::Permit buffer_permit;  // the budget's share held by `buffer`
  std::uint32_t buf_file = kNoFile;
  std::uint32_t buf_chunk = 0;
  int fd = -1;
  std::uint32_t fd_file = kNoFile;
  // The chunks whose check and write run on the blocking pool, oldest
  // first, and where their results arrive (in any order: `early` keeps the
  // ones that came before an older write's).
  struct Write {
    std::uint64_t seq = 0;
    std::uint32_t file = 0;
    std::uint32_t chunk = 0;
    std::uint32_t length = 0;
    ChunkDigest digest{};
  };
  std::deque<Write> writing;
  std::uint64_t next_seq = 0;
  std::size_t outstanding = 0;  // posted writes whose result was not received
  std::vector<Written> early;
  std::vector<Buffer> spares;  // buffers back from their writes, with their shares
  rt::Sender<Written> written_tx;
  rt::Receiver<Written> written;

  State() {
    auto ends = rt::channel<Written>(kWritesInFlight);
    written_tx = std::move(ends.first);
    written = std::move(ends.second);
  }
  State(const State&) = delete;
  State& operator=(const State&) = delete;
  ~State() { close_file(); }

  void close_file() {
    if (fd >= 0) ::close(fd);
    fd = -1;
    fd_file = kNoFile;
  }
  [[nodiscard]] std::uint32_t count(std::uint32_t f) const {
    return chunker::chunk_count(plan[f].item.s, chunk_size);
  }
  [[nodiscard]] std::uint32_t length(std::uint32_t f, std::uint32_t c) const {
    return verifier::chunk_length(plan[f].item.s, chunk_size, c);
  }
  [[nodiscard]] bool receivable(std::uint32_t f) const {
    return f < plan.size() && plan[f].state == FileState::pending && !plan[f].item.is_dir();
  }
  // Files (not folders) that are not pending: counted in prepare, then
  // kept up to date as files are placed.
  std::uint32_t settled = 0;
  [[nodiscard]] std::uint32_t done_files() const { return settled; }
  void count_settled() {
    settled = static_cast<std::uint32_t>(std::count_if(plan.begin(), plan.end(), [](const auto& e) {
      return !e.item.is_dir() && e.state != FileState::pending;
    }));
  }
  rt::awaitable<Result<>> send(Control c) { return session->send_control(std::move(c)); }
};

// Where the admission leads.
struct Admitted {
  std::unique_ptr<State> state;
};
struct Echo {};  // a completed transfer offered again
using Admission = std::variant<Admitted, Echo, Stop>;

template <class F>
rt::awaitable<Result<>> on_blocking(F fn) {
  try {
    auto r_ = co_await rt::blocking(std::move(fn));
    co_return r_;
  } catch (const std::exception& e) {
    co_return fail(std::string("blocking task: ") + e.what());
  }
}

void set_done_files(State& st) {
  std::uint32_t n = st.done_files();
  std::lock_guard lock(st.transfer->mutex);
  st.transfer->state.view.done_files = n;
}

// ---- the data path

rt::awaitable<std::optional<End>> set_paused(State& st, bool paused, bool tell) {
  if (st.paused == paused) co_return std::nullopt;
  st.paused = paused;
  if (tell) {
    Control c = paused ? Control(Control::Pause{st.stream}) : Control(Control::Resume{st.stream});
    if (Result<> r = co_await st.send(std::move(c)); !r) co_return broken(r.error());
  }
  st.engine->set_status(*st.transfer, paused ? Status::Paused : Status::Transferring);
  co_return std::nullopt;
}

// The share of the engine's budget for the first chunk buffer, before data
// is accepted: the sender waits for "accept" meanwhile, and the stream is
// still read, so that its channel never holds the session back.
rt::awaitable<std::optional<End>> take_buffer(State& st, rt::Receiver<Incoming>& incoming) {
  const std::shared_ptr<transfer::BytePool>& pool = st.engine->chunk_budget.receives;
  for (;;) {
    auto event = co_await rt::first_of(pool->take(st.chunk_size), incoming.recv());
    if (event.index() == 0) {
      st.buffer_permit = std::get<0>(std::move(event));
      st.buffer.reserve(st.chunk_size);
      co_return std::nullopt;
    }
    std::optional<Incoming> item = std::get<1>(std::move(event));
    if (!item) co_return End{End::Broken, {}};
    const Control* c = std::get_if<Control>(&*item);
    if (c && c->as<Control::Cancel>()) co_return End{End::PeerCancelled, {}};
  }
}

// Sends "have" for what this side holds, then "accept".
rt::awaitable<std::optional<End>> prepare(State& st) {
  Result<UniqueFd> folder;
  try {
    auto open_folder = [dest = st.receive_dir, id = st.transfer->id] {
      return open_partial_folder(dest, id, true);
    };
    folder = co_await rt::blocking(std::move(open_folder));
  } catch (const std::exception& ex) {
    folder = fail(ex.what());
  }
  if (!folder) {
    receiver_log().warn("partial folder: {}", folder.error().code);
    co_return failed("disk");
  }
  st.partial_fd = std::move(*folder);
  std::uint64_t done_bytes = 0;
  for (PlanEntry& e : st.plan) {
    if (e.state != FileState::pending) {
      done_bytes += e.item.s;
      Control have = Control::Have{st.stream, e.index, {}, true};
      if (Result<> r = co_await st.send(std::move(have)); !r) co_return broken(r.error());
      if (e.state == FileState::skipped) {
        Result<> r = st.engine->db.with(
            [&](Db& d) { return d.file_done(st.transfer->id, e.index, "skipped", std::nullopt); });
        if (!r) co_return broken(r.error());
      }
      continue;
    }
    if (e.item.is_dir()) {
      fs::path dir = st.receive_dir / fs::path(e.dest);
      fs::path root = st.receive_dir;
      auto make_folder = [root, dir]() -> Result<> {
        KX_TRY(validation::ensure_inside(root, dir));
        return {};
      };
      Result<> made = co_await on_blocking(std::move(make_folder));
      if (!made) co_return failed("disk");
      Result<> r = st.engine->db.with(
          [&](Db& d) { return d.file_done(st.transfer->id, e.index, "done", std::nullopt); });
      if (!r) co_return broken(r.error());
      e.state = FileState::done;
      continue;
    }
    auto held = st.received.find(e.index);
    if (held == st.received.end() || held->second.empty()) continue;
    std::vector<std::uint32_t> chunks;
    for (const auto& held_chunk : held->second) {
      done_bytes += st.length(e.index, held_chunk.first);
      chunks.push_back(held_chunk.first);
    }
    std::vector<std::array<std::uint32_t, 2>> runs = resume::have_ranges(chunks);
    for (std::size_t i = 0; i < runs.size(); i += kHaveRuns) {
      std::size_t n = std::min(kHaveRuns, runs.size() - i);
      Control::Have have{st.stream, e.index, {runs.begin() + i, runs.begin() + i + n}, false};
      if (Result<> r = co_await st.send(std::move(have)); !r) co_return broken(r.error());
    }
  }
  st.count_settled();
  set_done_files(st);
  st.transfer->live_bytes.store(done_bytes);
  st.engine->set_status(*st.transfer, Status::Transferring);
  st.last_item = MonoClock::now();  // the idle deadline counts from "accept"
  Control accept = Control::Accept{st.stream};
  if (Result<> r = co_await st.send(std::move(accept)); !r) co_return broken(r.error());
  co_return std::nullopt;
}

rt::awaitable<std::optional<End>> missing_request(State& st, std::uint32_t f,
                                                  std::vector<std::uint32_t> list) {
  if (++st.requests[f] > kMaxMissingRequests) co_return failed("integrity");
  auto& got = st.received[f];
  for (std::uint32_t c : list) {
    if (got.erase(c) != 0) {
      std::uint64_t n = st.length(f, c);
      std::uint64_t live = st.transfer->live_bytes.load();
      st.transfer->live_bytes.fetch_sub(std::min(live, n));
    }
  }
  Result<> r = st.engine->db.with([&](Db& d) { return d.del_chunks(st.transfer->id, f, list); });
  if (!r) co_return broken(r.error());
  if (list.size() > kMissingListed) list.resize(kMissingListed);
  Control missing = Control::Missing{st.stream, f, std::move(list)};
  if (Result<> s = co_await st.send(std::move(missing)); !s) co_return broken(s.error());
  co_return std::nullopt;
}

rt::awaitable<std::optional<End>> on_data(State& st, const Frame::Data& d) {
  if (!st.receivable(d.file) || d.chunk >= st.count(d.file)) co_return failed("protocol");
  if (d.offset == 0) {
    st.buffer.clear();
    st.buf_file = d.file;
    st.buf_chunk = d.chunk;
  }
  if (st.buf_file != d.file || st.buf_chunk != d.chunk || d.offset != st.buffer.size() ||
      st.buffer.size() + d.payload.size() > st.length(d.file, d.chunk))
    co_return failed("protocol");
  st.buffer.insert(st.buffer.end(), d.payload.data(), d.payload.data() + d.payload.size());
  co_return std::nullopt;
}

// Checks the chunk's SHA-256 and, when it matches, writes it at its place
// and records its digest. Blocking.
Written check_and_write(std::vector<std::uint8_t> buffer, int fd, std::uint64_t offset,
                        Inner& engine, const std::string& id, const ChunkDigest& digest,
                        std::uint32_t file, std::uint32_t chunk) {
  Written out;
  out.match = protocol::sha256(buffer) == digest;
  if (out.match) {
    std::size_t done = 0;
    while (done < buffer.size()) {
      ssize_t n = ::pwrite(fd, buffer.data() + done, buffer.size() - done,
                           static_cast<off_t>(offset + done));
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) {
        out.err = n < 0 ? errno : EIO;
        break;
      }
      done += static_cast<std::size_t>(n);
    }
    if (out.err == 0) {
      Result<> r = engine.db.with([&](Db& d) { return d.add_chunk(id, file, chunk, digest); });
      if (!r) out.record = r.error();
    }
  }
  out.buffer = std::move(buffer);
  return out;
}

// A result that came back from the blocking pool.
void arrived(State& st, Written w) {
  --st.outstanding;
  st.early.push_back(std::move(w));
}

// The result of the write `seq` when it is already here.
std::optional<Written> take_early(State& st, std::uint64_t seq) {
  for (auto it = st.early.begin(); it != st.early.end(); ++it) {
    if (it->seq != seq) continue;
    Written w = std::move(*it);
    st.early.erase(it);
    return w;
  }
  return std::nullopt;
}

// Waits for the oldest chunk write in flight and acknowledges its chunk.
// Up to kWritesInFlight writes run at once: they overlap each other and the
// arrival of the next chunks' frames, are acknowledged in the order of their
// chunks, and are all finished before a file end, an end, a change of
// partial file or the end of the receive.
rt::awaitable<std::optional<End>> finish_oldest(State& st) {
  State::Write w = st.writing.front();
  std::optional<Written> got = take_early(st, w.seq);
  while (!got) {
    std::optional<Written> next = co_await st.written.recv();
    if (!next) break;
    --st.outstanding;
    if (next->seq == w.seq)
      got = std::move(next);
    else
      st.early.push_back(std::move(*next));
  }
  st.writing.pop_front();
  if (!got) co_return failed("disk");
  st.spares.push_back(Buffer{std::move(got->buffer), std::move(got->permit)});
  if (got->err != 0) co_return failed(disk_error(got->err));
  if (got->record) co_return failed(disk_error(*got->record));
  if (got->match) {
    bool fresh = st.received[w.file].insert_or_assign(w.chunk, w.digest).second;
    if (fresh) {
      st.transfer->live_bytes.fetch_add(w.length);
      std::lock_guard lock(st.transfer->mutex);
      st.transfer->state.moved_bytes += w.length;
    }
  }
  Control ack = Control::Ack{st.stream, w.file, w.chunk, got->match};
  if (Result<> r = co_await st.send(std::move(ack)); !r) co_return broken(r.error());
  co_return std::nullopt;
}

// Acknowledges the oldest writes as long as their results are here.
rt::awaitable<std::optional<End>> finish_ready(State& st) {
  while (!st.writing.empty()) {
    while (std::optional<Written> w = st.written.try_recv())
      arrived(st, std::move(*w));
    const std::uint64_t oldest = st.writing.front().seq;
    if (std::none_of(st.early.begin(), st.early.end(),
                     [&](const Written& w) { return w.seq == oldest; }))
      break;
    if (std::optional<End> end = co_await finish_oldest(st)) co_return end;
  }
  co_return std::nullopt;
}

// Waits for every chunk write in flight and acknowledges their chunks.
rt::awaitable<std::optional<End>> finish_write(State& st) {
  while (!st.writing.empty())
    if (std::optional<End> end = co_await finish_oldest(st)) co_return end;
  co_return std::nullopt;
}

rt::awaitable<std::optional<End>> on_chunk_end(State& st, const Frame::ChunkEnd& e) {
  if (!st.receivable(e.file) || e.chunk >= st.count(e.file)) co_return failed("protocol");
  std::uint32_t expected = st.length(e.file, e.chunk);
  if (st.buf_file != e.file || st.buf_chunk != e.chunk || e.length != expected ||
      st.buffer.size() != expected)
    co_return failed("protocol");
  if (st.fd_file != e.file) {
    if (std::optional<End> end = co_await finish_write(st)) co_return end;
    st.close_file();
    // Never through a link someone planted in the partial folder.
    Result<UniqueFd> part = open_part(st.partial_fd.get(), e.file, O_RDWR | O_CREAT);
    if (!part) {
      receiver_log().warn("part file: {}", part.error().code);
      co_return failed("disk");
    }
    st.fd = part->release();
    st.fd_file = e.file;
    std::lock_guard lock(st.transfer->mutex);
    st.transfer->state.view.current_file = clean_name(st.plan[e.file].item.p);
  }
  if (std::optional<End> end = co_await finish_ready(st)) co_return end;
  if (st.writing.size() >= kWritesInFlight)
    if (std::optional<End> end = co_await finish_oldest(st)) co_return end;
  const std::uint64_t seq = st.next_seq++;
  st.writing.push_back(State::Write{seq, e.file, e.chunk, expected, e.digest});
  ++st.outstanding;
  auto job = [seq, buffer = std::move(st.buffer), permit = std::move(st.buffer_permit), fd = st.fd,
              offset = static_cast<std::uint64_t>(e.chunk) * st.chunk_size, engine = st.engine,
              id = st.transfer->id, digest = e.digest, file = e.file, chunk = e.chunk,
              tx = st.written_tx]() mutable {
    Written out;
    try {
      out = check_and_write(std::move(buffer), fd, offset, *engine, id, digest, file, chunk);
    } catch (const std::exception&) {
      out.err = EIO;
    }
    out.seq = seq;
    out.permit = std::move(permit);
    (void)tx.try_send(std::move(out));
  };
  boost::asio::post(rt::current_runtime().blocking_pool(), std::move(job));
  st.buf_file = kNoFile;
  // The next chunk's buffer: one back from a write, else a new one while
  // the budget has room, else the oldest write's once it is done.
  if (st.spares.empty()) {
    if (std::optional<transfer::BytePool::Permit> p =
            st.engine->chunk_budget.receives->try_take(st.chunk_size)) {
      st.spares.push_back(Buffer{{}, std::move(*p)});
      st.spares.back().bytes.reserve(st.chunk_size);
    } else if (std::optional<End> end = co_await finish_oldest(st)) {
      co_return end;
    }
  }
  st.buffer = std::move(st.spares.back().bytes);
  st.buffer_permit = std::move(st.spares.back().permit);
  st.spares.pop_back();
  st.buffer.clear();
  co_return std::nullopt;
}

// The whole-file check of a large file, cut into runs of chunks that are
// re-read on several threads at once; the result is in list order as
// verifier::damaged_chunks gives it.
std::vector<std::uint32_t> damaged_in_parallel(int part, std::uint64_t size,
                                               std::uint32_t chunk_size,
                                               std::span<const VerifiedChunk> records) {
  constexpr std::size_t kMinPerThread = 16;
  std::size_t threads = std::min<std::size_t>(
      {4, std::max(1u, std::thread::hardware_concurrency() / 2), records.size() / kMinPerThread});
  if (threads <= 1) return verifier::damaged_chunks(part, size, chunk_size, records);
  std::vector<std::vector<std::uint32_t>> found(threads);
  std::size_t per = (records.size() + threads - 1) / threads;
  auto slice = [&](std::size_t i) {
    std::size_t from = i * per;
    std::size_t n = std::min(per, records.size() - std::min(from, records.size()));
    found[i] = verifier::damaged_chunks(part, size, chunk_size, records.subspan(from, n));
  };
  std::vector<std::thread> helpers;
  for (std::size_t i = 1; i < threads; ++i)
    helpers.emplace_back(slice, i);
  slice(0);
  for (std::thread& h : helpers)
    h.join();
  std::vector<std::uint32_t> all;
  for (auto& f : found)
    all.insert(all.end(), f.begin(), f.end());
  return all;
}

struct Checked {
  std::vector<std::uint32_t> damaged;
  std::string root;
};

rt::awaitable<std::optional<End>> on_file_end(State& st, const Control::FileEnd& m) {
  std::uint32_t f = m.f;
  if (!st.receivable(f)) co_return failed("protocol");
  if (std::optional<End> end = co_await finish_write(st)) co_return end;
  auto& got = st.received[f];
  std::vector<std::uint32_t> missing;
  for (std::uint32_t c = 0, n = st.count(f); c < n; ++c)
    if (!got.contains(c)) missing.push_back(c);
  if (!missing.empty()) {
    auto r_ = co_await missing_request(st, f, std::move(missing));
    co_return r_;
  }

  const PlanEntry& entry = st.plan[f];
  bool verifying = entry.item.s > kVerifyShown && !st.paused;
  if (verifying) st.engine->set_status(*st.transfer, Status::Verifying);
  if (st.fd_file == f) st.close_file();

  const int folder = st.partial_fd.get();
  std::vector<VerifiedChunk> records;
  records.reserve(got.size());
  for (const auto& held_chunk : got)
    records.push_back(VerifiedChunk{held_chunk.first, held_chunk.second});
  std::uint64_t size = entry.item.s;
  std::uint32_t chunk_size = st.chunk_size;
  Result<Checked> checked;
  try {
    auto check = [folder, f, size, chunk_size, records]() -> Result<Checked> {
      UniqueFd part = KX_TRY(open_part(folder, f, O_RDWR | O_CREAT));
      // Bytes past the file's size are cut off, and an empty file made.
      KX_TRY(verifier::fit_partial(part.get(), size));
      Checked out;
      out.damaged = damaged_in_parallel(part.get(), size, chunk_size, records);
      std::vector<std::uint8_t> all;
      all.reserve(records.size() * 32);
      for (const VerifiedChunk& r : records)
        all.insert(all.end(), r.hash.begin(), r.hash.end());
      out.root = base64url::encode(protocol::sha256(all));
      return out;
    };
    checked = co_await rt::blocking(std::move(check));
  } catch (const std::exception& ex) {
    checked = fail(ex.what());
  }
  if (verifying) st.engine->set_status(*st.transfer, Status::Transferring);
  if (!checked) co_return failed(disk_error(checked.error()));
  if (!checked->damaged.empty()) {
    auto r_ = co_await missing_request(st, f, std::move(checked->damaged));
    co_return r_;
  }
  if (checked->root != m.root) co_return failed("integrity");

  fs::path dest = st.receive_dir;
  std::string relative = entry.dest;
  Conflict conflict = st.conflict;
  std::int64_t mtime = entry.item.m;
  Result<fs::path> placed;
  try {
    auto move_into_place = [dest, folder, f, relative, conflict, mtime] {
      return place(dest, folder, part_name(f), relative, conflict, mtime);
    };
    placed = co_await rt::blocking(std::move(move_into_place));
  } catch (const std::exception& ex) {
    placed = fail(ex.what());
  }
  if (!placed) co_return failed(disk_error(placed.error()));
  std::string final_path = placed->string();
  Result<> r = st.engine->db.with(
      [&](Db& d) { return d.file_done(st.transfer->id, f, "done", final_path); });
  if (!r) co_return broken(r.error());
  st.plan[f].state = FileState::done;
  st.plan[f].final_path = final_path;
  ++st.settled;
  st.received.erase(f);
  set_done_files(st);
  Control file_ok = Control::FileOk{st.stream, f};
  if (Result<> s = co_await st.send(std::move(file_ok)); !s) co_return broken(s.error());
  co_return std::nullopt;
}

rt::awaitable<std::optional<End>> on_item(State& st, Incoming item) {
  if (auto* frame = std::get_if<Frame>(&item)) {
    if (const Frame::Data* d = frame->data()) {
      auto r_ = co_await on_data(st, *d);
      co_return r_;
    }
    auto r_ = co_await on_chunk_end(st, *frame->chunk_end());
    co_return r_;
  }
  const Control& c = std::get<Control>(item);
  if (const auto* fe = c.as<Control::FileEnd>()) {
    auto r_ = co_await on_file_end(st, *fe);
    co_return r_;
  }
  if (c.as<Control::End>()) {
    if (std::optional<End> end = co_await finish_write(st)) co_return end;
    for (const PlanEntry& e : st.plan)
      if (e.state == FileState::pending) co_return failed("protocol");
    if (auto e = co_await set_paused(st, false, false)) co_return e;
    st.engine->set_status(*st.transfer, Status::Verifying);
    co_return End{End::Finished, {}};
  }
  if (c.as<Control::Pause>() || c.as<Control::Resume>()) {
    bool pause = c.as<Control::Pause>() != nullptr;
    {
      std::lock_guard lock(st.transfer->mutex);
      st.transfer->state.user_paused = pause;
    }
    st.transfer->ctl.set(pause ? Ctl::Pause : Ctl::Go);
    auto r_ = co_await set_paused(st, pause, false);
    co_return r_;
  }
  if (c.as<Control::Cancel>()) co_return End{End::PeerCancelled, {}};
  if (const auto* err = c.as<Control::Error>()) co_return failed(known_code(err->code));
  co_return std::nullopt;
}

rt::awaitable<End> receive_frames(State& st, rt::Receiver<Incoming>& incoming) {
  rt::WatchReceiver<Ctl> ctl = st.transfer->ctl.subscribe();
  auto on_ctl = [&]() -> rt::awaitable<std::optional<End>> {
    Ctl now = ctl.get_and_mark_seen();
    if (now == Ctl::Cancel) co_return End{End::CancelledHere, {}};
    auto r_ = co_await set_paused(st, now == Ctl::Pause, true);
    co_return r_;
  };
  auto on_closed = [&]() {
    return st.transfer->ctl.get() == Ctl::Cancel ? End{End::PeerCancelled, {}}
                                                 : End{End::Broken, {}};
  };
  // A peer that sends nothing while the stream is not paused would keep
  // the transfer "transferring" for ever.
  MonoClock::time_point& last_item = st.last_item;
  for (;;) {
    std::optional<End> end;
    if (ctl.has_changed()) {
      end = co_await on_ctl();
    } else if (std::optional<Incoming> item = incoming.try_recv()) {
      last_item = MonoClock::now();
      end = co_await on_item(st, std::move(*item));
    } else if (st.writing.empty()) {
      const MonoClock::time_point deadline =
          st.paused ? MonoClock::now() + std::chrono::hours(24 * 365) : last_item + kDataIdle;
      auto event = co_await rt::first_of(ctl.changed(), incoming.recv(), rt::sleep_until(deadline));
      if (event.index() == 0) {
        end = co_await on_ctl();
      } else if (event.index() == 2) {
        if (!st.paused) co_return failed("timeout");
      } else {
        std::optional<Incoming> next = std::get<1>(std::move(event));
        if (!next) co_return on_closed();
        last_item = MonoClock::now();
        end = co_await on_item(st, std::move(*next));
      }
    } else {
      // Nothing to read: chunks whose writes end meanwhile are acknowledged
      // at once, so that a sender waiting for them goes on.
      auto event = co_await rt::first_of(ctl.changed(), incoming.recv(), st.written.recv());
      if (event.index() == 0) {
        end = co_await on_ctl();
      } else if (event.index() == 1) {
        std::optional<Incoming> next = std::get<1>(std::move(event));
        if (!next) co_return on_closed();
        last_item = MonoClock::now();
        end = co_await on_item(st, std::move(*next));
      } else {
        std::optional<Written> w = std::get<2>(std::move(event));
        if (!w) co_return failed("disk");
        arrived(st, std::move(*w));
        end = co_await finish_ready(st);
      }
    }
    if (end) co_return std::move(*end);
  }
}

// ---- admission

struct Ctx {
  std::shared_ptr<Inner> engine;
  ChannelSessionPtr session;
  Control::Offer offer;
  rt::Receiver<Incoming>& incoming;
  std::vector<protocol::ManifestItem> items;
  std::string hash;
};

// Reads the manifest; a Stop when it does not arrive whole and valid within
// kManifestWait of the offer. Each item is checked as it arrives and the
// whole list is held to kManifestBytes, so a peer cannot make this device
// hold more than that per stream before the user has seen anything.
rt::awaitable<std::optional<Stop>> read_manifest(Ctx& cx) {
  const MonoClock::time_point deadline = MonoClock::now() + kManifestWait;
  std::size_t held = 0;
  for (;;) {
    auto got = co_await rt::first_of(cx.incoming.recv(), rt::sleep_until(deadline));
    if (got.index() == 1) co_return reject("timeout");
    std::optional<Incoming> item = std::get<0>(std::move(got));
    if (!item) co_return Stop{Stop::Quiet, {}};
    const Control* c = std::get_if<Control>(&*item);
    if (!c) continue;
    if (const auto* m = c->as<Control::Manifest>()) {
      if (m->items.size() > cx.offer.files - cx.items.size()) co_return reject("invalid");
      for (const protocol::ManifestItem& i : m->items) {
        held += held_bytes(i);
        if (held > kManifestBytes || !check_item(i, cx.offer.chunk)) co_return reject("invalid");
      }
      cx.items.insert(cx.items.end(), m->items.begin(), m->items.end());
    } else if (const auto* end = c->as<Control::ManifestEnd>()) {
      cx.hash = end->hash;
      if (!check_manifest(cx.offer, cx.items, cx.hash)) co_return reject("invalid");
      co_return std::nullopt;
    } else if (c->as<Control::Cancel>()) {
      co_return Stop{Stop::Cancelled, {}};
    }
  }
}

std::vector<PlanEntry> plan_from_rows(const std::vector<StoredFile>& rows) {
  std::vector<PlanEntry> plan;
  plan.reserve(rows.size());
  for (const StoredFile& row : rows)
    plan.push_back(PlanEntry{row.item, row.local,
                             parse_file_state(row.status).value_or(FileState::pending),
                             row.final_path, row.idx});
  return plan;
}

rt::awaitable<Admission> resumption(Ctx& cx, const StoredTransfer& row) {
  Inner& e = *cx.engine;
  if (row.view.peer_id != cx.session->peer_id() || row.view.direction != "receive" ||
      row.manifest_hash != cx.hash || row.view.chunk_size != cx.offer.chunk)
    co_return reject("invalid");
  if (row.view.status == Status::Cancelled) co_return Stop{Stop::Declined, {}};
  if (row.view.status == Status::Completed) co_return Echo{};

  std::shared_ptr<Transfer> t = e.transfer(row.view.id);
  if (!t) t = Transfer::make(row.view, false, true);
  e.transfers.with([&](IdMap<TransferPtr>& m) { m.insert_or_assign(t->id, t); });
  for (int i = 0; i < 100 && t->started.load(); ++i)
    co_await rt::sleep(std::chrono::milliseconds(100));
  if (t->started.exchange(true)) co_return reject("busy");
  {
    std::lock_guard lock(t->mutex);
    t->state.user_paused = false;
  }
  t->ctl.set(Ctl::Go);
  e.set_status(*t, Status::Resuming);

  auto st = std::make_unique<State>();
  st->engine = cx.engine;
  st->transfer = t;
  st->session = cx.session;
  st->stream = cx.offer.s;
  st->chunk_size = cx.offer.chunk;
  st->receive_dir = row.dest_dir;
  st->partial_dir = partial_folder(st->receive_dir, t->id);
  st->conflict = parse_conflict(row.conflict).value_or(Conflict::rename);
  Result<std::vector<StoredFile>> rows = e.db.with([&](Db& d) { return d.files(t->id); });
  if (!rows) {
    t->started.store(false);
    co_return quiet(rows.error());
  }
  st->plan = plan_from_rows(*rows);
  try {
    std::shared_ptr<Inner> engine = cx.engine;
    std::string id = t->id;
    std::uint32_t chunk = st->chunk_size;
    std::vector<PlanEntry> plan = st->plan;
    auto verify = [engine, dest = st->receive_dir, id, chunk, plan]() mutable {
      // No folder yet: nothing is held, and prepare makes it.
      Result<UniqueFd> folder = open_partial_folder(dest, id, false);
      const int fd = folder ? folder->get() : -1;
      resume::recognise_placed(engine->db, id, fd, dest, chunk, plan);
      resume::HeldChunks held;
      if (folder) held = resume::verify_partials(engine->db, id, fd, chunk, plan);
      return std::pair{std::move(plan), std::move(held)};
    };
    auto [checked_plan, held] = co_await rt::blocking(std::move(verify));
    st->plan = std::move(checked_plan);
    st->received = std::move(held);
  } catch (const std::exception& ex) {
    t->started.store(false);
    co_return quiet(Error{ex.what()});
  }
  co_return Admitted{std::move(st)};
}

rt::awaitable<Admission> new_transfer(Ctx& cx) {
  Inner& e = *cx.engine;
  const Control::Offer& offer = cx.offer;
  Settings settings = e.settings();
  std::optional<Trusted> peer = e.trusted.with([&](IdMap<Trusted>& m) -> std::optional<Trusted> {
    auto it = m.find(cx.session->peer_id());
    return it == m.end() ? std::nullopt : std::optional<Trusted>(it->second);
  });
  if (!peer) co_return reject("policy");

  fs::path dest = destination(settings.receive_dir, settings.sender_folders, peer->name);
  std::vector<protocol::ManifestItem> items = cx.items;
  Result<std::vector<std::string>> conflicts;
  try {
    auto list_existing = [dest, items]() -> Result<std::vector<std::string>> {
      std::error_code ec;
      fs::create_directories(dest, ec);
      if (ec) return fail(ec.message());
      return existing_names(dest, items);
    };
    conflicts = co_await rt::blocking(std::move(list_existing));
  } catch (const std::exception& ex) {
    conflicts = fail(ex.what());
  }
  if (!conflicts) co_return reject("disk");
  std::optional<std::uint64_t> free = free_space(dest);
  if (free && *free < space_needed(offer.size)) co_return reject("no-space");

  std::string name = clean_name(offer.name);
  std::string choice = settings.conflict_policy == "ask" ? "rename" : settings.conflict_policy;
  bool approved = e.approved_senders.with([&](IdSet& s) { return s.contains(peer->id); });
  if (auto_accept(settings, peer->auto_receive, !conflicts->empty(), offer.size, approved)) {
    e.emit(Event::notify("incomingAuto", name, peer->name));
  } else {
    Control waiting = Control::Waiting{offer.s};
    if (Result<> r = co_await cx.session->send_control(std::move(waiting)); !r)
      co_return quiet(r.error());
    std::pair<rt::Sender<transfer::ApprovalAnswer>, rt::Receiver<transfer::ApprovalAnswer>> ends =
        rt::channel<transfer::ApprovalAnswer>(1);
    rt::Sender<transfer::ApprovalAnswer> answer_tx = std::move(ends.first);
    rt::Receiver<transfer::ApprovalAnswer> answer_rx = std::move(ends.second);
    // Every approval expires: one that waits for ever holds the stream and
    // its manifest for as long as nobody answers.
    const MonoClock::time_point deadline = MonoClock::now() + kApprovalWait;
    transfer::Approval approval;
    approval.free_space = free;
    approval.expires_at = now_ms() + 120000;
    approval.transfer_id = offer.id;
    approval.peer_id = peer->id;
    approval.peer_name = peer->name;
    approval.name = name;
    // Shown to the user: cleaned of direction overrides, escapes and line
    // feeds, like the transfer's name.
    for (const std::string& c : *conflicts)
      approval.conflicts.push_back(clean_name(c));
    for (std::size_t i = 0; i < items.size() && i < 50; ++i)
      approval.files.push_back(validation::clean_display_name(items[i].p, "?"));
    approval.total_size = offer.size;
    approval.file_count = static_cast<std::uint32_t>(
        std::count_if(items.begin(), items.end(), [](const auto& i) { return !i.is_dir(); }));
    approval.answer = std::move(answer_tx);
    e.approvals.with(
        [&](IdMap<transfer::Approval>& m) { m.insert_or_assign(offer.id, std::move(approval)); });
    e.emit(Event::notify("incoming", name, peer->name));
    e.changed();

    std::optional<Stop> stop;
    std::optional<transfer::ApprovalAnswer> answer;
    while (!stop && !answer) {
      auto event =
          co_await rt::first_of(answer_rx.recv(), cx.incoming.recv(), rt::sleep_until(deadline));
      if (event.index() == 0) {
        auto& a = std::get<0>(event);
        if (!a || !a->approved)
          stop = Stop{Stop::Declined, {}};
        else
          answer = std::move(*a);
      } else if (event.index() == 1) {
        auto& item = std::get<1>(event);
        if (!item) {
          stop = Stop{Stop::Quiet, {}};
        } else if (const Control* c = std::get_if<Control>(&*item); c && c->as<Control::Cancel>()) {
          stop = Stop{Stop::Cancelled, {}};
        }
      } else {
        stop = reject("timeout");
      }
    }
    e.approvals.with([&](IdMap<transfer::Approval>& m) { m.erase(offer.id); });
    e.changed();
    if (stop) co_return *stop;
    if (answer->conflict && parse_conflict(*answer->conflict)) choice = *answer->conflict;
    e.approved_senders.with([&](IdSet& s) { s.insert(peer->id); });
  }

  TransferView view;
  view.id = offer.id;
  view.direction = "receive";
  view.peer_id = peer->id;
  view.peer_name = peer->name;
  view.name = name;
  view.kind = offer.kind;
  if (offer.kind == "file" && !items.empty() && items[0].t) view.mime = *items[0].t;
  view.status = Status::Pending;
  view.verification = "pending";
  view.total_size = offer.size;
  view.file_count = static_cast<std::uint32_t>(
      std::count_if(items.begin(), items.end(), [](const auto& i) { return !i.is_dir(); }));
  view.chunk_size = offer.chunk;
  view.chunk_count = 0;
  for (const auto& i : items)
    view.chunk_count += chunker::chunk_count(i.s, offer.chunk);
  view.relay = cx.session->relay();
  view.created_at = now_ms();
  view.path = dest.string();

  Conflict conflict = parse_conflict(choice).value_or(Conflict::rename);
  PlanRules rules{conflict, settings.keep_structure, settings.skip_duplicates};
  std::vector<PlanEntry> plan_entries;
  try {
    auto make_plan = [dest, items, rules] { return plan(dest, items, rules); };
    plan_entries = co_await rt::blocking(std::move(make_plan));
  } catch (const std::exception& ex) {
    co_return quiet(Error{ex.what()});
  }
  std::vector<StoredFile> files;
  files.reserve(plan_entries.size());
  for (const PlanEntry& p : plan_entries)
    files.push_back(StoredFile{p.item, p.dest, "pending", std::nullopt, p.index});
  StoredTransfer stored{view, cx.hash, dest.string(), std::string(conflict_word(conflict)), false};
  Result<> inserted = e.db.with([&](Db& d) { return d.insert_transfer(stored, files); });
  if (!inserted) co_return quiet(inserted.error());

  std::shared_ptr<Transfer> t = Transfer::make(view, false, true);
  // Owned by this task from here on: a cancel leaves the partial folder to it.
  t->started.store(true);
  e.transfers.with([&](IdMap<TransferPtr>& m) { m.insert_or_assign(t->id, t); });

  auto st = std::make_unique<State>();
  st->engine = cx.engine;
  st->transfer = t;
  st->session = cx.session;
  st->stream = offer.s;
  st->chunk_size = offer.chunk;
  st->receive_dir = dest;
  st->partial_dir = partial_folder(dest, t->id);
  st->plan = std::move(plan_entries);
  st->conflict = conflict;
  co_return Admitted{std::move(st)};
}

rt::awaitable<Admission> run(Ctx& cx) {
  if (std::optional<Stop> stop = co_await read_manifest(cx)) co_return *stop;
  Result<std::optional<StoredTransfer>> row =
      cx.engine->db.with([&](Db& d) { return d.transfer(cx.offer.id); });
  if (!row) co_return quiet(row.error());
  if (*row) {
    auto r_ = co_await resumption(cx, **row);
    co_return r_;
  }
  auto r_ = co_await new_transfer(cx);
  co_return r_;
}

rt::awaitable<void> echo_complete(Ctx& cx) {
  for (std::uint32_t f = 0; f < cx.offer.files; ++f) {
    Control have = Control::Have{cx.offer.s, f, {}, true};
    if (!co_await cx.session->send_control(std::move(have))) co_return;
  }
  Control accept = Control::Accept{cx.offer.s};
  if (!co_await cx.session->send_control(std::move(accept))) co_return;
  for (;;) {
    std::optional<Incoming> item = co_await cx.incoming.recv();
    if (!item) co_return;
    if (const Control* c = std::get_if<Control>(&*item); c && c->as<Control::End>()) {
      Control complete = Control::Complete{cx.offer.s};
      (void)co_await cx.session->send_control(std::move(complete));
    }
  }
}

rt::awaitable<void> data(Ctx& cx, State& st) {
  Inner& e = *cx.engine;
  Transfer& t = *st.transfer;
  std::string sid = cx.session->id();
  (void)e.db.with([&](Db& d) { return d.session_start(sid, t.id, cx.session->relay()); });
  std::optional<End> end = co_await take_buffer(st, cx.incoming);
  if (!end) end = co_await prepare(st);
  if (!end) end = co_await receive_frames(st, cx.incoming);
  // The partial file stays open until the writes still running have ended.
  for (; st.outstanding > 0; --st.outstanding)
    if (!co_await st.written.recv()) break;
  st.close_file();
  std::string_view reason = "lost";
  Control complete = Control::Complete{st.stream};
  Control error = Control::Error{st.stream, end->code};
  Control cancel = Control::Cancel{st.stream};
  switch (end->kind) {
    case End::Finished:
      e.set_status(t, Status::Completed);
      e.discard_partial(t.id);
      (void)co_await st.send(std::move(complete));
      reason = "done";
      break;
    case End::Failed:
      (void)co_await st.send(std::move(error));
      e.set_status(t, Status::Failed, end->code);
      reason = "failed";
      break;
    case End::PeerCancelled:
      e.set_status(t, Status::Cancelled);
      e.discard_partial(t.id);
      reason = "cancelled";
      break;
    case End::CancelledHere:
      (void)co_await st.send(std::move(cancel));
      e.set_status(t, Status::Cancelled);
      e.discard_partial(t.id);
      reason = "cancelled";
      break;
    case End::Broken:
      e.interrupted(t, "connection-lost");
      break;
  }
  (void)e.db.with([&](Db& d) { return d.session_end(sid, t.id, reason); });
  t.started.store(false);
}

}  // namespace

bool auto_accept(const Settings& settings, bool device_auto_receive, bool has_conflicts,
                 std::uint64_t size, bool approved_sender) {
  if (!settings.auto_receive || !device_auto_receive) return false;
  if (settings.max_auto_receive_mb != 0) {
    constexpr std::uint64_t kMiB = 1048576;
    std::uint64_t limit =
        settings.max_auto_receive_mb > std::numeric_limits<std::uint64_t>::max() / kMiB
            ? std::numeric_limits<std::uint64_t>::max()
            : settings.max_auto_receive_mb * kMiB;
    if (size > limit) return false;
  }
  if (settings.conflict_policy == "ask" && has_conflicts) return false;
  if (settings.receive_policy == "autoTrusted") return true;
  return settings.receive_policy == "trustedOnly" && approved_sender;
}

std::uint64_t space_needed(std::uint64_t size) noexcept {
  return size > std::numeric_limits<std::uint64_t>::max() - kSpareBytes
             ? std::numeric_limits<std::uint64_t>::max()
             : size + kSpareBytes;
}

std::string disk_error(int err) {
  receiver_log().warn("{}", std::strerror(err));
  return err == ENOSPC || err == EDQUOT ? "no-space" : "disk";
}

std::string disk_error(const Error& error) {
  receiver_log().warn("{}", error.code);
  return error.os == ENOSPC || error.os == EDQUOT ? "no-space" : "disk";
}

std::string known_code(std::string_view code) {
  for (std::string_view known :
       {"disk", "no-space", "integrity", "source-missing", "source-changed"})
    if (code == known) return std::string(code);
  return "peer-error";
}

void set_free_space_probe(FreeSpace probe) {
  std::lock_guard lock(probe_mutex);
  probe_override = std::move(probe);
}

rt::awaitable<void> task(std::shared_ptr<Inner> engine, ChannelSessionPtr session,
                         Control::Offer offer, rt::Receiver<Incoming> incoming) {
  std::uint32_t s = offer.s;
  if (!check_offer(offer)) {
    Control invalid = Control::Reject{s, "invalid"};
    (void)co_await session->send_control(std::move(invalid));
    session->close_stream(s);
    co_return;
  }
  Ctx cx{engine, session, std::move(offer), incoming, {}, {}};
  Admission admission = co_await run(cx);
  if (auto* admitted = std::get_if<Admitted>(&admission)) {
    co_await data(cx, *admitted->state);
  } else if (std::holds_alternative<Echo>(admission)) {
    co_await echo_complete(cx);
  } else {
    const Stop& stop = std::get<Stop>(admission);
    Control rejected = Control::Reject{s, stop.kind == Stop::Reject ? stop.reason : "declined"};
    switch (stop.kind) {
      case Stop::Reject:
        (void)co_await session->send_control(std::move(rejected));
        if (stop.reason == "no-space") {
          engine->emit(Event::notify("noSpace", "", ""));
          engine->toast("error", "no-space");
        }
        break;
      case Stop::Declined:
        (void)co_await session->send_control(std::move(rejected));
        break;
      case Stop::Cancelled:
      case Stop::Quiet:
        engine->approvals.with([&](IdMap<transfer::Approval>& m) { m.erase(cx.offer.id); });
        engine->changed();
        break;
    }
  }
  session->close_stream(s);
}

}  // namespace korvexa::receiver
