/*
 * Runs one outgoing transfer over one session stream. start launches task, which connects, opens
 * the stream and hands both to a Run; the Run offers the files, waits for the peer's answer, then
 * sends chunks until the peer reports completion. A single loop handles control changes, peer
 * messages, resends and fresh chunks one at a time, so the Run's own fields need no lock, while
 * the shared Transfer state is changed under its mutex. How the Run ends decides what the peer is
 * told and which status finish sets.
 */
#include "transfer/sender.hpp"

#include <algorithm>
#include <deque>
#include <map>
#include <optional>
#include <set>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include "base/log.hpp"
#include "engine/inner.hpp"
#include "protocol/frame.hpp"
#include "rt/time.hpp"
#include "session/session.hpp"
#include "transfer/chunker.hpp"
#include "transfer/verifier.hpp"

namespace korvexa::sender {
namespace {

using protocol::Control;
using session::ChannelSessionPtr;
using session::Incoming;
using transfer::Ctl;
using transfer::Status;
using transfer::Transfer;

spdlog::logger& sender_log() {
  return log::target("korvexa_core::transfer::sender");
}

Outcome done() {
  return {Outcome::Done, {}};
}
Outcome cancelled() {
  return {Outcome::Cancelled, {}};
}
// A lasting failure, whose code goes to the peer and into the status. An error Result made with
// fail(...) is different: task keeps its Interrupted outcome for it, so the transfer gets a next
// try.
Outcome failed(std::string code) {
  return {Outcome::Failed, std::move(code)};
}
Outcome interrupted() {
  return {Outcome::Interrupted, {}};
}

// The state of one send on one stream.
class Run {
 public:
  Run(std::shared_ptr<Inner> inner, std::shared_ptr<Transfer> t, ChannelSessionPtr session,
      rt::Receiver<Incoming>& incoming, std::uint32_t stream, bool resumed)
      : inner_(std::move(inner)),
        t_(std::move(t)),
        session_(std::move(session)),
        incoming_(incoming),
        stream_(stream),
        resumed_(resumed) {}

  rt::awaitable<Result<Outcome>> send();

 private:
  // What a reaction decided: keep going, or end with an outcome or error.
  using Step = std::optional<Result<Outcome>>;

  [[nodiscard]] std::uint32_t count(std::uint32_t f) const {
    return chunker::chunk_count(files_[f].item.s, chunk_);
  }
  [[nodiscard]] std::uint32_t length(std::uint32_t f, std::uint32_t c) const {
    return verifier::chunk_length(files_[f].item.s, chunk_, c);
  }
  [[nodiscard]] std::uint32_t done_files() const { return ok_non_folders_; }
  // Adds f to ok_files_, keeping the count of files (not folders) in it.
  void mark_ok(std::uint32_t f) {
    if (ok_files_.insert(f).second && !files_[f].item.is_dir()) ++ok_non_folders_;
  }
  [[nodiscard]] chunker::SourceFile source(std::uint32_t f) const {
    return chunker::SourceFile{files_[f].local, files_[f].item.s, files_[f].item.m, f};
  }
  void set_done_files() {
    std::uint32_t n = done_files();
    std::lock_guard lock(t_->mutex);
    t_->state.view.done_files = n;
  }

  rt::awaitable<Result<>> control(Control c) { return session_->send_control(std::move(c)); }

  rt::awaitable<Result<>> offer_and_manifest(const TransferView& view);
  rt::awaitable<Step> answer_phase();
  rt::awaitable<Result<>> begin_data();
  rt::awaitable<Step> data_loop();
  rt::awaitable<Step> on_control_change();
  rt::awaitable<Step> on_message(std::optional<Incoming> item);
  rt::awaitable<Step> on_read(std::optional<chunker::Read_> item);
  rt::awaitable<Step> resend_one();

  rt::awaitable<Result<>> send_chunk(std::uint32_t f, std::uint32_t c, protocol::SharedBytes bytes,
                                     const std::array<std::uint8_t, 32>& digest);
  rt::awaitable<Result<>> set_paused(bool paused, bool tell);

  std::shared_ptr<Inner> inner_;
  std::shared_ptr<Transfer> t_;
  ChannelSessionPtr session_;
  rt::Receiver<Incoming>& incoming_;
  const std::uint32_t stream_;
  const bool resumed_;

  std::vector<StoredFile> files_;
  std::uint32_t chunk_ = 0;
  // Files the peer has confirmed, plus all folders once the data phase begins. Its size is
  // compared with files_ to decide when to send End.
  std::set<std::uint32_t> ok_files_;
  std::uint32_t ok_non_folders_ = 0;
  // Filled when the reader finishes a file, just before its FileEnd goes out. A Missing for a file
  // not in here is a protocol error.
  std::unordered_map<std::uint32_t, std::string> roots_;
  std::unordered_map<std::uint32_t, std::uint32_t> retries_;
  // resend_ queues single chunks as (file, chunk); resending_ holds the files whose repeated
  // FileEnd is still owed.
  std::unordered_set<std::uint32_t> resending_;
  std::deque<std::pair<std::uint32_t, std::uint32_t>> resend_;
  // Payload bytes of chunks sent but not yet acknowledged, whether the acknowledgement will be
  // good or bad.
  std::uint64_t in_flight_ = 0;
  bool paused_ = false;

  rt::WatchReceiver<Ctl> ctl_;
  chunker::HaveMap have_;
  rt::Receiver<chunker::Read_> reader_;
  bool reader_open_ = false;
  bool end_sent_ = false;
  std::uint64_t window_ = kWindow;
};

// Sends the offer, the file list in batches and a closing hash over the whole list. The hash
// covers the items in the order of files_, and the peer names files by their index in that order,
// so files_ must not be reordered afterwards.
rt::awaitable<Result<>> Run::offer_and_manifest(const TransferView& view) {
  Control::Offer offer{stream_,   t_->id,          view.name,
                       view.kind, view.total_size, static_cast<std::uint32_t>(files_.size()),
                       chunk_,    resumed_};
  if (Result<> r = co_await control(std::move(offer)); !r) co_return r;

  std::vector<protocol::ManifestItem> all;
  all.reserve(files_.size());
  Control::Manifest batch{stream_, {}};
  std::size_t estimate = 0;
  for (const StoredFile& row : files_) {
    all.push_back(row.item);
    batch.items.push_back(row.item);
    // A rough size per item, the path plus 80 bytes for the rest. The batch is sent once the
    // estimate reaches the limit, so its last item may go beyond it.
    estimate += row.item.p.size() + 80;
    if (estimate >= kManifestBatch) {
      if (Result<> r = co_await control(std::move(batch)); !r) co_return r;
      batch = Control::Manifest{stream_, {}};
      estimate = 0;
    }
  }
  if (!batch.items.empty()) {
    if (Result<> r = co_await control(std::move(batch)); !r) co_return r;
  }
  Control end = Control::ManifestEnd{stream_, protocol::manifest_hash(all)};
  Result<> sent = co_await control(std::move(end));
  co_return sent;
}

// Collects what the peer already holds until it accepts. Returning no value means accepted; any
// other end is returned as an outcome. There is no time limit of its own here, since the peer may
// be waiting for its user.
rt::awaitable<Run::Step> Run::answer_phase() {
  for (;;) {
    auto event = co_await rt::first_of(ctl_.changed(), incoming_.recv());
    if (event.index() == 0) {
      // Only a cancel matters yet. A pause is marked as seen here, and send applies it after
      // begin_data by reading the current value.
      if (std::get<0>(event) && ctl_.get_and_mark_seen() == Ctl::Cancel) co_return cancelled();
      continue;
    }
    std::optional<Incoming> item = std::get<1>(std::move(event));
    if (!item) co_return interrupted();
    const Control* c = std::get_if<Control>(&*item);
    if (!c) continue;  // frames do not belong here
    if (c->as<Control::Waiting>()) {
      inner_->set_status(*t_, Status::WaitingApproval);
    } else if (const auto* have = c->as<Control::Have>()) {
      if (have->f >= files_.size()) co_return failed("protocol");
      if (have->done) {
        mark_ok(have->f);
        continue;
      }
      for (const std::array<std::uint32_t, 2>& run : have->r) {
        std::uint32_t a = run[0];
        std::uint32_t b = run[1];
        // Runs include both ends: [0,2] stands for chunks 0, 1 and 2. Checking the end against the
        // chunk count before the loop also bounds how much one run can insert.
        if (b >= count(have->f) || b < a) co_return failed("protocol");
        auto& set = have_[have->f];
        for (std::uint64_t x = a; x <= b; ++x)
          set.insert(static_cast<std::uint32_t>(x));
      }
    } else if (c->as<Control::Accept>()) {
      co_return std::nullopt;
    } else if (const auto* reject = c->as<Control::Reject>()) {
      co_return failed(reject->reason);
    } else if (const auto* error = c->as<Control::Error>()) {
      co_return failed(error->code);
    } else if (c->as<Control::Cancel>()) {
      co_return cancelled();
    }
  }
}

rt::awaitable<Result<>> Run::begin_data() {
  // Progress starts from what the peer holds: whole confirmed files, and the listed chunks of the
  // others. This has to be added up before have_ is moved into the reader below.
  std::uint64_t held = 0;
  for (std::uint32_t f = 0; f < files_.size(); ++f) {
    if (ok_files_.contains(f)) {
      held += files_[f].item.s;
    } else if (auto it = have_.find(f); it != have_.end()) {
      for (std::uint32_t c : it->second)
        held += length(f, c);
    }
  }
  t_->live_bytes.store(held);
  {
    std::uint32_t n = done_files();
    std::lock_guard lock(t_->mutex);
    t_->state.view.done_files = n;
    // The peer has accepted, so a later interruption starts again from the shortest retry delay.
    t_->state.attempts = 0;
  }
  if (resumed_) inner_->set_status(*t_, Status::Resuming);
  inner_->set_status(*t_, Status::Transferring);
  TransferView view = t_->view();
  inner_->emit(Event::notify("started", view.name, view.peer_name));

  std::vector<chunker::SourceFile> list;
  for (std::uint32_t f = 0; f < files_.size(); ++f)
    if (!files_[f].item.is_dir() && !ok_files_.contains(f)) list.push_back(source(f));
  // Folders carry no data and get no FileOk awaited for them; without this the End condition in
  // data_loop could not be met.
  for (std::uint32_t f = 0; f < files_.size(); ++f)
    if (files_[f].item.is_dir()) mark_ok(f);
  reader_ = chunker::spawn(std::move(list), chunk_, std::move(have_), inner_->chunk_budget.sends);
  reader_open_ = true;
  window_ = window_for(chunk_);
  co_return Result<>{};
}

// Goes through the phases in order. Errors from the database or the session come back as an error
// Result, not as a Failed outcome.
rt::awaitable<Result<Outcome>> Run::send() {
  Result<std::vector<StoredFile>> rows = inner_->db.with([&](Db& d) { return d.files(t_->id); });
  if (!rows) co_return fail(rows.error());
  files_ = std::move(*rows);

  TransferView view = t_->view();
  chunk_ = view.chunk_size;
  ctl_ = t_->ctl.subscribe();
  // A cancel or pause given while the session was being set up applies now.
  if (ctl_.get() == Ctl::Cancel) co_return cancelled();

  if (Result<> r = co_await offer_and_manifest(view); !r) co_return fail(r.error());
  if (Step s = co_await answer_phase()) co_return std::move(*s);
  if (Result<> r = co_await begin_data(); !r) co_return fail(r.error());
  // set_paused does nothing unless the status is Transferring, so a pause given earlier can only
  // take effect after begin_data.
  if (ctl_.get() == Ctl::Pause) {
    if (Result<> r = co_await set_paused(true, true); !r) co_return fail(r.error());
  }
  if (Step s = co_await data_loop()) co_return std::move(*s);
  co_return interrupted();
}

// Each round does one thing and then looks again, so a cancel or a peer message is taken before
// the next chunk. Resends come before fresh chunks, and the loop suspends only when nothing is
// ready.
rt::awaitable<Run::Step> Run::data_loop() {
  for (;;) {
    // End is sent once, when the reader has finished, no resend is owed and every entry is
    // confirmed. The loop then goes on until Complete or another ending arrives.
    if (!reader_open_ && !end_sent_ && resend_.empty() && resending_.empty() &&
        ok_files_.size() == files_.size()) {
      end_sent_ = true;
      // The last confirmation can arrive during a pause; the pause is dropped first, so the status
      // passes through Transferring on its way to Verifying.
      if (paused_) {
        paused_ = false;
        inner_->set_status(*t_, Status::Transferring);
      }
      inner_->set_status(*t_, Status::Verifying);
      Control end = Control::End{stream_};
      if (Result<> r = co_await control(std::move(end)); !r) co_return fail(r.error());
    }

    // Tested before a chunk, not against its size, so the window may be exceeded by less than one
    // chunk. With a window of 64 MiB and chunks of 16 MiB, sending goes on at 48 MiB
    // unacknowledged and stops at 64.
    bool open_window = !paused_ && in_flight_ < window_;
    bool can_resend = open_window && !resend_.empty();
    bool can_read = open_window && reader_open_ && resend_.empty();

    // What is ready now, in priority order, without suspending.
    if (ctl_.has_changed()) {
      if (Step s = co_await on_control_change()) co_return s;
      continue;
    }
    if (std::optional<Incoming> item = incoming_.try_recv()) {
      if (Step s = co_await on_message(std::move(item))) co_return s;
      continue;
    }
    if (can_resend) {
      if (Step s = co_await resend_one()) co_return s;
      continue;
    }
    if (can_read) {
      if (std::optional<chunker::Read_> item = reader_.try_recv()) {
        if (Step s = co_await on_read(std::move(item))) co_return s;
        continue;
      }
      auto event = co_await rt::first_of(ctl_.changed(), incoming_.recv(), reader_.recv());
      Step s;
      if (event.index() == 0)
        s = co_await on_control_change();
      else if (event.index() == 1)
        s = co_await on_message(std::get<1>(std::move(event)));
      else
        s = co_await on_read(std::get<2>(std::move(event)));
      if (s) co_return s;
      continue;
    }
    // Nothing may be sent now: paused, window full, or reader finished. Only a control change or a
    // peer message can alter that, so the reader is left out of the wait.
    auto event = co_await rt::first_of(ctl_.changed(), incoming_.recv());
    // No co_await inside a conditional expression: g++ 12 destroys its
    // result twice.
    Step s;
    if (event.index() == 0)
      s = co_await on_control_change();
    else
      s = co_await on_message(std::get<1>(std::move(event)));
    if (s) co_return s;
  }
}

// Also runs for changes that on_message made itself after a peer's Pause or Resume. paused_
// normally matches by then, so set_paused returns early and the peer does not get its own message
// back.
rt::awaitable<Run::Step> Run::on_control_change() {
  Ctl now = ctl_.get_and_mark_seen();
  if (now == Ctl::Cancel) co_return cancelled();
  if (Result<> r = co_await set_paused(now == Ctl::Pause, true); !r) co_return fail(r.error());
  co_return std::nullopt;
}

// Applies one message from the peer. Indexes in Ack and FileOk are checked before they are used,
// and a closed channel counts as an interruption.
rt::awaitable<Run::Step> Run::on_message(std::optional<Incoming> item) {
  if (!item) co_return interrupted();
  const Control* c = std::get_if<Control>(&*item);
  if (!c) co_return std::nullopt;
  if (const auto* ack = c->as<Control::Ack>()) {
    if (ack->f >= files_.size() || ack->c >= count(ack->f)) co_return failed("protocol");
    std::uint64_t n = length(ack->f, ack->c);
    // Capped at what is outstanding, so a repeated acknowledgement leaves 0 instead of wrapping to
    // a huge number that would close the window for good.
    in_flight_ -= std::min(in_flight_, n);
    // A refused chunk frees its place in the window but does not count as progress.
    if (ack->ok) {
      t_->live_bytes.fetch_add(n);
      std::lock_guard lock(t_->mutex);
      t_->state.moved_bytes += n;
    }
  } else if (const auto* ok = c->as<Control::FileOk>()) {
    if (ok->f >= files_.size()) co_return failed("protocol");
    mark_ok(ok->f);
    set_done_files();
  } else if (const auto* missing = c->as<Control::Missing>()) {
    auto root = roots_.find(missing->f);
    if (root == roots_.end()) co_return failed("protocol");
    // Counted per file and per request, however many chunks are listed, so a file that keeps
    // arriving damaged ends the transfer instead of looping.
    if (++retries_[missing->f] > kMaxMissing) co_return failed("integrity");
    resending_.insert(missing->f);
    for (std::uint32_t x : missing->c)
      resend_.emplace_back(missing->f, x);
    // With no chunk listed, resend_one would never run for this file, so its FileEnd is repeated
    // right here.
    if (missing->c.empty()) {
      resending_.erase(missing->f);
      Control file_end = Control::FileEnd{stream_, missing->f, root->second};
      if (Result<> r = co_await control(std::move(file_end)); !r) co_return fail(r.error());
    }
  } else if (c->as<Control::Complete>()) {
    co_return done();
  } else if (c->as<Control::Pause>()) {
    {
      std::lock_guard lock(t_->mutex);
      t_->state.user_paused = true;
    }
    // The shared control is set as well, so that it agrees with what the peer asked for. The pause
    // itself is applied without telling the peer, who already knows.
    t_->ctl.set(Ctl::Pause);
    if (Result<> r = co_await set_paused(true, false); !r) co_return fail(r.error());
    inner_->save(*t_);
  } else if (c->as<Control::Resume>()) {
    {
      std::lock_guard lock(t_->mutex);
      t_->state.user_paused = false;
    }
    t_->ctl.set(Ctl::Go);
    if (Result<> r = co_await set_paused(false, false); !r) co_return fail(r.error());
    inner_->save(*t_);
  } else if (c->as<Control::Cancel>()) {
    co_return cancelled();
  } else if (const auto* error = c->as<Control::Error>()) {
    co_return failed(error->code);
  }
  co_return std::nullopt;
}

// Passes one item from the reader on to the peer. A closed reader is not an end of the send:
// confirmations and resends may still be due.
rt::awaitable<Run::Step> Run::on_read(std::optional<chunker::Read_> item) {
  if (!item) {
    reader_open_ = false;
    co_return std::nullopt;
  }
  if (auto* chunk = std::get_if<chunker::Read_::Chunk>(&item->item)) {
    // Given back once the chunk's frames are with the session.
    transfer::BytePool::Permit permit = std::move(chunk->permit);
    if (Result<> r =
            co_await send_chunk(chunk->file, chunk->chunk, std::move(chunk->bytes), chunk->digest);
        !r)
      co_return fail(r.error());
  } else if (auto* file_done = std::get_if<chunker::Read_::FileDone>(&item->item)) {
    // Stored before FileEnd is sent, since a Missing for this file needs the root.
    roots_[file_done->file] = file_done->root;
    Control file_end = Control::FileEnd{stream_, file_done->file, file_done->root};
    if (Result<> r = co_await control(std::move(file_end)); !r) co_return fail(r.error());
  } else if (auto* failure = std::get_if<chunker::Read_::Failed>(&item->item)) {
    co_return failed(failure->code);
  }
  co_return std::nullopt;
}

// Reads one queued chunk from disk again and sends it. After the last queued chunk of a file,
// FileEnd is repeated with the same root, which lets the peer check the file anew.
rt::awaitable<Run::Step> Run::resend_one() {
  std::uint32_t f = resend_.front().first;
  std::uint32_t x = resend_.front().second;
  resend_.pop_front();
  chunker::SourceFile file = source(f);
  std::uint32_t chunk = chunk_;
  // The memory is reserved before the read, from the budget that the reader was given too, and is
  // held until this function returns.
  transfer::BytePool::Permit permit = co_await inner_->chunk_budget.sends->take(length(f, x));
  Result<chunker::ChunkData> data;
  try {
    auto read_again = [file, chunk, x] { return chunker::read_one(file, chunk, x); };
    data = co_await rt::blocking(std::move(read_again));
  } catch (const std::exception& e) {
    // An exception while reading leads to an interruption and a later try; an error that read_one
    // returns fails the transfer with its code.
    co_return fail(std::string("read: ") + e.what());
  }
  if (!data) co_return failed(data.error().code);
  if (Result<> r = co_await send_chunk(f, x, std::move(data->bytes), data->digest); !r)
    co_return fail(r.error());
  bool more =
      std::any_of(resend_.begin(), resend_.end(), [&](const auto& p) { return p.first == f; });
  if (!more) {
    resending_.erase(f);
    Control file_end = Control::FileEnd{stream_, f, roots_[f]};
    if (Result<> r = co_await control(std::move(file_end)); !r) co_return fail(r.error());
  }
  co_return std::nullopt;
}

// Sends a chunk as data frames of at most kPiece bytes, each with its offset, then an end frame
// with the length and digest. A chunk of 2.5 pieces gives frames at 0, 1 and 2 pieces, the last
// one half full.
rt::awaitable<Result<>> Run::send_chunk(std::uint32_t f, std::uint32_t c,
                                        protocol::SharedBytes bytes,
                                        const std::array<std::uint8_t, 32>& digest) {
  {
    // The file name is only for display, so a busy lock is not waited for; a later chunk can set
    // it.
    std::unique_lock lock(t_->mutex, std::try_to_lock);
    if (lock.owns_lock() && t_->state.view.current_file != files_[f].item.p)
      t_->state.view.current_file = files_[f].item.p;
  }
  for (std::size_t offset = 0; offset < bytes.size(); offset += kPiece) {
    // Leaves the chunk without its end frame and reports no error. The change is still unseen by
    // ctl_, so data_loop picks it up next and returns the cancelled outcome.
    if (t_->ctl.get() == Ctl::Cancel) co_return Result<>{};
    std::size_t n = std::min(kPiece, bytes.size() - offset);
    co_await pace(*inner_, n);
    protocol::SharedBytes frame = protocol::encode_data(
        stream_, f, c, static_cast<std::uint32_t>(offset), bytes.span().subspan(offset, n));
    if (Result<> r = co_await session_->send_frame(std::move(frame)); !r) co_return r;
  }
  protocol::SharedBytes end = protocol::encode_chunk_end(
      stream_, f, c, static_cast<std::uint32_t>(bytes.size()), std::span(digest));
  if (Result<> r = co_await session_->send_frame(std::move(end)); !r) co_return r;
  // Added only after the whole chunk is out. Acknowledgements are handled in data_loop, which
  // cannot run before this returns, so none is subtracted too early.
  in_flight_ += bytes.size();
  co_return Result<>{};
}

// Changes the pause state, telling the peer only when the change came from this side. Asking for
// the state already in force does nothing.
rt::awaitable<Result<>> Run::set_paused(bool paused, bool tell) {
  if (paused == paused_) co_return Result<>{};
  if (paused) {
    // Outside the Transferring status, for example while the peer verifies after End, a pause is
    // ignored and no message is sent.
    if (t_->status() != Status::Transferring) co_return Result<>{};
    paused_ = true;
  } else {
    paused_ = false;
  }
  if (tell) {
    Control message = paused ? Control(Control::Pause{stream_}) : Control(Control::Resume{stream_});
    if (Result<> r = co_await control(std::move(message)); !r) co_return r;
  }
  inner_->set_status(*t_, paused ? Status::Paused : Status::Transferring);
  co_return Result<>{};
}

std::string_view end_reason(const Outcome& o) {
  switch (o.kind) {
    case Outcome::Done:
      return "done";
    case Outcome::Cancelled:
      return "cancelled";
    case Outcome::Failed:
      return "failed";
    case Outcome::Interrupted:
      break;
  }
  return "lost";
}

}  // namespace

// At least four chunks fit in the window, so large chunks do not leave the sender waiting on each
// acknowledgement: chunks of 16 MiB need 64 MiB, unless kWindow is larger still.
std::uint64_t window_for(std::uint32_t chunk) noexcept {
  return std::max<std::uint64_t>(kWindow, 4ull * chunk);
}

// Holds all sends of the engine together to the speed limit, in KiB per second; 0 means no limit.
// Each call books the next free slot under the lock and sleeps after releasing it. At a limit of
// 1024, 64 KiB takes 62.5 ms, so three calls made together start at 0, 62.5 and 125 ms.
rt::awaitable<void> pace(Inner& engine, std::size_t bytes) {
  std::uint32_t limit = engine.settings().speed_limit_kb;
  if (limit == 0) co_return;
  MonoClock::time_point start;
  {
    rt::AsyncMutex::Guard guard = co_await engine.send_pace_lock.lock();
    MonoClock::time_point now = MonoClock::now();
    // A slot in the past is replaced by the present, so idle time is not saved up for a later
    // burst.
    start = engine.send_pace && *engine.send_pace > now ? *engine.send_pace : now;
    double delay = static_cast<double>(bytes) / (static_cast<double>(limit) * 1024.0);
    engine.send_pace = start + std::chrono::duration_cast<MonoClock::duration>(
                                   std::chrono::duration<double>(delay));
  }
  if (start > MonoClock::now()) co_await rt::sleep_until(start);
}

// Turns the outcome into the final status or a planned retry. The reason is used only for an
// interruption.
void finish(Inner& engine, Transfer& t, const Outcome& outcome, const std::string& reason) {
  switch (outcome.kind) {
    case Outcome::Done:
      engine.set_status(t, Status::Completed);
      break;
    case Outcome::Cancelled:
      engine.set_status(t, Status::Cancelled);
      break;
    case Outcome::Failed:
      engine.set_status(t, Status::Failed, outcome.code);
      break;
    case Outcome::Interrupted:
      // A cancel may coincide with a lost connection; without this check the cancelled transfer
      // would be tried again.
      if (t.ctl.get() == Ctl::Cancel)
        engine.set_status(t, Status::Cancelled);
      else
        engine.interrupted(t, reason);
      break;
  }
  // Cleared after the status is set, so that start cannot launch a second task while this one is
  // still settling it.
  t.started.store(false);
  engine.wake.notify_one();
}

// The whole life of one attempt. Both ways out go through finish, which clears started; a path
// that skipped it would block later starts of this transfer.
rt::awaitable<void> task(std::shared_ptr<Inner> engine, std::shared_ptr<Transfer> t, bool resumed) {
  Result<ChannelSessionPtr> connected = co_await session::connect(engine, t->peer_id);
  if (!connected) {
    sender_log().info("connect: {}", connected.error().code);
    finish(*engine, *t, interrupted(), "unreachable");
    co_return;
  }
  ChannelSessionPtr s = std::move(*connected);
  {
    std::lock_guard lock(t->mutex);
    t->state.view.relay = s->relay();
  }
  std::pair<std::uint32_t, rt::Receiver<Incoming>> opened = s->open_stream();
  std::uint32_t stream = opened.first;
  rt::Receiver<Incoming> incoming = std::move(opened.second);
  (void)engine->db.with([&](Db& d) { return d.session_start(s->id(), t->id, s->relay()); });

  // Stays in place when send returns an error or throws, so both are treated as a lost connection.
  Outcome outcome = interrupted();
  {
    // The Run refers to incoming, so its scope closes before incoming is replaced below.
    Run run(engine, t, s, incoming, stream, resumed);
    try {
      Result<Outcome> r = co_await run.send();
      if (r) outcome = std::move(*r);
    } catch (const std::exception& e) {
      sender_log().info("send: {}", e.what());
    }
  }
  incoming = rt::Receiver<Incoming>();
  // The peer is told while the stream is still open. A failure to send this is ignored, because
  // the outcome is already decided.
  if (outcome.kind == Outcome::Failed || outcome.kind == Outcome::Cancelled) {
    Control told = outcome.kind == Outcome::Failed ? Control(Control::Error{stream, outcome.code})
                                                   : Control(Control::Cancel{stream});
    (void)co_await s->send_control(std::move(told));
  }
  s->close_stream(stream);
  (void)engine->db.with([&](Db& d) { return d.session_end(s->id(), t->id, end_reason(outcome)); });
  {
    // The session may have learnt only meanwhile that its path is a relay.
    std::lock_guard lock(t->mutex);
    t->state.view.relay = t->state.view.relay || s->relay();
  }
  finish(*engine, *t, outcome, "connection-lost");
}

// The exchange lets one caller through, so a transfer has one task at a time. The earlier status
// must be read before Connecting replaces it: anything but Pending makes the offer say that the
// transfer is resumed.
void start(const std::shared_ptr<Inner>& engine, const std::shared_ptr<Transfer>& t) {
  if (t->started.exchange(true)) return;
  Status before = t->status();
  engine->set_status(*t, Status::Connecting);
  rt::spawn(task(engine, t, before != Status::Pending));
}

// Puts start into the engine's start_sender slot, through which the engine can launch sends.
void install(Inner& engine) {
  engine.start_sender.with([](auto& f) { f = &start; });
}

}  // namespace korvexa::sender
