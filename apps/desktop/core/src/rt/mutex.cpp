/*
 * Implements a mutex and a counting semaphore for coroutines. Each keeps its state behind a
 * shared_ptr and guards it with a std::mutex that is held only for bookkeeping, not across a
 * suspension. Acquiring takes a free resource at once or waits through async_wait with a policy;
 * releasing grants directly to queued waiters by setting their tag. Guards and permits own a
 * reference to the state, so they may outlive the object that issued them.
 */
#include "rt/mutex.hpp"

#include <mutex>
#include <utility>

#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "rt/wait_list.hpp"

namespace korvexa::rt {

namespace {
constexpr unsigned kHandedOver = 1;  // the waiter was given what it asked for
}  // namespace

// ---------------------------------------------------------------------------
// AsyncMutex: unlock() hands the lock straight to the first waiter, so the
// lock never looks free while someone waits and nobody can overtake.

struct AsyncMutex::State {
  std::mutex mutex;
  bool locked = false;
  detail::WaitList waiters;

  // Call with mutex held. On a hand-over locked stays true, because ownership moves without a gap.
  void unlock_locked(detail::Wakeups& wake) {
    if (detail::Waiter* w = waiters.pop_front()) {
      w->tag = kHandedOver;
      wake.add(w);
    } else {
      locked = false;
    }
  }
};

namespace {

// Ties lock() to the wait list: poll takes a free lock, take recognises one handed over by the
// tag, and give_back passes a granted lock on to the next waiter.
struct LockPolicy {
  AsyncMutex::State* s;

  std::mutex& mutex() { return s->mutex; }
  detail::WaitList& list() { return s->waiters; }
  bool poll(detail::Waiter& w, detail::Wakeups&) {
    // The queue needs no check here: unlock_locked clears the flag only when nobody waits.
    if (s->locked) return false;
    s->locked = true;
    w.tag = kHandedOver;
    return true;
  }
  bool take(detail::Waiter& w, detail::Wakeups&) { return w.tag == kHandedOver; }
  void give_back(detail::Waiter&, detail::Wakeups& wake) { s->unlock_locked(wake); }
  void removed(detail::Wakeups&) {}
};

}  // namespace

AsyncMutex::AsyncMutex() : s_(std::make_shared<State>()) {}

AsyncMutex::~AsyncMutex() = default;

boost::asio::awaitable<AsyncMutex::Guard> AsyncMutex::lock() {
  // A copy of the state keeps it alive for the guard whatever happens to *this.
  std::shared_ptr<State> s = s_;
  if (detail::uncancellable(co_await boost::asio::this_coro::cancellation_state)) {
    std::lock_guard lock(s->mutex);
    if (!s->locked) {
      s->locked = true;
      co_return Guard(s);
    }
  }
  co_await detail::async_wait(LockPolicy{s.get()}, boost::asio::use_awaitable);
  // The lock already belongs to this caller, through poll or a hand-over, so the guard only adopts
  // it.
  co_return Guard(std::move(s));
}

std::optional<AsyncMutex::Guard> AsyncMutex::try_lock() {
  std::lock_guard lock(s_->mutex);
  if (s_->locked) return std::nullopt;
  s_->locked = true;
  return Guard(s_);
}

bool AsyncMutex::is_locked() const {
  std::lock_guard lock(s_->mutex);
  return s_->locked;
}

AsyncMutex::Guard& AsyncMutex::Guard::operator=(Guard&& other) noexcept {
  if (this != &other) {
    // Lets go of the lock held so far; otherwise overwriting s_ would leave it locked for good.
    unlock();
    s_ = std::move(other.s_);
  }
  return *this;
}

AsyncMutex::Guard::~Guard() {
  unlock();
}

void AsyncMutex::Guard::unlock() {
  if (!s_) return;
  {
    // Declared before the lock guard, so it is destroyed after the mutex is released.
    detail::Wakeups wake;
    std::lock_guard lock(s_->mutex);
    s_->unlock_locked(wake);
  }
  // Outside the block above, since this may drop the last reference and destroy the mutex, which
  // must be unlocked by then.
  s_.reset();
}

// ---------------------------------------------------------------------------
// Semaphore: released permits go to the waiters in order; a waiter at the
// head that asks for more than is free holds back the ones behind it.

struct Semaphore::State {
  explicit State(std::size_t permits) : available(permits) {}

  std::mutex mutex;
  std::size_t available;
  detail::WaitList waiters;

  // Call with mutex held. With 3 permits free and waiters wanting 2, 2 and 1, the first is served,
  // the second stops the loop, and the third waits although 1 is free. This keeps small requests
  // from starving large ones.
  void serve(detail::Wakeups& wake) {
    while (detail::Waiter* w = waiters.front()) {
      if (w->want > available) break;
      waiters.remove(w);
      available -= w->want;
      w->tag = kHandedOver;
      wake.add(w);
    }
  }

  void release_locked(std::size_t n, detail::Wakeups& wake) {
    available += n;
    serve(wake);
  }
};

namespace {

struct AcquirePolicy {
  Semaphore::State* s;
  std::size_t n;

  std::mutex& mutex() { return s->mutex; }
  detail::WaitList& list() { return s->waiters; }
  bool poll(detail::Waiter& w, detail::Wakeups&) {
    // Recorded even when the poll fails, because serve and give_back read it later.
    w.want = n;
    // A newcomer queues behind existing waiters even if enough permits are free for it.
    if (!s->waiters.empty() || s->available < n) return false;
    s->available -= n;
    w.tag = kHandedOver;
    return true;
  }
  bool take(detail::Waiter& w, detail::Wakeups&) { return w.tag == kHandedOver; }
  void give_back(detail::Waiter& w, detail::Wakeups& wake) { s->release_locked(w.want, wake); }
  // The head may have changed: the next waiters may fit now.
  void removed(detail::Wakeups& wake) { s->serve(wake); }
};

}  // namespace

Semaphore::Semaphore(std::size_t permits) : s_(std::make_shared<State>(permits)) {}

Semaphore::~Semaphore() = default;

boost::asio::awaitable<Semaphore::Permit> Semaphore::acquire(std::size_t n) {
  // A request for zero counts as one, so a permit from here holds at least one.
  if (n == 0) n = 1;
  std::shared_ptr<State> s = s_;
  if (detail::uncancellable(co_await boost::asio::this_coro::cancellation_state)) {
    std::lock_guard lock(s->mutex);
    if (s->waiters.empty() && s->available >= n) {
      s->available -= n;
      co_return Permit(s, n);
    }
  }
  co_await detail::async_wait(AcquirePolicy{s.get(), n}, boost::asio::use_awaitable);
  co_return Permit(std::move(s), n);
}

std::optional<Semaphore::Permit> Semaphore::try_acquire(std::size_t n) {
  if (n == 0) n = 1;
  std::lock_guard lock(s_->mutex);
  if (!s_->waiters.empty() || s_->available < n) return std::nullopt;
  s_->available -= n;
  return Permit(s_, n);
}

// Raises the total for good, as no Permit stands for these, and serves waiters that now fit.
void Semaphore::add_permits(std::size_t n) {
  detail::Wakeups wake;
  std::lock_guard lock(s_->mutex);
  s_->release_locked(n, wake);
}

std::size_t Semaphore::available() const {
  std::lock_guard lock(s_->mutex);
  return s_->available;
}

Semaphore::Permit::Permit(Permit&& other) noexcept
    : s_(std::move(other.s_)), count_(std::exchange(other.count_, 0)) {}

Semaphore::Permit& Semaphore::Permit::operator=(Permit&& other) noexcept {
  if (this != &other) {
    // Returns the permits held so far before count_ is overwritten.
    release();
    s_ = std::move(other.s_);
    count_ = std::exchange(other.count_, 0);
  }
  return *this;
}

Semaphore::Permit::~Permit() {
  release();
}

void Semaphore::Permit::release() {
  // Empty after a move or an earlier release, so permits go back only once.
  if (!s_) return;
  {
    detail::Wakeups wake;
    std::lock_guard lock(s_->mutex);
    s_->release_locked(count_, wake);
  }
  s_.reset();
  count_ = 0;
}

}  // namespace korvexa::rt
