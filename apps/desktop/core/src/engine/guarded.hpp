#pragma once
// A value together with the blocking lock that guards it. The lock is held
// only for a few statements, never across a co_await.
//
//   Guarded<std::unordered_set<std::string>> online;
//   online.lock()->insert(id);                       // one statement
//   bool known = online.with([&](auto& s) { return s.contains(id); });

#include <mutex>
#include <utility>

namespace korvexa {

template <class T>
class Guarded {
 public:
  template <class... Args>
  explicit Guarded(Args&&... args) : value_(std::forward<Args>(args)...) {}
  Guarded(const Guarded&) = delete;
  Guarded& operator=(const Guarded&) = delete;

  class Lock {
   public:
    explicit Lock(Guarded& g) : lock_(g.mutex_), value_(&g.value_) {}
    T& operator*() const { return *value_; }
    T* operator->() const { return value_; }

   private:
    std::unique_lock<std::mutex> lock_;
    T* value_;
  };

  [[nodiscard]] Lock lock() { return Lock(*this); }

  // Calls f(value&) under the lock and returns what it returns.
  template <class F>
  decltype(auto) with(F&& f) {
    std::lock_guard guard(mutex_);
    return std::forward<F>(f)(value_);
  }

  // A copy taken under the lock.
  [[nodiscard]] T copy() {
    std::lock_guard guard(mutex_);
    return value_;
  }

 private:
  std::mutex mutex_;
  T value_;
};

}  // namespace korvexa
