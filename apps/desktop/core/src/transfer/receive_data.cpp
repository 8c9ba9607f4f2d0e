/*
 * Turns the frames and control messages of one incoming transfer into finished files. Data frames
 * fill one buffer; a chunk end hands it to a job on the blocking pool that hashes, writes and
 * records it, and the results are acknowledged in chunk order. A file end waits for those writes,
 * re-reads the partial file, asks again for what is missing or damaged, and otherwise moves it
 * into place. The steps share State and run one after another in a single coroutine. Each returns
 * an End to stop the receive, or nullopt to go on. prepare must have opened the partial folder
 * before receive_frames runs.
 */
#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <span>
#include <thread>
#include <variant>

#include <boost/asio/post.hpp>

#include "base/base64url.hpp"
#include "base/log.hpp"
#include "rt/time.hpp"
#include "transfer/receive_state.hpp"
#include "transfer/receiver.hpp"
#include "validation/validation.hpp"

// The data path of a receive: frames into chunks, each chunk checked and
// written into its partial file, file ends checked whole and moved into
// place.
namespace korvexa::receiver {

// An end that carries a code, such as "protocol", "disk", "integrity" or "timeout".
End failed(std::string code) {
  return {End::Failed, std::move(code)};
}

// For a send or a database call that failed: the code goes to the log only, and the End carries an
// empty one.
End broken(const Error& e) {
  receiver_log().info("receive: {}", e.code);
  return {End::Broken, {}};
}

namespace {

rt::awaitable<std::optional<End>> set_paused(State& st, bool paused, bool tell) {
  // Also stops echoes. When the peer pauses, on_item sets ctl and calls this with tell false; when
  // the loop then sees the ctl change it calls again with tell true, finds the state already equal
  // and sends nothing back.
  if (st.paused == paused) co_return std::nullopt;
  st.paused = paused;
  if (tell) {
    Control c = paused ? Control(Control::Pause{st.stream}) : Control(Control::Resume{st.stream});
    if (Result<> r = co_await st.send(std::move(c)); !r) co_return broken(r.error());
  }
  st.engine->set_status(*st.transfer, paused ? Status::Paused : Status::Transferring);
  co_return std::nullopt;
}

}  // namespace

// The share of the engine's budget for the first chunk buffer, before data
// is accepted: the sender waits for "accept" meanwhile, and the stream is
// still read, so that its channel never holds the session back.
rt::awaitable<std::optional<End>> take_buffer(State& st, rt::Receiver<Incoming>& incoming) {
  const std::shared_ptr<transfer::BytePool>& pool = st.engine->chunk_budget.receives;
  for (;;) {
    // Whichever is ready first wins. Each pass asks the pool afresh, and whatever arrives
    // meanwhile is read and dropped, except a cancel or the closing of the channel.
    auto event = co_await rt::first_of(pool->take(st.chunk_size), incoming.recv());
    if (event.index() == 0) {
      st.buffer_permit = std::get<0>(std::move(event));
      // on_data never lets the buffer grow past the length of its chunk, so with this capacity its
      // inserts do not reallocate.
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
    // The job holds copies, as it runs on another thread than this coroutine.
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
  // Kept open for the whole receive: part files are opened relative to this descriptor, so
  // renaming or replacing the folder's path later does not redirect them.
  st.partial_fd = std::move(*folder);
  std::uint64_t done_bytes = 0;
  for (PlanEntry& e : st.plan) {
    // Skipped by the plan or done earlier: an empty list of runs with the flag true tells the
    // sender that the whole file is held, and its full size counts as progress.
    if (e.state != FileState::pending) {
      done_bytes += e.item.s;
      Control have = Control::Have{st.stream, e.index, {}, true};
      if (Result<> r = co_await st.send(std::move(have)); !r) co_return broken(r.error());
      // Only a skip is new to the database here, and it is recorded without a final path.
      if (e.state == FileState::skipped) {
        Result<> r = st.engine->db.with(
            [&](Db& d) { return d.file_done(st.transfer->id, e.index, "skipped", std::nullopt); });
        if (!r) co_return broken(r.error());
      }
      continue;
    }
    // A folder has no data and gets no file end, so it is settled here. Left pending, it would
    // make the final check in on_item fail with "protocol".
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
    // A pending file with chunks kept from before: only these are announced, and the sender is
    // left to send the rest. A file with none gets no "have" at all.
    auto held = st.received.find(e.index);
    if (held == st.received.end() || held->second.empty()) continue;
    std::vector<std::uint32_t> chunks;
    for (const auto& held_chunk : held->second) {
      done_bytes += st.length(e.index, held_chunk.first);
      chunks.push_back(held_chunk.first);
    }
    std::vector<std::array<std::uint32_t, 2>> runs = resume::have_ranges(chunks);
    // A long list is split over several messages of at most kHaveRuns runs each: with kHaveRuns +
    // 1 runs, the second message carries just one.
    for (std::size_t i = 0; i < runs.size(); i += kHaveRuns) {
      std::size_t n = std::min(kHaveRuns, runs.size() - i);
      Control::Have have{st.stream, e.index, {runs.begin() + i, runs.begin() + i + n}, false};
      if (Result<> r = co_await st.send(std::move(have)); !r) co_return broken(r.error());
    }
  }
  st.count_settled();
  set_done_files(st);
  // Stored rather than added: what is already held counts as progress from the start, and
  // finish_oldest adds to it only for chunks that are new.
  st.transfer->live_bytes.store(done_bytes);
  st.engine->set_status(*st.transfer, Status::Transferring);
  st.last_item = MonoClock::now();  // the idle deadline counts from "accept"
  Control accept = Control::Accept{st.stream};
  if (Result<> r = co_await st.send(std::move(accept)); !r) co_return broken(r.error());
  co_return std::nullopt;
}

namespace {

// Forgets the listed chunks in memory and in the database, then asks the sender for them again.
// The next file end for this file repeats the whole check.
rt::awaitable<std::optional<End>> missing_request(State& st, std::uint32_t f,
                                                  std::vector<std::uint32_t> list) {
  // Counted per file, so a file that never comes out right ends the receive: the request after
  // number kMaxMissingRequests is not sent.
  if (++st.requests[f] > kMaxMissingRequests) co_return failed("integrity");
  auto& got = st.received[f];
  for (std::uint32_t c : list) {
    // A damaged chunk was counted as held and is taken off the progress; one that never arrived is
    // not in the map and changes nothing.
    if (got.erase(c) != 0) {
      std::uint64_t n = st.length(f, c);
      std::uint64_t live = st.transfer->live_bytes.load();
      // Clamped because the counter is unsigned: with 100 bytes live and a chunk of 65536,
      // subtracting the full length would wrap to a huge number.
      st.transfer->live_bytes.fetch_sub(std::min(live, n));
    }
  }
  Result<> r = st.engine->db.with([&](Db& d) { return d.del_chunks(st.transfer->id, f, list); });
  if (!r) co_return broken(r.error());
  // Only the message is shortened. The chunks cut from it are already forgotten above, so the next
  // file end finds them missing and lists them in a further request.
  if (list.size() > kMissingListed) list.resize(kMissingListed);
  Control missing = Control::Missing{st.stream, f, std::move(list)};
  if (Result<> s = co_await st.send(std::move(missing)); !s) co_return broken(s.error());
  co_return std::nullopt;
}

// Frames of a chunk must arrive in order and without gaps. For a chunk of 65536 bytes, a frame at
// offset 0 with 40000 bytes must be followed by one at offset 40000 with at most 25536.
rt::awaitable<std::optional<End>> on_data(State& st, const Frame::Data& d) {
  // The range checks come first, since the file and chunk numbers are the peer's and are used as
  // indexes below.
  if (!st.receivable(d.file) || d.chunk >= st.count(d.file)) co_return failed("protocol");
  // Offset 0 starts a chunk and discards whatever an unfinished one left in the buffer.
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
  // On a mismatch nothing is written or recorded and no error is set; the result only says that
  // the chunk did not match.
  out.match = protocol::sha256(buffer) == digest;
  if (out.match) {
    std::size_t done = 0;
    while (done < buffer.size()) {
      // pwrite takes its own position, so several jobs can write through the same descriptor at
      // once. It may write less than asked, hence the loop; a return of 0 is turned into EIO, as
      // retrying it could loop for ever.
      ssize_t n = ::pwrite(fd, buffer.data() + done, buffer.size() - done,
                           static_cast<off_t>(offset + done));
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) {
        out.err = n < 0 ? errno : EIO;
        break;
      }
      done += static_cast<std::size_t>(n);
    }
    // Recorded only after every byte was written, so that a resume does not count on a chunk whose
    // write failed.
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
  // outstanding counts jobs whose result has not been received yet; a result parked in early no
  // longer counts, though its chunk is still unacknowledged in writing.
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
  // Needs at least one entry in writing. If write 4 is the oldest and write 5 ends first, the
  // result of 5 is parked in early until 4 has arrived and been acknowledged.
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
  // Handed back before the result is judged, and with its permit, so on_chunk_end can rely on a
  // spare after each successful call.
  st.spares.push_back(Buffer{std::move(got->buffer), std::move(got->permit)});
  if (got->err != 0) co_return failed(disk_error(got->err));
  if (got->record) co_return failed(disk_error(*got->record));
  if (got->match) {
    // True only for a chunk not held before. One that is sent twice replaces its digest but is not
    // counted twice.
    bool fresh = st.received[w.file].insert_or_assign(w.chunk, w.digest).second;
    if (fresh) {
      st.transfer->live_bytes.fetch_add(w.length);
      std::lock_guard lock(st.transfer->mutex);
      st.transfer->state.moved_bytes += w.length;
    }
  }
  // A chunk that did not match is acknowledged with false. It is not entered as held, so unless a
  // good copy comes, the file end lists it as missing.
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
    // The oldest write has to be here, or finish_oldest would wait. With writes 4, 5 and 6 in
    // flight and 5 and 6 back, nothing is acknowledged; once 4 arrives, one call acknowledges all
    // three.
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
  // The end must belong to the chunk being collected, and the announced length, the bytes received
  // and the length computed from the manifest must all agree.
  if (st.buf_file != e.file || st.buf_chunk != e.chunk || e.length != expected ||
      st.buffer.size() != expected)
    co_return failed("protocol");
  if (st.fd_file != e.file) {
    // Jobs hold the bare descriptor number. Closing it under a running write would make that write
    // fail or land in whatever file gets the number next.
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
  // Identifies this write by number, as the same chunk can be in flight twice if the peer sends it
  // again.
  const std::uint64_t seq = st.next_seq++;
  st.writing.push_back(State::Write{seq, e.file, e.chunk, expected, e.digest});
  ++st.outstanding;
  // The chunk number is widened before the multiplication: chunk 512 of 8388608 bytes starts at
  // 4294967296, which would be 0 in 32 bits. Buffer and permit move along, so the budget stays
  // charged while the job runs.
  auto job = [seq, buffer = std::move(st.buffer), permit = std::move(st.buffer_permit), fd = st.fd,
              offset = static_cast<std::uint64_t>(e.chunk) * st.chunk_size, engine = st.engine,
              id = st.transfer->id, digest = e.digest, file = e.file, chunk = e.chunk,
              tx = st.written_tx]() mutable {
    Written out;
    try {
      out = check_and_write(std::move(buffer), fd, offset, *engine, id, digest, file, chunk);
    } catch (const std::exception&) {
      // An exception still has to yield a result, or finish_oldest would wait for one that never
      // comes.
      out.err = EIO;
    }
    out.seq = seq;
    out.permit = std::move(permit);
    (void)tx.try_send(std::move(out));
  };
  boost::asio::post(rt::current_runtime().blocking_pool(), std::move(job));
  // No chunk is open now: until a frame with offset 0 arrives, further data or a second chunk end
  // is a protocol failure.
  st.buf_file = kNoFile;
  // The next chunk's buffer: one back from a write, else a new one while
  // the budget has room, else the oldest write's once it is done.
  if (st.spares.empty()) {
    // try_take does not wait. Without room, finish_oldest frees a buffer instead; the write queued
    // above guarantees that there is one to wait for.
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
  // A buffer back from a write still holds the old chunk; clearing drops the bytes but keeps the
  // capacity.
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
  // At most 4 threads, half the cores, and 16 records for each. With 8 cores, 70 records give
  // min(4, 4, 4) = 4 threads, and fewer than 32 records are checked on the calling thread alone.
  // The max covers hardware_concurrency returning 0.
  std::size_t threads = std::min<std::size_t>(
      {4, std::max(1u, std::thread::hardware_concurrency() / 2), records.size() / kMinPerThread});
  if (threads <= 1) return verifier::damaged_chunks(part, size, chunk_size, records);
  std::vector<std::vector<std::uint32_t>> found(threads);
  // Rounded up so that no record is left over: 70 records on 4 threads make slices of 18, 18, 18
  // and 16.
  std::size_t per = (records.size() + threads - 1) / threads;
  auto slice = [&](std::size_t i) {
    std::size_t from = i * per;
    std::size_t n = std::min(per, records.size() - std::min(from, records.size()));
    // Each thread writes only its own entry of found, so no lock is needed before the joins.
    found[i] = verifier::damaged_chunks(part, size, chunk_size, records.subspan(from, n));
  };
  std::vector<std::thread> helpers;
  for (std::size_t i = 1; i < threads; ++i)
    helpers.emplace_back(slice, i);
  slice(0);
  for (std::thread& h : helpers)
    h.join();
  std::vector<std::uint32_t> all;
  // Joined in slice order, not in the order the threads finish, which keeps the result in list
  // order.
  for (auto& f : found)
    all.insert(all.end(), f.begin(), f.end());
  return all;
}

// What the whole-file check yields: the chunks whose bytes on disk no longer match, and the
// base64url SHA-256 over all chunk digests in sequence.
struct Checked {
  std::vector<std::uint32_t> damaged;
  std::string root;
};

rt::awaitable<std::optional<End>> on_file_end(State& st, const Control::FileEnd& m) {
  std::uint32_t f = m.f;
  if (!st.receivable(f)) co_return failed("protocol");
  // Chunks still being written are not in received yet and would be taken for missing.
  if (std::optional<End> end = co_await finish_write(st)) co_return end;
  auto& got = st.received[f];
  std::vector<std::uint32_t> missing;
  for (std::uint32_t c = 0, n = st.count(f); c < n; ++c)
    if (!got.contains(c)) missing.push_back(c);
  // Missing chunks are requested before the file is read back, so an incomplete file costs no
  // whole-file check.
  if (!missing.empty()) {
    auto r_ = co_await missing_request(st, f, std::move(missing));
    co_return r_;
  }

  const PlanEntry& entry = st.plan[f];
  // The status changes only for files above kVerifyShown, and not while paused, where the switch
  // back to "transferring" would hide the pause.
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
  // At this point the bytes on disk match every recorded digest, so a different root means that
  // the sender's list of digests is another one. Nothing is requested again; the receive ends.
  if (checked->root != m.root) co_return failed("integrity");

  fs::path dest = st.receive_dir;
  std::string relative = entry.dest;
  Conflict conflict = st.conflict;
  std::int64_t mtime = entry.item.m;
  Result<fs::path> placed;
  try {
    auto move_into_place = [dest, folder, f, relative, conflict, mtime] {
      // The name may be taken since the plan was made, so place applies the conflict rule once
      // more and returns the path really used.
      return place(dest, folder, part_name(f), relative, conflict, mtime);
    };
    placed = co_await rt::blocking(std::move(move_into_place));
  } catch (const std::exception& ex) {
    placed = fail(ex.what());
  }
  if (!placed) co_return failed(disk_error(placed.error()));
  std::string final_path = placed->string();
  // The order matters: the file is moved, then recorded, and only then confirmed with FileOk, so
  // the sender never gets a confirmation for a file that is not in place and on record.
  Result<> r = st.engine->db.with(
      [&](Db& d) { return d.file_done(st.transfer->id, f, "done", final_path); });
  if (!r) co_return broken(r.error());
  st.plan[f].state = FileState::done;
  st.plan[f].final_path = final_path;
  ++st.settled;
  // The digests are no longer needed. This ends the life of the map that got refers to.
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
    // The end of the stream counts only when no file is left pending; writes in flight are awaited
    // first so that their errors still surface.
    if (std::optional<End> end = co_await finish_write(st)) co_return end;
    for (const PlanEntry& e : st.plan)
      if (e.state == FileState::pending) co_return failed("protocol");
    // Lifts a pause that is still on, without telling the peer.
    if (auto e = co_await set_paused(st, false, false)) co_return e;
    st.engine->set_status(*st.transfer, Status::Verifying);
    co_return End{End::Finished, {}};
  }
  if (c.as<Control::Pause>() || c.as<Control::Resume>()) {
    bool pause = c.as<Control::Pause>() != nullptr;
    {
      // The lock ends with this block, so it is not held across the co_await below, where the
      // coroutine may be suspended.
      std::lock_guard lock(st.transfer->mutex);
      st.transfer->state.user_paused = pause;
    }
    st.transfer->ctl.set(pause ? Ctl::Pause : Ctl::Go);
    auto r_ = co_await set_paused(st, pause, false);
    co_return r_;
  }
  if (c.as<Control::Cancel>()) co_return End{End::PeerCancelled, {}};
  if (const auto* err = c.as<Control::Error>()) co_return failed(known_code(err->code));
  // Other control messages are ignored, but they still count as activity for the idle deadline.
  co_return std::nullopt;
}

}  // namespace

rt::awaitable<End> receive_frames(State& st, rt::Receiver<Incoming>& incoming) {
  rt::WatchReceiver<Ctl> ctl = st.transfer->ctl.subscribe();
  auto on_ctl = [&]() -> rt::awaitable<std::optional<End>> {
    Ctl now = ctl.get_and_mark_seen();
    if (now == Ctl::Cancel) co_return End{End::CancelledHere, {}};
    auto r_ = co_await set_paused(st, now == Ctl::Pause, true);
    co_return r_;
  };
  // The channel has closed: a cancel already set in ctl makes this a cancelled transfer rather
  // than a broken one.
  auto on_closed = [&]() {
    return st.transfer->ctl.get() == Ctl::Cancel ? End{End::PeerCancelled, {}}
                                                 : End{End::Broken, {}};
  };
  // A peer that sends nothing while the stream is not paused would keep
  // the transfer "transferring" for ever.
  MonoClock::time_point& last_item = st.last_item;
  for (;;) {
    std::optional<End> end;
    // A local pause or cancel goes before frames already waiting, so a full queue cannot delay it.
    if (ctl.has_changed()) {
      end = co_await on_ctl();
    } else if (std::optional<Incoming> item = incoming.try_recv()) {
      last_item = MonoClock::now();
      end = co_await on_item(st, std::move(*item));
    } else if (st.writing.empty()) {
      // Counted from the last item, so a ctl change does not extend it. While paused the deadline
      // is a year off, which in effect switches it off.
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
        // Parked first, then finish_ready acknowledges it if it is the oldest write; otherwise it
        // stays in early until its turn.
        arrived(st, std::move(*w));
        end = co_await finish_ready(st);
      }
    }
    // An end such as a cancel leaves at once, without waiting for writes still running;
    // st.outstanding tells how many results are still due.
    if (end) co_return std::move(*end);
  }
}

}  // namespace korvexa::receiver
