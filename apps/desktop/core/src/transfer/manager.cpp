/*
 * Keeps the in-memory state of transfers and carries out the user's pause, cancel and resume. A
 * task reports progress through live_bytes, from which tick derives the speed and view the shown
 * progress. Status changes pass through set_status, which works under the transfer's lock, then
 * saves a copy and sends events after releasing it. Pause, cancel and resume steer a running task
 * through ctl, while a send without a task is left to the scheduler or started directly.
 */
#include "transfer/manager.hpp"

#include <algorithm>

#include "base/log.hpp"
#include "db/db.hpp"
#include "engine/inner.hpp"
#include "rt/runtime.hpp"

namespace korvexa::transfer {
namespace {

spdlog::logger& manager_log() {
  return log::target("korvexa_core::transfer::manager");
}

double seconds(std::chrono::nanoseconds d) {
  return std::chrono::duration<double>(d).count();
}

std::chrono::nanoseconds since(MonoClock::time_point then) {
  return std::max(MonoClock::now() - then, std::chrono::nanoseconds(0));
}

}  // namespace

Transfer::Transfer(const TransferView& view, bool paused, bool stored_)
    : id(view.id),
      peer_id(view.peer_id),
      ctl(paused ? Ctl::Pause : Ctl::Go),
      is_send(view.direction == "send"),
      stored(stored_) {
  state.view = view;
  state.last_tick = MonoClock::now();
  // Sampling starts from the bytes already done, or 600 MB carried before a restart would count as
  // speed in the first sample.
  state.last_bytes = view.done_bytes;
  // A scheduled start becomes the earliest try, which the scheduler compares with the wall clock;
  // 0 makes the transfer due at once.
  state.next_try_at = view.scheduled_at.value_or(0);
  state.user_paused = paused;
  live_bytes.store(view.done_bytes);
}

std::shared_ptr<Transfer> Transfer::make(const TransferView& view, bool paused, bool stored) {
  return std::make_shared<Transfer>(view, paused, stored);
}

// Pending rows keep their status. A row the user had paused gets its control set to Pause again,
// so it stays paused after a restart. The first failed save ends the load with that error.
Result<std::unordered_map<std::string, std::shared_ptr<Transfer>>> Transfer::load(Db& db) {
  std::vector<StoredTransfer> rows = KX_TRY(db.unfinished());
  std::unordered_map<std::string, std::shared_ptr<Transfer>> map;
  for (StoredTransfer& row : rows) {
    if (row.view.status != Status::Pending) {
      row.view.status = Status::Interrupted;
      KX_TRY(db.save_view(row.view, row.user_paused));
    }
    map.insert_or_assign(row.view.id, make(row.view, row.user_paused, true));
  }
  return map;
}

bool Transfer::tick() {
  std::lock_guard lock(mutex);
  MonoClock::time_point now = MonoClock::now();
  std::uint64_t live = live_bytes.load();
  double& speed = state.view.speed;
  if (state.view.status == Status::Transferring) {
    double elapsed = seconds(std::max(now - state.last_tick, std::chrono::nanoseconds(0)));
    // Passes can follow each other closely when the scheduler is woken, and a very short interval
    // would give a wild rate. The sample point stays put, so these bytes count in the next sample.
    if (elapsed < 0.2) return true;
    double rate =
        static_cast<double>(live > state.last_bytes ? live - state.last_bytes : 0) / elapsed;
    // The first rate is taken as it is, later ones are smoothed: a speed of 100 and a new rate of
    // 200 give 0.7 × 100 + 0.3 × 200 = 130.
    speed = speed == 0.0 ? rate : 0.7 * speed + 0.3 * rate;
    state.last_tick = now;
    state.last_bytes = live;
    return true;
  }
  // Reports a change only on the pass that clears the speed. The sample point keeps moving, so
  // idle time does not dilute the first rate once data flows again.
  bool was_moving = speed != 0.0;
  speed = 0.0;
  state.last_tick = now;
  state.last_bytes = live;
  return was_moving;
}

TransferView Transfer::view() const {
  TransferView v;
  {
    std::lock_guard lock(mutex);
    v = state.view;
  }
  // The cap keeps the unsigned subtraction below from wrapping. With 1000 bytes in total, 400 done
  // and a speed of 200, eta is 3 seconds.
  v.done_bytes = std::min(live_bytes.load(), v.total_size);
  if (v.status == Status::Transferring && v.speed > 1.0)
    v.eta = static_cast<double>(v.total_size - v.done_bytes) / v.speed;
  else
    v.eta = std::nullopt;
  return v;
}

Status Transfer::status() const {
  std::lock_guard lock(mutex);
  return state.view.status;
}

}  // namespace korvexa::transfer

namespace korvexa {

using transfer::Ctl;
using transfer::Status;
using transfer::Transfer;

boost::asio::awaitable<bool> Inner::poke(std::string peer, std::string transfer_id) {
  json::Value body = json::Value::object();
  body["id"] = std::move(transfer_id);
  // Named, not temporaries: GCC 12 destroys a temporary argument of a
  // coroutine inside a co_await expression twice.
  std::string sid = "-";
  std::string kind = "poke";
  co_return co_await send_signal(std::move(peer), std::move(sid), std::move(kind), std::move(body));
}

TransferPtr Inner::transfer(std::string_view id) {
  return transfers.with([&](IdMap<TransferPtr>& m) -> TransferPtr {
    auto it = m.find(std::string(id));
    return it == m.end() ? nullptr : it->second;
  });
}

// Returns false only for a refused transition, which changes nothing. A failed save is logged, but
// the new status stands in memory and the result is still true.
bool Inner::set_status(Transfer& t, Status next, std::optional<std::string> error) {
  TransferView view;
  bool user_paused = false;
  {
    std::lock_guard lock(t.mutex);
    Transfer::State& s = t.state;
    Status current = s.view.status;
    // The same status without an error is a no-op: no save, no event. With an error it goes on, to
    // record the new text without consulting the transition table.
    if (next == current && !error) return true;
    if (next != current && !current.may_become(next)) {
      transfer::manager_log().warn("refused {} -> {}", current.word(), next.word());
      return false;
    }
    s.view.status = next;

    if (next == Status::Transferring) {
      if (!s.active_since) {
        s.active_since = MonoClock::now();
        if (!s.view.started_at) s.view.started_at = now_ms();
      }
    } else if (next != Status::Verifying && s.active_since) {
      // The active clock runs on through Verifying and stops at any other status but Transferring,
      // so pauses and interruptions do not lower the average speed.
      s.active += transfer::since(*s.active_since);
      s.active_since.reset();
    }

    s.view.error = std::move(error);
    s.view.done_bytes = std::min(t.live_bytes.load(), s.view.total_size);
    if (next.finished()) {
      if (next == Status::Completed) {
        s.view.verification = "verified";
        s.view.done_bytes = s.view.total_size;
        // Keeps the live count in step, since view() takes done_bytes from it and not from the
        // stored view.
        t.live_bytes.store(s.view.total_size);
      }
      s.view.completed_at = now_ms();
      double active = std::chrono::duration<double>(s.active).count();
      // Both figures start at zero with this object, so after a restart the average covers only
      // what was carried since. 24 MB in 12 active seconds gives 2 MB/s.
      s.view.avg_speed = active > 0 ? static_cast<double>(s.moved_bytes) / active : 0.0;
      s.view.speed = 0.0;
    } else {
      s.view.completed_at = std::nullopt;
    }
    view = s.view;
    user_paused = s.user_paused;
  }

  if (t.stored) {
    Result<> saved = db.with([&](Db& d) { return d.save_view(view, user_paused); });
    if (!saved) transfer::manager_log().error("save: {}", saved.error().code);
  }
  switch (next) {
    case Status::Interrupted:
      emit(Event::notify("interrupted", view.name, view.peer_name));
      break;
    case Status::Completed:
      emit(Event::notify(t.is_send ? "sent" : "received", view.name, view.peer_name));
      break;
    case Status::Failed:
      emit(Event::notify("failed", view.name, view.peer_name));
      break;
    default:
      break;
  }
  if (next.finished()) history_rev.fetch_add(1);
  changed();
  return true;
}

void Inner::save(Transfer& t) {
  TransferView view;
  bool user_paused = false;
  {
    std::lock_guard lock(t.mutex);
    view = t.state.view;
    user_paused = t.state.user_paused;
  }
  if (t.stored) (void)db.with([&](Db& d) { return d.save_view(view, user_paused); });
  changed();
}

// The flag keeps the scheduler from starting a waiting send, and ctl tells a running task to
// pause. The status is not changed here.
void Inner::pause(std::string_view id) {
  TransferPtr t = transfer(id);
  if (!t) return;
  {
    std::lock_guard lock(t->mutex);
    t->state.user_paused = true;
  }
  t->ctl.set(Ctl::Pause);
  save(*t);
}

// decline runs even when no transfer with this id is in memory. Without a running task the status
// is set here, and discard_partial runs only once set_status has accepted it.
void Inner::cancel(std::string_view id) {
  decline(id);
  TransferPtr t = transfer(id);
  if (!t) return;
  t->ctl.set(Ctl::Cancel);
  // A running task ends the transfer itself when it sees the cancel.
  if (!t->started.load() && set_status(*t, Status::Cancelled)) discard_partial(id);
}

// Hands back a transfer only when it is a receive without a running task, which the caller has to
// take further. For a send, null does not mean failure.
TransferPtr Inner::resume(std::string_view id) {
  TransferPtr t = transfer(id);
  if (!t) {
    // Only a failed transfer is brought back from the store: the others
    // are either in memory or finished for good.
    Result<std::optional<StoredTransfer>> row = db.with([&](Db& d) { return d.transfer(id); });
    if (!row || !*row || (*row)->view.status != Status::Failed) return nullptr;
    TransferPtr fresh = Transfer::make((*row)->view, false, true);
    // A second resume that also found nothing in memory goes on with the
    // entry the first inserted: one Transfer, one started flag, one sender.
    t = transfers.with(
        [&](IdMap<TransferPtr>& m) { return m.try_emplace(fresh->id, fresh).first->second; });
  }
  Status status;
  {
    std::lock_guard lock(t->mutex);
    t->state.user_paused = false;
    // Clears the retry delay, the attempt count and any scheduled start, so a resumed transfer is
    // due now.
    t->state.next_try_at = 0;
    t->state.attempts = 0;
    t->state.view.scheduled_at = std::nullopt;
    status = t->state.view.status;
  }
  t->ctl.set(Ctl::Go);
  save(*t);
  if (t->started.load()) return nullptr;  // the running task resumes from its pause
  if (!t->is_send) return t;
  // The scheduler picks up only pending and interrupted sends, so a failed one has to be started
  // from here.
  if (status == Status::Failed) {
    auto start = start_sender.copy();
    if (start) {
      start(shared_from_this(), t);
      return nullptr;
    }
  }
  wake.notify_one();
  return nullptr;
}

}  // namespace korvexa
