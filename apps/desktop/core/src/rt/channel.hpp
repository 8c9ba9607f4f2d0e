#pragma once
// Multi-producer, single-consumer channels, bounded or unbounded.
//
//   auto [tx, rx] = rt::channel<Item>(3);        // room for 3 items
//   auto [tx, rx] = rt::unbounded_channel<Json>();
//
// Closing:
// - When the last Sender is gone, the receiver still gets every buffered
//   item, then nullopt.
// - Receiver::close() refuses further sends (pending and later sends return
//   false, waiting senders wake) and keeps the buffered items for recv().
// - Dropping the Receiver does the same and discards the buffered items.
//
// A bounded channel's send() waits for room (back-pressure); senders waiting
// for room are served in order. All operations are cancellable; a cancelled
// or lost send inserts nothing, a cancelled or lost recv consumes nothing.
// Every member may be called from any thread. Items move through a ring
// buffer that grows up to the capacity: the steady state allocates nothing.

#include <cstddef>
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

template <class T>
class Sender;
template <class T>
class Receiver;

namespace detail {

// FIFO ring that doubles when full.
template <class T>
class Ring {
 public:
  [[nodiscard]] bool empty() const noexcept { return size_ == 0; }
  [[nodiscard]] std::size_t size() const noexcept { return size_; }

  void push_back(T value) {
    if (size_ == slots_.size()) grow();
    slots_[(head_ + size_) & (slots_.size() - 1)].emplace(std::move(value));
    ++size_;
  }

  T pop_front() {
    std::optional<T>& slot = slots_[head_];
    T value = std::move(*slot);
    slot.reset();
    head_ = (head_ + 1) & (slots_.size() - 1);
    --size_;
    return value;
  }

  void swap(Ring& other) noexcept {
    slots_.swap(other.slots_);
    std::swap(head_, other.head_);
    std::swap(size_, other.size_);
  }

 private:
  void grow() {
    std::vector<std::optional<T>> bigger(slots_.empty() ? 8 : slots_.size() * 2);
    for (std::size_t i = 0; i < size_; ++i)
      bigger[i] = std::move(slots_[(head_ + i) & (slots_.size() - 1)]);
    slots_.swap(bigger);
    head_ = 0;
  }

  std::vector<std::optional<T>> slots_;  // size 0 or a power of two
  std::size_t head_ = 0;
  std::size_t size_ = 0;
};

template <class T>
struct ChannelState {
  explicit ChannelState(std::size_t capacity) : capacity(capacity) {}

  bool has_room() const noexcept { return buffer.size() < capacity; }
  // recv() would return nullopt now.
  bool finished() const noexcept { return buffer.empty() && (senders == 0 || refused); }

  void push(T value, Wakeups& wake) {
    buffer.push_back(std::move(value));
    wake.add(receivers.pop_front());
  }

  T pop(Wakeups& wake) {
    T value = buffer.pop_front();
    wake.add(senders_waiting.pop_front());
    return value;
  }

  std::mutex mutex;
  Ring<T> buffer;
  const std::size_t capacity;
  std::size_t senders = 1;
  bool refused = false;  // the receiver closed or went away: sends fail
  WaitList receivers;
  WaitList senders_waiting;
};

template <class T>
struct RecvPolicy {
  ChannelState<T>* s;
  std::optional<T>* out;

  std::mutex& mutex() { return s->mutex; }
  WaitList& list() { return s->receivers; }
  bool poll(Waiter&, Wakeups&) { return !s->buffer.empty() || s->finished(); }
  bool take(Waiter&, Wakeups& wake) {
    if (!s->buffer.empty()) {
      out->emplace(s->pop(wake));
      return true;
    }
    return s->finished();
  }
  void give_back(Waiter&, Wakeups& wake) {
    if (!s->buffer.empty() || s->finished()) wake.add(s->receivers.pop_front());
  }
  void removed(Wakeups&) {}
};

template <class T>
struct SendPolicy {
  ChannelState<T>* s;
  T* item;
  bool* sent;

  std::mutex& mutex() { return s->mutex; }
  WaitList& list() { return s->senders_waiting; }
  bool poll(Waiter&, Wakeups&) {
    return s->refused || (s->has_room() && s->senders_waiting.empty());
  }
  bool take(Waiter&, Wakeups& wake) {
    if (s->refused) {
      *sent = false;
      return true;
    }
    if (!s->has_room()) return false;
    s->push(std::move(*item), wake);
    *sent = true;
    return true;
  }
  void give_back(Waiter&, Wakeups& wake) {
    if (s->refused || s->has_room()) wake.add(s->senders_waiting.pop_front());
  }
  void removed(Wakeups&) {}
};

}  // namespace detail

template <class T>
class Sender {
 public:
  // An empty sender: every send fails.
  Sender() = default;
  Sender(const Sender& other) : s_(other.s_) {
    if (s_) {
      std::lock_guard lock(s_->mutex);
      ++s_->senders;
    }
  }
  Sender(Sender&& other) noexcept = default;
  Sender& operator=(const Sender& other) {
    if (this != &other) *this = Sender(other);
    return *this;
  }
  Sender& operator=(Sender&& other) noexcept {
    if (this != &other) {
      release();
      s_ = std::move(other.s_);
    }
    return *this;
  }
  ~Sender() { release(); }

  // Waits for room in a bounded channel; false when the receiver closed or
  // went away (the item is then dropped).
  [[nodiscard]] boost::asio::awaitable<bool> send(T value) const {
    return send_impl(s_, std::move(value));
  }

  // Puts the item in when there is room now; false when full or closed (the
  // item is then dropped).
  bool try_send(T value) const {
    if (!s_) return false;
    detail::Wakeups wake;
    std::lock_guard lock(s_->mutex);
    if (s_->refused || !s_->has_room() || !s_->senders_waiting.empty()) return false;
    s_->push(std::move(value), wake);
    return true;
  }

  // As try_send, but a refused item stays with the caller (moved from only
  // when it went in).
  [[nodiscard]] bool try_send_kept(T& value) const {
    if (!s_) return false;
    detail::Wakeups wake;
    std::lock_guard lock(s_->mutex);
    if (s_->refused || !s_->has_room() || !s_->senders_waiting.empty()) return false;
    s_->push(std::move(value), wake);
    return true;
  }

  // True once the receiver closed or went away (or for an empty sender).
  [[nodiscard]] bool is_closed() const {
    if (!s_) return true;
    std::lock_guard lock(s_->mutex);
    return s_->refused;
  }

  [[nodiscard]] explicit operator bool() const noexcept { return s_ != nullptr; }

  // True when both send into the same channel (identity, not content).
  [[nodiscard]] bool same_channel(const Sender& other) const noexcept { return s_ == other.s_; }

 private:
  template <class U>
  friend std::pair<Sender<U>, Receiver<U>> channel(std::size_t capacity);
  template <class U>
  friend std::pair<Sender<U>, Receiver<U>> unbounded_channel();

  explicit Sender(std::shared_ptr<detail::ChannelState<T>> s) : s_(std::move(s)) {}

  static boost::asio::awaitable<bool> send_impl(std::shared_ptr<detail::ChannelState<T>> s,
                                                T value) {
    if (!s) co_return false;
    if (detail::uncancellable(co_await boost::asio::this_coro::cancellation_state)) {
      detail::Wakeups wake;
      std::lock_guard lock(s->mutex);
      if (s->refused) co_return false;
      if (s->has_room() && s->senders_waiting.empty()) {
        s->push(std::move(value), wake);
        co_return true;
      }
    }
    bool sent = false;
    co_await detail::async_wait(detail::SendPolicy<T>{s.get(), &value, &sent},
                                boost::asio::use_awaitable);
    co_return sent;
  }

  void release() noexcept {
    if (!s_) return;
    {
      detail::Wakeups wake;
      std::lock_guard lock(s_->mutex);
      if (--s_->senders == 0) wake.add_all(s_->receivers);
    }
    s_.reset();
  }

  std::shared_ptr<detail::ChannelState<T>> s_;
};

template <class T>
class Receiver {
 public:
  // An empty receiver: recv() returns nullopt.
  Receiver() = default;
  Receiver(const Receiver&) = delete;
  Receiver& operator=(const Receiver&) = delete;
  Receiver(Receiver&& other) noexcept = default;
  Receiver& operator=(Receiver&& other) noexcept {
    if (this != &other) {
      release();
      s_ = std::move(other.s_);
    }
    return *this;
  }
  ~Receiver() { release(); }

  // The next item; nullopt once the channel is closed and drained.
  [[nodiscard]] boost::asio::awaitable<std::optional<T>> recv() { return recv_impl(s_); }

  // The next item if one is buffered now.
  std::optional<T> try_recv() {
    if (!s_) return std::nullopt;
    detail::Wakeups wake;
    std::lock_guard lock(s_->mutex);
    if (s_->buffer.empty()) return std::nullopt;
    return std::optional<T>(s_->pop(wake));
  }

  // Refuses further sends; buffered items stay receivable.
  void close() {
    if (!s_) return;
    detail::Wakeups wake;
    std::lock_guard lock(s_->mutex);
    s_->refused = true;
    wake.add_all(s_->senders_waiting);
    wake.add_all(s_->receivers);
  }

  // True when recv() would return nullopt at once: closed and drained.
  [[nodiscard]] bool is_closed() const {
    if (!s_) return true;
    std::lock_guard lock(s_->mutex);
    return s_->finished();
  }

  [[nodiscard]] std::size_t size() const {
    if (!s_) return 0;
    std::lock_guard lock(s_->mutex);
    return s_->buffer.size();
  }

  [[nodiscard]] explicit operator bool() const noexcept { return s_ != nullptr; }

 private:
  template <class U>
  friend std::pair<Sender<U>, Receiver<U>> channel(std::size_t capacity);
  template <class U>
  friend std::pair<Sender<U>, Receiver<U>> unbounded_channel();

  explicit Receiver(std::shared_ptr<detail::ChannelState<T>> s) : s_(std::move(s)) {}

  static boost::asio::awaitable<std::optional<T>> recv_impl(
      std::shared_ptr<detail::ChannelState<T>> s) {
    if (!s) co_return std::nullopt;
    if (detail::uncancellable(co_await boost::asio::this_coro::cancellation_state)) {
      detail::Wakeups wake;
      std::lock_guard lock(s->mutex);
      if (!s->buffer.empty()) co_return std::optional<T>(s->pop(wake));
      if (s->finished()) co_return std::nullopt;
    }
    std::optional<T> out;
    co_await detail::async_wait(detail::RecvPolicy<T>{s.get(), &out}, boost::asio::use_awaitable);
    co_return out;
  }

  void release() noexcept {
    if (!s_) return;
    detail::Ring<T> discarded;  // destroyed after the lock is released
    {
      detail::Wakeups wake;
      std::lock_guard lock(s_->mutex);
      s_->refused = true;
      s_->buffer.swap(discarded);
      wake.add_all(s_->senders_waiting);
    }
    s_.reset();
  }

  std::shared_ptr<detail::ChannelState<T>> s_;
};

// A bounded channel with room for `capacity` items (at least 1).
template <class T>
std::pair<Sender<T>, Receiver<T>> channel(std::size_t capacity) {
  auto s = std::make_shared<detail::ChannelState<T>>(capacity == 0 ? 1 : capacity);
  return {Sender<T>(s), Receiver<T>(s)};
}

template <class T>
std::pair<Sender<T>, Receiver<T>> unbounded_channel() {
  auto s = std::make_shared<detail::ChannelState<T>>(static_cast<std::size_t>(-1));
  return {Sender<T>(s), Receiver<T>(s)};
}

}  // namespace korvexa::rt
