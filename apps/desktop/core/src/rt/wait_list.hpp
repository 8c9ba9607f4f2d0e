#pragma once
// The one building block of the waiting primitives in rt/ (channels, watch,
// broadcast, notify, async mutex, semaphore). Not for use outside rt/.
//
// A primitive keeps its state behind a std::mutex together with one WaitList
// per kind of waiter. An operation that cannot finish at once is queued as a
// type-erased completion handler. Whoever changes the state so that a waiter
// may proceed takes it off the list under the mutex and collects it in a
// Wakeups; once the mutex is released the waiter's completion is POSTED to
// its own executor (never run inline under the mutex or on the waker's
// thread). There, under the mutex again, the primitive's policy takes what
// the waiter waited for (an item, a permit, the lock). Taking at that point,
// on the waiter's executor, is what makes races safe: when an operation
// loses a race (`first_of`, `timeout`), its cancellation reaches it on the
// same executor before the posted completion runs, and it then gives back
// whatever it had been handed instead of consuming it.
//
// Cancellation arrives through the handler's associated cancellation slot.
// Exactly one of wake and cancel ends each waiter: a queued waiter is removed
// and completed with operation_aborted; a waiter already released notes the
// request and gives back when its completion runs.

#include <cstddef>
#include <memory>
#include <mutex>
#include <new>
#include <utility>

#include <boost/asio/associated_allocator.hpp>
#include <boost/asio/associated_cancellation_slot.hpp>
#include <boost/asio/associated_executor.hpp>
#include <boost/asio/async_result.hpp>
#include <boost/asio/cancellation_state.hpp>
#include <boost/asio/cancellation_type.hpp>
#include <boost/asio/error.hpp>
#include <boost/asio/execution/outstanding_work.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/prefer.hpp>
#include <boost/asio/recycling_allocator.hpp>
#include <boost/asio/system_executor.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/system/error_code.hpp>

namespace korvexa::rt::detail {

class Waiter {
 public:
  // Posts resume() to the waiter's executor.
  virtual void schedule() = 0;
  // Runs on the waiter's executor after a wake or a cancellation.
  virtual void resume() = 0;

  // All fields below are guarded by the owning primitive's mutex.
  Waiter* prev = nullptr;
  Waiter* next = nullptr;
  bool queued = false;            // on a WaitList
  bool aborted = false;           // removed from the list by cancellation
  bool cancel_requested = false;  // cancelled after it was released
  unsigned tag = 0;               // set by the releaser of a hand-over primitive
  std::size_t want = 0;           // what the waiter asks for (semaphore permits)

 protected:
  ~Waiter() = default;
};

// Intrusive FIFO of waiters; every member requires the owner's mutex.
class WaitList {
 public:
  [[nodiscard]] bool empty() const noexcept { return head_ == nullptr; }
  [[nodiscard]] Waiter* front() const noexcept { return head_; }

  void push_back(Waiter* w) noexcept {
    w->queued = true;
    w->next = nullptr;
    w->prev = tail_;
    if (tail_ != nullptr)
      tail_->next = w;
    else
      head_ = w;
    tail_ = w;
  }

  void push_front(Waiter* w) noexcept {
    w->queued = true;
    w->prev = nullptr;
    w->next = head_;
    if (head_ != nullptr)
      head_->prev = w;
    else
      tail_ = w;
    head_ = w;
  }

  void remove(Waiter* w) noexcept {
    if (w->prev != nullptr)
      w->prev->next = w->next;
    else
      head_ = w->next;
    if (w->next != nullptr)
      w->next->prev = w->prev;
    else
      tail_ = w->prev;
    w->prev = w->next = nullptr;
    w->queued = false;
  }

  // nullptr when empty.
  Waiter* pop_front() noexcept {
    Waiter* w = head_;
    if (w != nullptr) remove(w);
    return w;
  }

 private:
  Waiter* head_ = nullptr;
  Waiter* tail_ = nullptr;
};

// Waiters released under a lock. Declare it before the lock guard: its
// destructor runs after the lock is gone and schedules every waiter.
class Wakeups {
 public:
  Wakeups() = default;
  Wakeups(const Wakeups&) = delete;
  Wakeups& operator=(const Wakeups&) = delete;
  ~Wakeups() { flush(); }

  // Accepts nullptr (nothing to wake) so that `add(list.pop_front())` reads well.
  void add(Waiter* w) noexcept {
    if (w == nullptr) return;
    w->next = nullptr;
    if (tail_ != nullptr)
      tail_->next = w;
    else
      head_ = w;
    tail_ = w;
  }

  void add_all(WaitList& list, unsigned tag = 0) noexcept {
    while (Waiter* w = list.pop_front()) {
      w->tag = tag;
      add(w);
    }
  }

  void flush() noexcept {
    Waiter* w = head_;
    head_ = tail_ = nullptr;
    while (w != nullptr) {
      Waiter* next = w->next;  // w may be gone as soon as it is scheduled
      w->schedule();
      w = next;
    }
  }

 private:
  Waiter* head_ = nullptr;
  Waiter* tail_ = nullptr;
};

// A policy describes one kind of wait of one primitive. It is moved into the
// operation and must provide, all but mutex() called with that mutex held:
//   std::mutex& mutex();
//   WaitList& list();
//   bool poll(Waiter&, Wakeups&);    // at start: true = can finish now (a
//                                    // hand-over policy takes its token here)
//   bool take(Waiter&, Wakeups&);    // on resume: true = finished; false =
//                                    // woken for nothing, queue again in front
//   void give_back(Waiter&, Wakeups&);  // released, then cancelled
//   void removed(Wakeups&);          // a queued waiter was cancelled
// The policy writes its result wherever the waiting coroutine told it to;
// that coroutine is suspended until the operation completes.
template <class Policy, class Handler>
class WaitOp final : public Waiter {
  using HandlerExecutor = boost::asio::associated_executor_t<Handler, boost::asio::system_executor>;
  using WorkExecutor = std::decay_t<decltype(boost::asio::prefer(
      std::declval<HandlerExecutor>(), boost::asio::execution::outstanding_work.tracked))>;
  using Alloc = typename std::allocator_traits<boost::asio::associated_allocator_t<
      Handler, boost::asio::recycling_allocator<void>>>::template rebind_alloc<WaitOp>;

 public:
  static void start(Handler handler, Policy policy) {
    Alloc alloc(
        boost::asio::get_associated_allocator(handler, boost::asio::recycling_allocator<void>()));
    WaitOp* op = std::allocator_traits<Alloc>::allocate(alloc, 1);
    ::new (static_cast<void*>(op)) WaitOp(std::move(handler), std::move(policy));

    auto slot = boost::asio::get_associated_cancellation_slot(op->handler_);
    if (slot.is_connected()) slot.template emplace<Cancel>(op);

    bool now;
    {
      Wakeups wake;
      std::lock_guard lock(op->policy_.mutex());
      now = op->policy_.poll(*op, wake);
      if (!now) op->policy_.list().push_back(op);
    }
    // Once queued and unlocked, op may already be completing elsewhere.
    if (now) op->schedule();
  }

  void schedule() override {
    boost::asio::post(work_, [this] { resume(); });
  }

  void resume() override {
    boost::system::error_code ec;
    {
      Wakeups wake;
      std::unique_lock lock(policy_.mutex());
      if (aborted) {
        ec = boost::asio::error::operation_aborted;
      } else if (cancel_requested) {
        policy_.give_back(*this, wake);
        ec = boost::asio::error::operation_aborted;
      } else if (!policy_.take(*this, wake)) {
        policy_.list().push_front(this);
        return;
      }
    }
    complete(ec);
  }

 private:
  struct Cancel {
    WaitOp* op;
    void operator()(boost::asio::cancellation_type_t type) const {
      if (type == boost::asio::cancellation_type::none) return;
      bool now = false;
      {
        Wakeups wake;
        std::lock_guard lock(op->policy_.mutex());
        if (op->queued) {
          op->policy_.list().remove(op);
          op->aborted = true;
          op->policy_.removed(wake);
          now = true;
        } else {
          op->cancel_requested = true;
        }
      }
      if (now) op->schedule();
    }
  };

  WaitOp(Handler&& handler, Policy&& policy)
      : handler_(std::move(handler)),
        policy_(std::move(policy)),
        work_(boost::asio::prefer(
            boost::asio::get_associated_executor(handler_, boost::asio::system_executor()),
            boost::asio::execution::outstanding_work.tracked)) {}

  void complete(boost::system::error_code ec) {
    auto slot = boost::asio::get_associated_cancellation_slot(handler_);
    if (slot.is_connected()) slot.clear();
    Handler handler(std::move(handler_));
    WorkExecutor work(std::move(work_));
    Alloc alloc(
        boost::asio::get_associated_allocator(handler, boost::asio::recycling_allocator<void>()));
    this->~WaitOp();
    std::allocator_traits<Alloc>::deallocate(alloc, this, 1);
    std::move(handler)(ec);
  }

  Handler handler_;
  Policy policy_;
  WorkExecutor work_;
};

template <class Policy>
struct InitiateWait {
  template <class Handler>
  void operator()(Handler&& handler, Policy policy) const {
    WaitOp<Policy, std::decay_t<Handler>>::start(std::forward<Handler>(handler), std::move(policy));
  }
};

// Completes with void(error_code): success, or operation_aborted when cancelled.
template <class Policy, class Token>
auto async_wait(Policy policy, Token&& token) {
  return boost::asio::async_initiate<Token, void(boost::system::error_code)>(
      InitiateWait<Policy>{}, token, std::move(policy));
}

// True when nothing can cancel the calling coroutine's next operation, given
// `co_await boost::asio::this_coro::cancellation_state`. A ready result may
// then be taken at once, with no trip through the executor. Inside a race
// (`first_of`, `timeout`) the slot is connected and every consuming operation
// goes through the executor, so that a loser never consumes.
inline bool uncancellable(const boost::asio::cancellation_state& state) noexcept {
  return !state.slot().is_connected();
}

}  // namespace korvexa::rt::detail
