#pragma once
// A notification with notify-one semantics and one stored permit.
//
// notify_one() wakes one waiting task; when nobody waits it stores a permit
// that makes the next wait() return at once. Several notifications before a
// wait store one permit. notify_waiters() wakes every task waiting right now
// and stores nothing (a wake-all signal such as "the send buffer drained").
// Waiters are served in order. A wait that is cancelled or loses a race
// consumes nothing: a notification handed to it goes on to the next waiter
// or back into the permit. Every member may be called from any thread.

#include <memory>

#include <boost/asio/awaitable.hpp>

namespace korvexa::rt {

class Notify {
 public:
  Notify();
  ~Notify();
  Notify(const Notify&) = delete;
  Notify& operator=(const Notify&) = delete;

  void notify_one();
  void notify_waiters();
  [[nodiscard]] boost::asio::awaitable<void> wait();

  struct State;

 private:
  std::shared_ptr<State> s_;
};

}  // namespace korvexa::rt
