#pragma once
// A broadcast channel with a fixed room: every subscriber receives, in order,
// every value sent after it subscribed.
//
//   rt::Broadcast<Event> events(256);
//   auto sub = events.subscribe();
//   events.send(e);                  // number of subscribers; 0: dropped
//   auto r = co_await sub.recv();    // a value, or lagged / closed
//
// The channel keeps the last `capacity` values. A subscriber that falls more
// than that behind loses the oldest: its next recv() reports how many it
// missed (RecvError::lagged with `skipped`) and the one after continues with
// the oldest value still kept. A value sent while nobody subscribes is
// dropped. `Broadcast` is a handle: copies share one channel; when the last
// copy is gone, subscribers get what is left, then RecvError::closed.
// send() never waits. T is copied once per subscriber.

#include <cstddef>
#include <cstdint>
#include <expected>
#include <memory>
#include <mutex>
#include <optional>
#include <utility>
#include <vector>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "rt/wait_list.hpp"

namespace korvexa::rt {

struct RecvError {
  enum class Kind {
    empty,   // try_recv only: nothing new yet
    lagged,  // `skipped` values were lost; the next recv continues
    closed,  // every Broadcast handle is gone and everything was received
  };
  Kind kind;
  std::uint64_t skipped = 0;

  bool operator==(const RecvError&) const = default;
};

template <class T>
class BroadcastReceiver;

namespace detail {

template <class T>
struct BroadcastState {
  explicit BroadcastState(std::size_t capacity) : slots(capacity == 0 ? 1 : capacity) {}

  // What recv() yields for a subscriber at position `next`, or nullopt when
  // it must wait. Advances `next`.
  std::optional<std::expected<T, RecvError>> poll(std::uint64_t& next) {
    std::uint64_t room = slots.size();
    std::uint64_t oldest = tail > room ? tail - room : 0;
    if (next < oldest) {
      std::uint64_t skipped = oldest - next;
      next = oldest;
      return std::unexpected(RecvError{RecvError::Kind::lagged, skipped});
    }
    if (next < tail) {
      std::expected<T, RecvError> value(*slots[next % room]);
      ++next;
      return value;
    }
    if (senders == 0) return std::unexpected(RecvError{RecvError::Kind::closed});
    return std::nullopt;
  }

  std::mutex mutex;
  std::vector<std::optional<T>> slots;
  std::uint64_t tail = 0;  // sequence number of the next value sent
  std::size_t receivers = 0;
  std::size_t senders = 1;
  WaitList waiters;
};

template <class T>
struct BroadcastPolicy {
  BroadcastState<T>* s;
  std::uint64_t* next;
  std::optional<std::expected<T, RecvError>>* out;

  std::mutex& mutex() { return s->mutex; }
  WaitList& list() { return s->waiters; }
  bool poll(Waiter&, Wakeups&) { return *next < s->tail || s->senders == 0; }
  bool take(Waiter&, Wakeups&) {
    *out = s->poll(*next);
    return out->has_value();
  }
  void give_back(Waiter&, Wakeups&) {}
  void removed(Wakeups&) {}
};

}  // namespace detail

template <class T>
class Broadcast {
 public:
  explicit Broadcast(std::size_t capacity)
      : s_(std::make_shared<detail::BroadcastState<T>>(capacity)) {}
  Broadcast(const Broadcast& other) : s_(other.s_) {
    std::lock_guard lock(s_->mutex);
    ++s_->senders;
  }
  Broadcast& operator=(const Broadcast& other) {
    if (this != &other) {
      Broadcast copy(other);
      std::swap(s_, copy.s_);
    }
    return *this;
  }
  ~Broadcast() {
    detail::Wakeups wake;
    std::lock_guard lock(s_->mutex);
    if (--s_->senders == 0) wake.add_all(s_->waiters);
  }

  // Sends to every current subscriber and returns how many there are; with
  // none the value is dropped and 0 returned.
  std::size_t send(T value) {
    detail::Wakeups wake;
    std::lock_guard lock(s_->mutex);
    if (s_->receivers == 0) return 0;
    s_->slots[s_->tail % s_->slots.size()].emplace(std::move(value));
    ++s_->tail;
    wake.add_all(s_->waiters);
    return s_->receivers;
  }

  // A subscriber that sees the values sent from now on.
  [[nodiscard]] BroadcastReceiver<T> subscribe() const { return BroadcastReceiver<T>(s_); }

  [[nodiscard]] std::size_t receiver_count() const {
    std::lock_guard lock(s_->mutex);
    return s_->receivers;
  }

 private:
  std::shared_ptr<detail::BroadcastState<T>> s_;
};

template <class T>
class BroadcastReceiver {
 public:
  BroadcastReceiver(const BroadcastReceiver&) = delete;
  BroadcastReceiver& operator=(const BroadcastReceiver&) = delete;
  BroadcastReceiver(BroadcastReceiver&& other) noexcept
      : s_(std::move(other.s_)), next_(other.next_) {}
  BroadcastReceiver& operator=(BroadcastReceiver&& other) noexcept {
    if (this != &other) {
      release();
      s_ = std::move(other.s_);
      next_ = other.next_;
    }
    return *this;
  }
  ~BroadcastReceiver() { release(); }

  // The next value, or lagged (then call again) or closed. Must stay alive
  // while pending.
  [[nodiscard]] boost::asio::awaitable<std::expected<T, RecvError>> recv() {
    if (detail::uncancellable(co_await boost::asio::this_coro::cancellation_state)) {
      std::lock_guard lock(s_->mutex);
      if (auto r = s_->poll(next_)) co_return std::move(*r);
    }
    std::optional<std::expected<T, RecvError>> out;
    co_await detail::async_wait(detail::BroadcastPolicy<T>{s_.get(), &next_, &out},
                                boost::asio::use_awaitable);
    co_return std::move(*out);
  }

  // As recv(), with RecvError::empty when nothing new is there yet.
  std::expected<T, RecvError> try_recv() {
    std::lock_guard lock(s_->mutex);
    if (auto r = s_->poll(next_)) return std::move(*r);
    return std::unexpected(RecvError{RecvError::Kind::empty});
  }

 private:
  friend class Broadcast<T>;
  explicit BroadcastReceiver(std::shared_ptr<detail::BroadcastState<T>> s) : s_(std::move(s)) {
    std::lock_guard lock(s_->mutex);
    ++s_->receivers;
    next_ = s_->tail;
  }

  void release() noexcept {
    if (!s_) return;
    std::lock_guard lock(s_->mutex);
    --s_->receivers;
  }

  std::shared_ptr<detail::BroadcastState<T>> s_;
  std::uint64_t next_ = 0;
};

}  // namespace korvexa::rt
