#pragma once
// Real-time waits for runtime tests, independent of the manual clock: they
// show that something is (not yet) ready without sleeping on the test thread.

#include <chrono>
#include <utility>

#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "rt/runtime.hpp"
#include "rt/time.hpp"

namespace korvexa::test {

// Completes after d of real time; cancellable.
inline rt::awaitable<void> real_delay(std::chrono::milliseconds d) {
  boost::asio::steady_timer timer(co_await boost::asio::this_coro::executor, d);
  co_await timer.async_wait(boost::asio::use_awaitable);
}

// True when op completes within d of real time; otherwise op is cancelled.
template <class T>
rt::awaitable<bool> completes_within(rt::awaitable<T> op,
                                     std::chrono::milliseconds d = std::chrono::milliseconds(50)) {
  auto r = co_await rt::first_of(std::move(op), real_delay(d));
  co_return r.index() == 0;
}

}  // namespace korvexa::test
