/*
 * Checks the guarantees tasks rely on: the children of one task share a strand, separate tasks run
 * in parallel, blocking work leaves the I/O threads and comes back to the caller's strand, and
 * exceptions are either logged or rethrown. Spawned tasks report through atomics or a log sink
 * that the test thread polls with wait_until, while block_on cases check inside the coroutine or
 * on its result. The last case repeats the placement checks on a runtime of its own.
 */
#include "rt/runtime.hpp"

#include <atomic>
#include <chrono>
#include <memory>
#include <mutex>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>
#include <spdlog/sinks/base_sink.h>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "base/log.hpp"
#include "rt/time.hpp"
#include "support/wait.hpp"

using namespace korvexa;
using namespace std::chrono_literals;
using rt::awaitable;
using test::wait_until;

namespace {

// target() yields null when the executor wraps some other type, so a task running without a strand
// gives false here.
bool on_own_strand(const rt::Executor& ex) {
  const auto* strand = ex.target<rt::Strand>();
  return strand != nullptr && strand->running_in_this_thread();
}

// Counts how many children are inside their critical part at once.
struct Overlap {
  std::atomic<int> inside{0};
  std::atomic<int> most{0};
  // Starts true and is only ever cleared, so a single bad sample in any round sticks.
  std::atomic<bool> always_on_strand{true};
};

awaitable<void> busy_child(Overlap* o) {
  for (int i = 0; i < 50; ++i) {
    auto ex = co_await boost::asio::this_coro::executor;
    if (!on_own_strand(ex)) o->always_on_strand = false;
    int now = ++o->inside;
    // Raises the maximum without a lock. A failed exchange reloads seen, so the loop ends once now
    // is stored or another thread has recorded at least as much: with now 2 and seen 1 it stores
    // 2, with seen already 2 it stops.
    int seen = o->most.load();
    while (now > seen && !o->most.compare_exchange_weak(seen, now)) {
    }
    std::this_thread::sleep_for(50us);  // give another thread the chance to overlap
    // Leaves the counted part before suspending, since siblings may rightly run while this child
    // is suspended.
    --o->inside;
    // Gives the siblings a turn each round; without a suspension one child would run all 50 rounds
    // before the next could start.
    co_await boost::asio::post(boost::asio::use_awaitable);
  }
}

class CaptureSink : public spdlog::sinks::base_sink<std::mutex> {
 public:
  std::vector<std::string> lines() {
    // base_sink holds this same mutex while it calls sink_it_, so the test thread can copy the
    // lines while tasks are logging.
    std::lock_guard lock(this->mutex_);
    return lines_;
  }

 protected:
  void sink_it_(const spdlog::details::log_msg& msg) override {
    // Keeps the level name and the bare payload, without the logger's pattern, so that tests can
    // compare whole lines.
    lines_.emplace_back(std::string(spdlog::level::to_string_view(msg.level).data()) + " " +
                        std::string(msg.payload.data(), msg.payload.size()));
  }
  void flush_() override {}

 private:
  std::vector<std::string> lines_;
};

}  // namespace

TEST(Runtime, ChildrenOfOneTaskNeverRunAtTheSameTime) {
  using boost::asio::experimental::awaitable_operators::operator&&;
  Overlap o;
  std::atomic<bool> done{false};
  rt::spawn([](Overlap* o, std::atomic<bool>* done) -> awaitable<void> {
    co_await (busy_child(o) && busy_child(o) && busy_child(o));
    *done = true;
  }(&o, &done));
  ASSERT_TRUE(wait_until([&] { return done.load(); }));
  EXPECT_EQ(o.most, 1) << "children of one task ran on two threads at once";
  EXPECT_TRUE(o.always_on_strand);
}

TEST(Runtime, SeparateTasksRunInParallel) {
  // Each task waits, blocking its thread, for the other to arrive: this ends
  // only if the two run on two threads at once.
  std::atomic<int> arrived{0};
  std::atomic<int> finished{0};
  auto meet = [](std::atomic<int>* arrived, std::atomic<int>* finished) -> awaitable<void> {
    ++*arrived;
    // Bounds the spin, so that tasks run one after the other fail the test instead of hanging it.
    auto deadline = std::chrono::steady_clock::now() + 5s;
    while (*arrived < 2 && std::chrono::steady_clock::now() < deadline)
      std::this_thread::yield();
    // Checked again because the loop also ends when the deadline passes.
    if (*arrived >= 2) ++*finished;
    co_return;
  };
  rt::spawn(meet(&arrived, &finished));
  rt::spawn(meet(&arrived, &finished));
  ASSERT_TRUE(wait_until([&] { return finished == 2; }));
}

TEST(Runtime, ExceptionEscapingATaskIsLoggedAndTheProcessGoesOn) {
  auto sink = std::make_shared<CaptureSink>();
  auto& logger = log::target("korvexa_core::rt");
  logger.sinks().push_back(sink);

  rt::spawn([]() -> awaitable<void> {
    // Suspends first, so the exception is thrown after a resume and not in the task's first step.
    co_await boost::asio::post(boost::asio::use_awaitable);
    throw std::runtime_error("disk vanished");
  }());
  ASSERT_TRUE(wait_until([&] { return !sink->lines().empty(); }));
  EXPECT_EQ(sink->lines().front(), "error task failed: disk vanished");

  // Later tasks still run.
  EXPECT_EQ(rt::block_on([]() -> awaitable<int> { co_return 1; }()), 1);
  // Removes the sink pushed above; this relies on it still being the last one in the list.
  logger.sinks().pop_back();
}

TEST(Runtime, BlockingRunsOnThePoolAndResumesOnTheCallersStrand) {
  rt::block_on([]() -> awaitable<void> {
    auto ex = co_await boost::asio::this_coro::executor;
    EXPECT_TRUE(on_own_strand(ex));
    // Taken while the coroutine is on an I/O thread, for comparison with the thread that runs the
    // blocking function.
    auto caller = std::this_thread::get_id();
    auto worker = co_await rt::blocking([] {
      EXPECT_FALSE(rt::Runtime::on_io_thread());
      return std::this_thread::get_id();
    });
    EXPECT_NE(worker, caller);
    // The strand is checked after each kind of return from the pool: with a value, from a void
    // function, and by exception.
    EXPECT_TRUE(on_own_strand(co_await boost::asio::this_coro::executor));
    EXPECT_TRUE(rt::Runtime::on_io_thread());

    co_await rt::blocking([] {});  // void functions too
    EXPECT_TRUE(on_own_strand(co_await boost::asio::this_coro::executor));

    bool thrown = false;
    try {
      co_await rt::blocking([]() -> int { throw std::runtime_error("read failed"); });
    } catch (const std::runtime_error& e) {
      thrown = std::string(e.what()) == "read failed";
    }
    EXPECT_TRUE(thrown);
    EXPECT_TRUE(on_own_strand(co_await boost::asio::this_coro::executor));
  }());
}

TEST(Runtime, BlockOnReturnsTheResultOrRethrows) {
  EXPECT_EQ(rt::block_on([]() -> awaitable<std::string> {
              co_await rt::sleep(1ms);
              co_return "ready";
            }()),
            "ready");
  EXPECT_THROW(rt::block_on([]() -> awaitable<void> {
                 co_await boost::asio::post(boost::asio::use_awaitable);
                 throw std::logic_error("bad");
               }()),
               std::logic_error);
  // A result that cannot be default-constructed.
  struct NoDefault {
    // Declaring this constructor removes the default one, so a block_on that default-constructed a
    // place for the result would not compile here.
    explicit NoDefault(int v) : v(v) {}
    int v;
  };
  EXPECT_EQ(rt::block_on([]() -> awaitable<NoDefault> { co_return NoDefault(3); }()).v, 3);
}

TEST(Runtime, AnExplicitRuntimeKeepsItsTasksAndBlockingWorkToItself) {
  rt::Runtime own(rt::Runtime::Options{.io_threads = 2, .blocking_threads = 1});
  // The test thread belongs to no runtime; current() is expected to be own only inside its tasks
  // and blocking work.
  EXPECT_EQ(rt::Runtime::current(), nullptr);
  auto seen = own.block_on([](rt::Runtime* own) -> awaitable<std::vector<bool>> {
    std::vector<bool> seen;
    seen.push_back(rt::Runtime::current() == own);
    seen.push_back(co_await rt::blocking([own] { return rt::Runtime::current() == own; }));
    // spawn() from a task of this runtime stays on it.
    auto flag = std::make_shared<std::atomic<int>>(0);
    rt::spawn([](rt::Runtime* own, std::shared_ptr<std::atomic<int>> flag) -> awaitable<void> {
      *flag = rt::Runtime::current() == own ? 1 : 2;
      co_return;
    }(own, flag));
    // Waits by sleeping, which leaves the I/O thread free for the spawned task. 0 means it has not
    // run yet, 1 that it ran on own, 2 that it ran elsewhere.
    while (*flag == 0)
      co_await rt::sleep(1ms);
    seen.push_back(*flag == 1);
    co_return seen;
  }(&own));
  EXPECT_EQ(seen, (std::vector<bool>{true, true, true}));
}
