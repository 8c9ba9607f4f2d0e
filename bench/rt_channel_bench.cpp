// Messages per second through a channel between two tasks of the runtime:
// a producer that sends with back-pressure and a consumer that receives,
// plainly or through first_of (the way a loop waits on several sources).
// The data path moves about 30 000 messages per second through such channels.

#include <atomic>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <future>
#include <memory>
#include <string>

#include "rt/channel.hpp"
#include "rt/notify.hpp"
#include "rt/runtime.hpp"
#include "rt/time.hpp"

using namespace korvexa;
using rt::awaitable;

namespace {

enum class Consumer { plain, first_of };

awaitable<void> produce(rt::Sender<std::uint64_t> tx, std::uint64_t n) {
  for (std::uint64_t i = 0; i < n; ++i) {
    if (!co_await tx.send(i)) co_return;
  }
}

awaitable<void> consume(rt::Receiver<std::uint64_t> rx, Consumer how,
                        std::shared_ptr<std::promise<std::uint64_t>> done) {
  std::uint64_t sum = 0;
  rt::Notify never;
  for (;;) {
    std::optional<std::uint64_t> v;
    if (how == Consumer::plain) {
      v = co_await rx.recv();
    } else {
      auto r = co_await rt::first_of(rx.recv(), never.wait());
      if (r.index() == 0) v = std::get<0>(r);
    }
    if (!v) break;
    sum += *v;
  }
  done->set_value(sum);
}

void run(const char* name, std::size_t capacity, Consumer how, std::uint64_t n) {
  auto [tx, rx] =
      capacity == 0 ? rt::unbounded_channel<std::uint64_t>() : rt::channel<std::uint64_t>(capacity);
  auto done = std::make_shared<std::promise<std::uint64_t>>();
  auto result = done->get_future();
  auto start = std::chrono::steady_clock::now();
  rt::spawn(consume(std::move(rx), how, done));
  rt::spawn(produce(std::move(tx), n));
  std::uint64_t sum = result.get();
  double secs = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  bool ok = sum == n * (n - 1) / 2;
  std::printf("%-34s %9llu msgs  %7.3f s  %12.0f msgs/s%s\n", name,
              static_cast<unsigned long long>(n), secs, static_cast<double>(n) / secs,
              ok ? "" : "  (WRONG SUM)");
}

}  // namespace

int main() {
  (void)rt::runtime();  // start the threads before timing
  run("bounded(1024), plain recv", 1024, Consumer::plain, 2'000'000);
  run("bounded(64), plain recv", 64, Consumer::plain, 2'000'000);
  run("bounded(3), plain recv", 3, Consumer::plain, 500'000);
  run("unbounded, plain recv", 0, Consumer::plain, 2'000'000);
  run("bounded(1024), recv in first_of", 1024, Consumer::first_of, 300'000);
  return 0;
}
