/*
 * Io threads run the coroutines and a pool runs blocking functions, while two thread-locals tell a
 * thread where it belongs. An io thread sets both for its whole life. A pool thread gets only
 * t_runtime, through a BlockingScope around each function, so blocking code finds its runtime and
 * still passes the check in block_on().
 */
#include "rt/runtime.hpp"

#include <cstdlib>

#include "base/log.hpp"

namespace korvexa::rt {
namespace {

thread_local Runtime* t_runtime = nullptr;
thread_local bool t_io_thread = false;

void log_task_failure(const std::exception_ptr& error) {
  auto& log = log::target("korvexa_core::rt");
  try {
    std::rethrow_exception(error);
  } catch (const std::exception& e) {
    log.error("task failed: {}", e.what());
  } catch (...) {
    log.error("task failed: unknown exception");
  }
}

}  // namespace

Runtime::BlockingScope::BlockingScope(Runtime* rt) noexcept : previous_(t_runtime) {
  t_runtime = rt;
}

Runtime::BlockingScope::~BlockingScope() {
  t_runtime = previous_;
}

Runtime::Runtime() : Runtime(Options{}) {}

// A thread count of 0 becomes 1. work_ exists before the threads start, so io_.run() does not
// return while there are no tasks yet.
Runtime::Runtime(Options options)
    : io_(static_cast<int>(options.io_threads == 0 ? 1 : options.io_threads)),
      work_(io_.get_executor()),
      pool_(options.blocking_threads == 0 ? 1 : options.blocking_threads) {
  unsigned n = options.io_threads == 0 ? 1 : options.io_threads;
  threads_.reserve(n);
  for (unsigned i = 0; i < n; ++i) {
    threads_.emplace_back([this] {
      t_runtime = this;
      t_io_thread = true;
      io_.run();
    });
  }
}

Runtime::~Runtime() {
  work_.reset();
  // Dropping the work guard alone would let run() go on until the last pending task ended.
  io_.stop();
  for (auto& t : threads_)
    t.join();
  // Functions still running may post results to io_, which as a member outlives this join.
  pool_.stop();
  pool_.join();
}

void Runtime::spawn(awaitable<void> task) {
  boost::asio::co_spawn(make_strand(), std::move(task), [](const std::exception_ptr& error) {
    if (error) log_task_failure(error);
  });
}

Runtime* Runtime::current() noexcept {
  return t_runtime;
}

bool Runtime::on_io_thread() noexcept {
  return t_io_thread;
}

// The flag is shared by all runtimes, so an io thread of another Runtime is refused too.
void Runtime::check_not_io_thread() const {
  // Checked in every build: blocking an io thread on its own runtime can hang
  // the process for good, which is far harder to diagnose than this.
  if (t_io_thread) {
    log::target("korvexa_core::rt").critical("block_on called from a runtime thread");
    std::abort();
  }
}

Runtime& runtime() {
  static Runtime* rt = new Runtime();  // never destroyed: detached tasks end with the process
  return *rt;
}

}  // namespace korvexa::rt
