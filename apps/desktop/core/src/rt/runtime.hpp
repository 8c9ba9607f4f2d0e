#pragma once
// The asynchronous runtime: one multi-threaded io_context that runs every task
// as a coroutine, and a separate pool for blocking work (file scans, chunk
// reads and writes with their digests, storage reports).
//
// Every task started with spawn() runs on a strand of its own, so a coroutine
// and the children of its awaitable operators (`first_of`, `timeout`,
// `&&`) never run on two threads at once; tasks still run in parallel with
// each other. Blocking locks (std::mutex) may be taken inside a task but are
// never held across a co_await.
//
// The process has one default runtime, started on first use by runtime();
// tests and tools may construct their own. spawn(), blocking() and block_on()
// use the runtime of the calling thread when it is one of a runtime's
// threads, else the default one.

#include <cassert>
#include <exception>
#include <future>
#include <memory>
#include <optional>
#include <thread>
#include <type_traits>
#include <utility>
#include <vector>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/async_result.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/execution/outstanding_work.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/prefer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/thread_pool.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/use_future.hpp>

namespace korvexa::rt {

template <class T = void>
using awaitable = boost::asio::awaitable<T>;
using Executor = boost::asio::any_io_executor;
using Strand = boost::asio::strand<boost::asio::io_context::executor_type>;

class Runtime {
 public:
  struct Options {
    unsigned io_threads = 4;
    unsigned blocking_threads = 8;
  };

  Runtime();
  explicit Runtime(Options options);
  // Stops the threads and joins them (a running blocking function is waited
  // for). Tasks still pending are abandoned: end them first.
  ~Runtime();
  Runtime(const Runtime&) = delete;
  Runtime& operator=(const Runtime&) = delete;

  [[nodiscard]] boost::asio::io_context::executor_type executor() noexcept {
    return io_.get_executor();
  }
  [[nodiscard]] Strand make_strand() { return boost::asio::make_strand(io_); }
  [[nodiscard]] boost::asio::thread_pool& blocking_pool() noexcept { return pool_; }

  // Starts a detached task on a new strand. An exception escaping it is logged
  // at error level on target "korvexa_core::rt"; the process goes on.
  void spawn(awaitable<void> task);

  // Runs fn on the blocking pool and resumes the caller on its own executor
  // with fn's result (or fn's exception). Not cancellable: a race that it
  // loses still waits for fn to return.
  template <class F>
  auto blocking(F fn) -> awaitable<std::invoke_result_t<F&>>;

  // Runs the task on this runtime and waits for it; rethrows what it throws.
  // For synchronous callers (start-up, tests); must not be called from one of
  // the runtime's io threads, which it could deadlock.
  template <class T>
  T block_on(awaitable<T> task);

  // The runtime whose io or blocking thread is calling, else nullptr.
  [[nodiscard]] static Runtime* current() noexcept;
  // True on an io thread of any runtime.
  [[nodiscard]] static bool on_io_thread() noexcept;

 private:
  class BlockingScope;
  void check_not_io_thread() const;

  boost::asio::io_context io_;
  boost::asio::executor_work_guard<boost::asio::io_context::executor_type> work_;
  boost::asio::thread_pool pool_;
  std::vector<std::thread> threads_;
};

// The process-wide runtime, started on first use; lives until the process ends.
[[nodiscard]] Runtime& runtime();

// The calling thread's runtime, else the default one.
[[nodiscard]] inline Runtime& current_runtime() {
  Runtime* rt = Runtime::current();
  return rt != nullptr ? *rt : runtime();
}

inline void spawn(awaitable<void> task) {
  current_runtime().spawn(std::move(task));
}

template <class F>
auto blocking(F fn) -> awaitable<std::invoke_result_t<F&>> {
  return current_runtime().blocking(std::move(fn));
}

template <class T>
T block_on(awaitable<T> task) {
  return current_runtime().block_on(std::move(task));
}

// ---------------------------------------------------------------------------

class Runtime::BlockingScope {
 public:
  explicit BlockingScope(Runtime* rt) noexcept;
  ~BlockingScope();
  BlockingScope(const BlockingScope&) = delete;
  BlockingScope& operator=(const BlockingScope&) = delete;

 private:
  Runtime* previous_;
};

template <class F>
auto Runtime::blocking(F fn) -> awaitable<std::invoke_result_t<F&>> {
  using R = std::invoke_result_t<F&>;
  static_assert(!std::is_reference_v<R>, "blocking() returns values, not references");
  using Value = std::conditional_t<std::is_void_v<R>, bool, R>;

  auto initiate = [this](auto handler, F f) {
    auto back = boost::asio::prefer(boost::asio::get_associated_executor(handler),
                                    boost::asio::execution::outstanding_work.tracked);
    boost::asio::post(pool_, [this, f = std::move(f), handler = std::move(handler),
                              back = std::move(back)]() mutable {
      std::exception_ptr error;
      std::optional<Value> value;
      {
        BlockingScope scope(this);
        try {
          if constexpr (std::is_void_v<R>) {
            f();
            value.emplace(true);
          } else {
            value.emplace(f());
          }
        } catch (...) {
          error = std::current_exception();
        }
      }
      boost::asio::post(back,
                        [handler = std::move(handler), error, value = std::move(value)]() mutable {
                          std::move(handler)(error, std::move(value));
                        });
    });
  };

  std::optional<Value> value =
      co_await boost::asio::async_initiate<const boost::asio::use_awaitable_t<>&,
                                           void(std::exception_ptr, std::optional<Value>)>(
          std::move(initiate), boost::asio::use_awaitable, std::move(fn));
  if constexpr (!std::is_void_v<R>) co_return std::move(*value);
}

template <class T>
T Runtime::block_on(awaitable<T> task) {
  check_not_io_thread();
  if constexpr (std::is_void_v<T>) {
    boost::asio::co_spawn(make_strand(), std::move(task), boost::asio::use_future).get();
  } else {
    // co_spawn needs a default-constructible result; T need not be one.
    auto wrapped = [](awaitable<T> t) -> awaitable<std::optional<T>> {
      co_return std::optional<T>(co_await std::move(t));
    };
    return std::move(
        *boost::asio::co_spawn(make_strand(), wrapped(std::move(task)), boost::asio::use_future)
             .get());
  }
}

}  // namespace korvexa::rt
