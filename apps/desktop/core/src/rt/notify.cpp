/*
 * Each notification travels as a tag on the waiter, set under the mutex before its completion is
 * posted. NotifyPolicy plugs this state into detail::async_wait, which does the queueing, resuming
 * and cancelling. A wait takes a stored permit before it would queue, and notify_one() stores one
 * only when the list is empty, so a permit and a queued waiter never exist together.
 */
#include "rt/notify.hpp"

#include <mutex>

#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "rt/wait_list.hpp"

namespace korvexa::rt {

namespace {
// Tags a released waiter carries.
constexpr unsigned kPermit = 1;  // it holds the notify_one() permit
constexpr unsigned kAll = 2;     // woken by notify_waiters()
}  // namespace

struct Notify::State {
  std::mutex mutex;
  bool permit = false;
  detail::WaitList waiters;

  void notify_one_locked(detail::Wakeups& wake) {
    if (detail::Waiter* w = waiters.pop_front()) {
      w->tag = kPermit;
      wake.add(w);
    } else {
      permit = true;
    }
  }
};

namespace {

struct NotifyPolicy {
  Notify::State* s;

  std::mutex& mutex() { return s->mutex; }
  detail::WaitList& list() { return s->waiters; }
  bool poll(detail::Waiter& w, detail::Wakeups&) {
    if (!s->permit) return false;
    s->permit = false;
    w.tag = kPermit;
    return true;
  }
  bool take(detail::Waiter& w, detail::Wakeups&) { return w.tag != 0; }
  // With A and B queued, notify_one() tags A; if A is cancelled before it resumes, the permit goes
  // to B, or into the flag had B not been there. A kAll wake is dropped, since each waiter of that
  // moment got its own.
  void give_back(detail::Waiter& w, detail::Wakeups& wake) {
    if (w.tag == kPermit) s->notify_one_locked(wake);
  }
  void removed(detail::Wakeups&) {}
};

// s is taken by value: the coroutine frame keeps the State alive while the policy holds only a raw
// pointer.
boost::asio::awaitable<void> wait_impl(std::shared_ptr<Notify::State> s) {
  if (detail::uncancellable(co_await boost::asio::this_coro::cancellation_state)) {
    std::lock_guard lock(s->mutex);
    if (s->permit) {
      s->permit = false;
      co_return;
    }
  }
  co_await detail::async_wait(NotifyPolicy{s.get()}, boost::asio::use_awaitable);
}

}  // namespace

Notify::Notify() : s_(std::make_shared<State>()) {}

Notify::~Notify() = default;

void Notify::notify_one() {
  detail::Wakeups wake;
  std::lock_guard lock(s_->mutex);
  s_->notify_one_locked(wake);
}

void Notify::notify_waiters() {
  detail::Wakeups wake;
  std::lock_guard lock(s_->mutex);
  wake.add_all(s_->waiters, kAll);
}

boost::asio::awaitable<void> Notify::wait() {
  return wait_impl(s_);
}

}  // namespace korvexa::rt
