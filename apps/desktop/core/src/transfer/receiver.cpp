/*
 * Carries one offered transfer from the offer to its end, as a coroutine per stream. task checks
 * the offer, and run reads the manifest and looks the offered id up in the database: a stored row
 * goes through resumption, an unknown id through new_transfer. Both give an Admission, which leads
 * to the data path, to an echo of a completed transfer, or to a stop. data then runs take_buffer,
 * prepare and receive_frames in that order and turns the End they give into a message to the peer
 * and a status. The flag Transfer::started marks a transfer as owned by one task: the admission
 * sets it, and it is cleared last.
 */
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
#include <shared_mutex>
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
#include "transfer/receive_state.hpp"
#include "transfer/resume.hpp"
#include "transfer/verifier.hpp"
#include "validation/validation.hpp"

namespace korvexa::receiver {

spdlog::logger& receiver_log() {
  return log::target("korvexa_core::transfer::receiver");
}

std::string clean_name(std::string_view name) {
  return validation::clean_display_name(name, "?");
}

namespace {

// Guards probe_override, which set_free_space_probe may replace while a receive asks for the free
// space. The probe is called with the mutex held, so it must not call set_free_space_probe itself:
// a std::mutex cannot be locked twice by one thread.
std::mutex probe_mutex;
FreeSpace probe_override;

std::optional<std::uint64_t> free_space(const fs::path& dir) {
  {
    std::lock_guard lock(probe_mutex);
    if (probe_override) return probe_override(dir);
  }
  return engine::free_space(dir);
}

// How the admission ends when it does not lead to data.
struct Stop {
  // What task tells the peer depends on the kind: Reject sends its reason, Declined sends
  // "declined", while Cancelled and Quiet send nothing and only close the stream.
  enum Kind : std::uint8_t { Reject, Cancelled, Declined, Quiet } kind = Quiet;
  std::string reason;
};

Stop reject(std::string reason) {
  return {Stop::Reject, std::move(reason)};
}
// For failures on this side during the admission: the cause is logged here and the peer sees only
// the stream closing.
Stop quiet(const Error& e) {
  receiver_log().info("receive: {}", e.code);
  return {Stop::Quiet, {}};
}

// How the data path ends.
// Where the admission leads.
struct Admitted {
  // Held by pointer because State can be neither copied nor moved, while the Admission around it
  // has to be.
  std::unique_ptr<State> state;
};
struct Echo {};  // a completed transfer offered again
using Admission = std::variant<Admitted, Echo, Stop>;

// ---- admission

struct Ctx {
  std::shared_ptr<Inner> engine;
  ChannelSessionPtr session;
  Control::Offer offer;
  // Refers to the parameter of task, whose coroutine frame outlives the context. Manifest,
  // approval, echo and data path all read from this one channel, each going on where the step
  // before stopped.
  rt::Receiver<Incoming>& incoming;
  std::vector<protocol::ManifestItem> items;
  std::string hash;
};

// Reads the manifest; a Stop when it does not arrive whole and valid within
// kManifestWait of the offer. Each item is checked as it arrives and the
// whole list is held to kManifestBytes, so a peer cannot make this device
// hold more than that per stream before the user has seen anything.
rt::awaitable<std::optional<Stop>> read_manifest(Ctx& cx) {
  // One deadline for the whole manifest, fixed before the loop, so that a peer sending one small
  // part after another does not extend it.
  const MonoClock::time_point deadline = MonoClock::now() + kManifestWait;
  std::size_t held = 0;
  for (;;) {
    auto got = co_await rt::first_of(cx.incoming.recv(), rt::sleep_until(deadline));
    if (got.index() == 1) co_return reject("timeout");
    std::optional<Incoming> item = std::get<0>(std::move(got));
    // The channel has ended, so there is nobody left to answer.
    if (!item) co_return Stop{Stop::Quiet, {}};
    const Control* c = std::get_if<Control>(&*item);
    if (!c) continue;
    if (const auto* m = c->as<Control::Manifest>()) {
      // Cannot wrap below zero, because this check runs before every insertion and keeps the held
      // items at or under offer.files. With 10 files offered and 8 held, a message with 3 more is
      // refused, since 3 > 2.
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

// A status word that is not recognised becomes pending, so the file is received again instead of
// being taken for done. State looks plan entries up by position, so the order of the rows is kept
// as it is.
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
  // The row was found by the offered id alone. It is the same transfer only if peer, direction,
  // manifest hash and chunk size agree too; with another chunk size the stored chunk numbers would
  // stand for other byte ranges. The check comes before the status is looked at, so a mismatch
  // gets the same "invalid" whatever became of the stored transfer.
  if (row.view.peer_id != cx.session->peer_id() || row.view.direction != "receive" ||
      row.manifest_hash != cx.hash || row.view.chunk_size != cx.offer.chunk)
    co_return reject("invalid");
  if (row.view.status == Status::Cancelled) co_return Stop{Stop::Declined, {}};
  if (row.view.status == Status::Completed) co_return Echo{};

  std::shared_ptr<Transfer> t = e.transfer(row.view.id);
  if (!t) t = Transfer::make(row.view, false, true);
  e.transfers.with([&](IdMap<TransferPtr>& m) { m.insert_or_assign(t->id, t); });
  // An earlier task may still be winding down after its connection broke. It gets up to 100 waits
  // of 100 ms, about ten seconds, to clear the flag.
  for (int i = 0; i < 100 && t->started.load(); ++i)
    co_await rt::sleep(std::chrono::milliseconds(100));
  {
    // A clean of the partial folder sees this transfer as taken up.
    std::shared_lock admission(e.partial_admission);
    // The exchange both tests and claims the transfer in one step, so of two streams that waited
    // for the same transfer only one goes on and the other is told "busy". From here on each
    // failing return must clear the flag again, or later offers would wait in vain.
    if (t->started.exchange(true)) co_return reject("busy");
  }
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
    // Runs on the blocking pool with its own copies of everything it uses. The placed files are
    // recognised even without a partial folder, with -1 for the descriptor; partial files are
    // checked only when the folder opened. The descriptor closes when the lambda returns, and
    // prepare opens the one the state keeps.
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
  // Settings and peer are copies taken once. What changes while the user is still deciding does
  // not affect this transfer.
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
    // The destination is created before anyone has approved, because the listing and the query for
    // free space both look at it.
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
  // An unknown amount of free space does not refuse the offer; only a known and too small one
  // does.
  if (free && *free < space_needed(offer.size)) co_return reject("no-space");

  std::string name = clean_name(offer.name);
  // "ask" is not a conflict choice that a plan can follow, so "rename" stands in until an answer
  // names another. When the offer is accepted automatically under "ask", no name was taken, and
  // "rename" matters only for names that turn up later.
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
    // Two minutes from now in milliseconds, carried along with the approval. It does not drive the
    // wait below, which ends by the monotonic deadline, so a change to one leaves the other as it
    // was.
    approval.expires_at = now_ms() + 120000;
    approval.transfer_id = offer.id;
    approval.peer_id = peer->id;
    approval.peer_name = peer->name;
    approval.name = name;
    // Shown to the user: cleaned of direction overrides, escapes and line
    // feeds, like the transfer's name.
    for (const std::string& c : *conflicts)
      approval.conflicts.push_back(clean_name(c));
    // Only the first 50 names go into the approval, which bounds its size; the total size and the
    // file count still cover the whole manifest.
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
    // Waits for whichever comes first: an answer, something from the peer, or the deadline. An
    // answer channel that ends without a value counts as declined. From the peer only a cancel or
    // the end of the stream matters, and other items are dropped.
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
    // Done before the outcome is looked at, so the approval goes away however the wait ended.
    e.approvals.with([&](IdMap<transfer::Approval>& m) { m.erase(offer.id); });
    e.changed();
    if (stop) co_return *stop;
    // A word that parse_conflict does not know leaves the choice from the settings in force.
    if (answer->conflict && parse_conflict(*answer->conflict)) choice = *answer->conflict;
    // Remembered for auto_accept, where the policy "trustedOnly" lets a sender through only after
    // an approval like this one.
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
    // Planned only now, after the approval, so names that appeared at the destination during the
    // wait are seen. It touches the disk and therefore runs on the blocking pool.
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
  // The rows are written before the transfer enters the engine's map, so a failed insert leaves no
  // transfer there without a stored row.
  Result<> inserted = e.db.with([&](Db& d) { return d.insert_transfer(stored, files); });
  if (!inserted) co_return quiet(inserted.error());

  std::shared_ptr<Transfer> t = Transfer::make(view, false, true);
  // Owned by this task from here on: a cancel leaves the partial folder to it.
  {
    // A clean of the partial folder sees this transfer before its folder exists.
    std::shared_lock admission(e.partial_admission);
    // Set before the transfer is put into the map, so nobody can find it there without an owner.
    t->started.store(true);
    e.transfers.with([&](IdMap<TransferPtr>& m) { m.insert_or_assign(t->id, t); });
  }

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

// The manifest is read before the lookup because resumption compares its hash with the stored one.
// A failed lookup ends the admission and is not taken for an unknown id, which would start a
// stored transfer anew.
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

// Goes through the data path's messages without any data. For an offer of 3 entries it sends
// "have" for 0, 1 and 2, then "accept", and answers the peer's "end" with "complete". It keeps
// reading until the channel ends, and a failed send ends it early.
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
  // Each step gives an End only when the receive is over, and the first one skips the steps after
  // it. receive_frames gives one in any case, so `end` holds a value from there on.
  std::optional<End> end = co_await take_buffer(st, cx.incoming);
  if (!end) end = co_await prepare(st);
  if (!end) end = co_await receive_frames(st, cx.incoming);
  // The partial file stays open until the writes still running have ended.
  for (; st.outstanding > 0; --st.outstanding)
    if (!co_await st.written.recv()) break;
  // Must follow the wait above: a write still running on the pool would otherwise use a closed
  // descriptor, or one the system has since given to another file.
  st.close_file();
  {
    // The session may have learnt only meanwhile that its path is a relay
    // (the peer's relay candidate can come after the channel opened).
    std::lock_guard lock(t.mutex);
    // Only ever turns from false to true: a transfer that used a relay once stays marked, even
    // when resumed over a direct path.
    t.state.view.relay = t.state.view.relay || cx.session->relay();
  }
  // Stays "lost" only for Broken; the other kinds set their own.
  std::string_view reason = "lost";
  Control complete = Control::Complete{st.stream};
  Control error = Control::Error{st.stream, end->code};
  Control cancel = Control::Cancel{st.stream};
  switch (end->kind) {
    case End::Finished:
      // The status is set before "complete" is sent. A peer that misses the message can offer the
      // transfer again and is then answered by echo_complete.
      e.set_status(t, Status::Completed);
      e.discard_partial(t.id);
      (void)co_await st.send(std::move(complete));
      reason = "done";
      break;
    // The partial files are kept here and for Broken, because resumption still takes up such a
    // transfer. The finished and cancelled kinds discard them.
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
  // Comes last, since a resumption waiting on this flag may take the transfer over at once;
  // nothing of this task may touch its status after that.
  t.started.store(false);
}

}  // namespace

// Both the global switch and the device's own must be on, and neither the size limit nor an open
// question about taken names may stand in the way. Only then does the policy decide: "autoTrusted"
// accepts, "trustedOnly" needs a sender approved before, and any other word refuses.
bool auto_accept(const Settings& settings, bool device_auto_receive, bool has_conflicts,
                 std::uint64_t size, bool approved_sender) {
  if (!settings.auto_receive || !device_auto_receive) return false;
  if (settings.max_auto_receive_mb != 0) {
    constexpr std::uint64_t kMiB = 1048576;
    // Zero means no limit. The product is capped at the largest value instead of wrapping round to
    // a small limit. A setting of 100 gives 104857600 bytes, and an offer of exactly that size
    // still passes.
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

// Capped at the largest value, so a huge offered size cannot wrap round and seem to fit on the
// volume.
std::uint64_t space_needed(std::uint64_t size) noexcept {
  return size > std::numeric_limits<std::uint64_t>::max() - kSpareBytes
             ? std::numeric_limits<std::uint64_t>::max()
             : size + kSpareBytes;
}

// A full volume and an exhausted quota both give "no-space", anything else "disk". The system's
// own message goes only to the log.
std::string disk_error(int err) {
  receiver_log().warn("{}", std::strerror(err));
  return err == ENOSPC || err == EDQUOT ? "no-space" : "disk";
}

std::string disk_error(const Error& error) {
  receiver_log().warn("{}", error.code);
  return error.os == ENOSPC || error.os == EDQUOT ? "no-space" : "disk";
}

// Narrows a code to a fixed set, so no free text passes through: "integrity" stays as it is, an
// unlisted word becomes "peer-error".
std::string known_code(std::string_view code) {
  for (std::string_view known :
       {"disk", "no-space", "integrity", "source-missing", "source-changed"})
    if (code == known) return std::string(code);
  return "peer-error";
}

// An empty probe brings back the real query of the file system.
void set_free_space_probe(FreeSpace probe) {
  std::lock_guard lock(probe_mutex);
  probe_override = std::move(probe);
}

// The parameters are taken by value because the coroutine outlives the call that starts it. Every
// way through ends with the stream closed.
rt::awaitable<void> task(std::shared_ptr<Inner> engine, ChannelSessionPtr session,
                         Control::Offer offer, rt::Receiver<Incoming> incoming) {
  // Kept apart because the offer is moved into the context below, while the number is needed up to
  // the last line.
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
        // The user is told here because the space is checked before any approval is shown;
        // otherwise the refused offer would leave no trace on this side.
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
