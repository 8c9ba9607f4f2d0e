#pragma once
// A watched value: one current value with a version, and subscribers that
// wait for the next change.
//
//   rt::Watch<Link> link(Link::connecting);
//   auto sub = link.subscribe();          // the current version counts as seen
//   link.set(Link::up);                    // wakes every waiting subscriber
//   co_await sub.changed();                // true: a version not yet seen
//
// A subscriber that was busy while the value changed several times wakes once
// and sees the latest value. `Watch` is a handle: copies share one value;
// when the last copy is gone, changed() returns false (after any change not
// yet seen). Every member may be called from any thread; a subscriber must
// stay alive while its changed() or wait_for() is pending.
//
// ChangeCounter is the payload-free change signal: a u64 counter that
// subscribers wait on.

#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <utility>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "rt/wait_list.hpp"

namespace korvexa::rt {

template <class T>
class WatchReceiver;

namespace detail {

template <class T>
struct WatchState {
  explicit WatchState(T initial) : value(std::move(initial)) {}

  std::mutex mutex;
  T value;
  std::uint64_t version = 0;
  std::size_t watches = 1;  // live Watch handles
  WaitList waiters;
};

template <class T>
struct WatchPolicy {
  WatchState<T>* s;
  std::uint64_t* seen;
  bool* changed;

  std::mutex& mutex() { return s->mutex; }
  WaitList& list() { return s->waiters; }
  bool poll(Waiter&, Wakeups&) { return s->version != *seen || s->watches == 0; }
  bool take(Waiter& w, Wakeups& wake) {
    if (!poll(w, wake)) return false;
    *changed = s->version != *seen;
    *seen = s->version;
    return true;
  }
  void give_back(Waiter&, Wakeups&) {}
  void removed(Wakeups&) {}
};

}  // namespace detail

template <class T>
class Watch {
 public:
  explicit Watch(T initial = T())
      : s_(std::make_shared<detail::WatchState<T>>(std::move(initial))) {}
  Watch(const Watch& other) : s_(other.s_) {
    std::lock_guard lock(s_->mutex);
    ++s_->watches;
  }
  Watch& operator=(const Watch& other) {
    if (this != &other) {
      Watch copy(other);
      std::swap(s_, copy.s_);
    }
    return *this;
  }
  ~Watch() {
    if (!s_) return;
    detail::Wakeups wake;
    std::lock_guard lock(s_->mutex);
    if (--s_->watches == 0) wake.add_all(s_->waiters);
  }

  // Replaces the value and wakes every waiting subscriber, even when the new
  // value equals the old one.
  void set(T value) {
    modify([&](T& v) {
      v = std::move(value);
      return true;
    });
  }

  // Calls f(value&) under the write lock, so that testing and changing are one
  // step; when f returns true the version moves on and subscribers wake. f
  // must not block or touch this watch.
  template <class F>
  bool modify(F&& f) {
    detail::Wakeups wake;
    std::lock_guard lock(s_->mutex);
    if (!f(s_->value)) return false;
    ++s_->version;
    wake.add_all(s_->waiters);
    return true;
  }

  [[nodiscard]] T get() const {
    std::lock_guard lock(s_->mutex);
    return s_->value;
  }

  [[nodiscard]] WatchReceiver<T> subscribe() const { return WatchReceiver<T>(s_); }

 private:
  std::shared_ptr<detail::WatchState<T>> s_;
};

template <class T>
class WatchReceiver {
 public:
  // An empty subscriber: changed() returns false.
  WatchReceiver() = default;

  // The current value; does not mark it seen.
  [[nodiscard]] T get() const {
    std::lock_guard lock(s_->mutex);
    return s_->value;
  }

  // The current value, marked seen.
  T get_and_mark_seen() {
    std::lock_guard lock(s_->mutex);
    seen_ = s_->version;
    return s_->value;
  }

  [[nodiscard]] bool has_changed() const {
    if (!s_) return false;
    std::lock_guard lock(s_->mutex);
    return s_->version != seen_;
  }

  // Waits for a version this subscriber has not seen and marks it seen; at
  // once when one is already there. False when every Watch handle is gone
  // and nothing new remains.
  [[nodiscard]] boost::asio::awaitable<bool> changed() {
    if (!s_) co_return false;
    if (detail::uncancellable(co_await boost::asio::this_coro::cancellation_state)) {
      std::lock_guard lock(s_->mutex);
      if (s_->version != seen_) {
        seen_ = s_->version;
        co_return true;
      }
      if (s_->watches == 0) co_return false;
    }
    bool changed = false;
    co_await detail::async_wait(detail::WatchPolicy<T>{s_.get(), &seen_, &changed},
                                boost::asio::use_awaitable);
    co_return changed;
  }

  // Waits until pred(value) holds, looking at the current value first, and
  // returns that value (marked seen); nullopt when every Watch handle is gone
  // first. pred runs under the watch's lock: keep it short.
  template <class Pred>
  [[nodiscard]] boost::asio::awaitable<std::optional<T>> wait_for(Pred pred) {
    if (!s_) co_return std::nullopt;
    for (;;) {
      {
        std::lock_guard lock(s_->mutex);
        seen_ = s_->version;
        if (pred(static_cast<const T&>(s_->value))) co_return std::optional<T>(s_->value);
        if (s_->watches == 0) co_return std::nullopt;
      }
      if (!co_await changed()) co_return std::nullopt;
    }
  }

 private:
  friend class Watch<T>;
  explicit WatchReceiver(std::shared_ptr<detail::WatchState<T>> s) : s_(std::move(s)) {
    std::lock_guard lock(s_->mutex);
    seen_ = s_->version;
  }

  std::shared_ptr<detail::WatchState<T>> s_;
  std::uint64_t seen_ = 0;
};

// The payload-free change signal: bump() adds one (wrapping) and wakes every
// subscriber; a burst of bumps while a subscriber is busy wakes it once.
class ChangeCounter {
 public:
  void bump() {
    watch_.modify([](std::uint64_t& v) {
      ++v;
      return true;
    });
  }
  [[nodiscard]] std::uint64_t value() const { return watch_.get(); }
  [[nodiscard]] WatchReceiver<std::uint64_t> subscribe() const { return watch_.subscribe(); }

 private:
  Watch<std::uint64_t> watch_{0};
};

}  // namespace korvexa::rt
