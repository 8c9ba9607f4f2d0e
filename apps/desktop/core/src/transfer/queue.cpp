#include "transfer/queue.hpp"

#include <algorithm>
#include <chrono>
#include <tuple>
#include <vector>

#include "base/clock.hpp"
#include "engine/inner.hpp"
#include "rt/time.hpp"
#include "session/session.hpp"

namespace korvexa::queue {
namespace {

using transfer::Status;

constexpr auto kTick = std::chrono::milliseconds(500);
constexpr std::size_t kFinishedKept = 30;

std::vector<TransferPtr> snapshot(Inner& e) {
  return e.transfers.with([](IdMap<TransferPtr>& m) {
    std::vector<TransferPtr> out;
    out.reserve(m.size());
    for (auto& [id, t] : m)
      out.push_back(t);
    return out;
  });
}

// Sessions this device offered that are up and have carried nothing for
// more than a minute.
void shut_idle_sessions(Inner& e) {
  std::vector<SessionPtr> idle = e.sessions.with(session::idle_sessions);
  // Session::shut takes the session map's lock: only after releasing it.
  for (const SessionPtr& s : idle)
    s->shut();
}

// Outgoing transfers without a task, not paused by the user, waiting and due.
std::vector<TransferPtr> due(const std::vector<TransferPtr>& all, std::int64_t now) {
  std::vector<std::pair<std::int64_t, TransferPtr>> found;
  for (const TransferPtr& t : all) {
    if (!t->is_send || t->started.load()) continue;
    std::lock_guard lock(t->mutex);
    const transfer::Transfer::State& s = t->state;
    Status status = s.view.status;
    if (s.user_paused || (status != Status::Pending && status != Status::Interrupted)) continue;
    if (s.next_try_at > now) continue;
    found.emplace_back(s.view.created_at, t);
  }
  std::stable_sort(found.begin(), found.end(),
                   [](const auto& a, const auto& b) { return a.first < b.first; });
  std::vector<TransferPtr> out;
  out.reserve(found.size());
  for (auto& [created, t] : found)
    out.push_back(std::move(t));
  return out;
}

void start_due(const std::shared_ptr<Inner>& e, const std::vector<TransferPtr>& all,
               std::int64_t now) {
  const std::uint32_t limit = e->settings().concurrent_transfers;
  std::uint32_t running = 0;
  for (const TransferPtr& t : all)
    if (t->is_send && t->started.load() && t->status() != Status::Paused) ++running;
  if (running >= limit) return;
  std::vector<TransferPtr> candidates = due(all, now);
  if (candidates.empty()) return;
  auto start = e->start_sender.copy();
  if (!start) return;  // no sender yet: everything keeps waiting
  for (const TransferPtr& t : candidates) {
    if (running >= limit) break;
    // An unreachable peer's transfer waits without taking a slot.
    if (!e->reachable(t->peer_id)) continue;
    start(e, t);
    ++running;
  }
}

// Finished transfers without a task beyond the newest 30 leave memory; their
// rows stay.
void trim(Inner& e) {
  e.transfers.with([](IdMap<TransferPtr>& m) {
    std::vector<std::pair<std::optional<std::int64_t>, std::string>> finished;
    for (auto& [id, t] : m) {
      if (t->started.load()) continue;
      std::lock_guard lock(t->mutex);
      if (t->state.view.status.finished()) finished.emplace_back(t->state.view.completed_at, id);
    }
    if (finished.size() <= kFinishedKept) return;
    // An absent completion time sorts before every present one.
    std::sort(finished.begin(), finished.end());
    for (std::size_t i = 0; i < finished.size() - kFinishedKept; ++i)
      m.erase(finished[i].second);
  });
}

}  // namespace

void pass(const std::shared_ptr<Inner>& engine, std::int64_t& previous_ms) {
  Inner& e = *engine;
  std::int64_t now = now_ms();
  if (now - previous_ms > kSleepGapMs) {
    // The machine slept: connections are stale, and so may be the network.
    e.drop_sessions();
    e.net_changes.bump();
  }
  previous_ms = now;

  std::vector<TransferPtr> all = snapshot(e);
  bool moved = false;
  for (const TransferPtr& t : all)
    moved = t->tick() || moved;
  if (moved) e.changed();

  shut_idle_sessions(e);
  start_due(engine, all, now);
  trim(e);
}

boost::asio::awaitable<void> run(std::shared_ptr<Inner> engine) {
  rt::Interval tick(co_await boost::asio::this_coro::executor, kTick, rt::MissedTicks::burst);
  std::int64_t previous = now_ms();
  for (;;) {
    co_await rt::first_of(tick.tick(), engine->wake.wait());
    pass(engine, previous);
  }
}

}  // namespace korvexa::queue
