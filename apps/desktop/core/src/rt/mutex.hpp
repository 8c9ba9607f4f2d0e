#pragma once
// Asynchronous locks for tasks: AsyncMutex, held across co_await, and a
// counting Semaphore.
//
// Both serve waiters strictly in order (FIFO): a later lock() or acquire()
// never overtakes one that waits. Both are cancellable: a cancelled or lost
// lock() or acquire() leaves nothing held, even when the lock had already
// been handed to it. Guards and permits release on destruction and may be
// released on any thread. Every member may be called from any thread.
//
// Use these only where a lock must be held across a suspension (a per-peer
// connect lock); everywhere else a std::mutex held for a few statements is
// simpler and faster.

#include <cstddef>
#include <memory>
#include <optional>

#include <boost/asio/awaitable.hpp>

namespace korvexa::rt {

class AsyncMutex {
 public:
  struct State;

  // Holds the lock until destroyed or unlock()ed.
  class Guard {
   public:
    Guard() = default;
    Guard(Guard&& other) noexcept = default;
    Guard& operator=(Guard&& other) noexcept;
    ~Guard();
    void unlock();
    [[nodiscard]] bool owns_lock() const noexcept { return s_ != nullptr; }
    explicit operator bool() const noexcept { return owns_lock(); }

   private:
    friend class AsyncMutex;
    explicit Guard(std::shared_ptr<State> s) noexcept : s_(std::move(s)) {}
    std::shared_ptr<State> s_;
  };

  AsyncMutex();
  ~AsyncMutex();
  AsyncMutex(const AsyncMutex&) = delete;
  AsyncMutex& operator=(const AsyncMutex&) = delete;

  [[nodiscard]] boost::asio::awaitable<Guard> lock();
  // The lock if it is free and nobody waits for it.
  [[nodiscard]] std::optional<Guard> try_lock();
  [[nodiscard]] bool is_locked() const;

 private:
  std::shared_ptr<State> s_;
};

class Semaphore {
 public:
  struct State;

  // Holds `count` permits until destroyed or release()d.
  class Permit {
   public:
    Permit() = default;
    Permit(Permit&& other) noexcept;
    Permit& operator=(Permit&& other) noexcept;
    ~Permit();
    void release();
    [[nodiscard]] std::size_t count() const noexcept { return count_; }

   private:
    friend class Semaphore;
    Permit(std::shared_ptr<State> s, std::size_t count) noexcept
        : s_(std::move(s)), count_(count) {}
    std::shared_ptr<State> s_;
    std::size_t count_ = 0;
  };

  explicit Semaphore(std::size_t permits);
  ~Semaphore();
  Semaphore(const Semaphore&) = delete;
  Semaphore& operator=(const Semaphore&) = delete;

  // Waits until n permits are free (n of 0 is taken as 1).
  [[nodiscard]] boost::asio::awaitable<Permit> acquire(std::size_t n = 1);
  [[nodiscard]] std::optional<Permit> try_acquire(std::size_t n = 1);
  // Adds n permits that no Permit holds.
  void add_permits(std::size_t n);
  [[nodiscard]] std::size_t available() const;

 private:
  std::shared_ptr<State> s_;
};

}  // namespace korvexa::rt
