// The engine's budget of chunk buffers: what it hands out, who waits, and
// when a wait gives up.

#include "transfer/chunk_budget.hpp"

#include <gtest/gtest.h>

#include "rt/runtime.hpp"
#include "support/rt_wait.hpp"

namespace korvexa {
namespace {

using namespace std::chrono_literals;
using transfer::BytePool;

TEST(BytePool, SharesAreGivenBackAndWaitersWoken) {
  auto pool = BytePool::make(100);
  std::optional<BytePool::Permit> a = pool->try_take(60);
  ASSERT_TRUE(a);
  EXPECT_FALSE(pool->try_take(41)) << "beyond what is left";
  std::optional<BytePool::Permit> b = pool->try_take(40);
  ASSERT_TRUE(b);
  EXPECT_EQ(pool->in_use(), 100u);

  // A wait on the runtime ends when a share comes back, not before.
  bool got = rt::block_on([](std::shared_ptr<BytePool> p,
                             std::optional<BytePool::Permit>& give) -> rt::awaitable<bool> {
    const bool early = co_await test::completes_within(p->take(50), 30ms);
    give.reset();
    BytePool::Permit taken = co_await p->take(50);
    co_return !early && taken.bytes() == 50;
  }(pool, a));
  EXPECT_TRUE(got);
  EXPECT_EQ(pool->in_use(), 40u) << "the permit went back at the end of the task";

  // One buffer larger than the whole pool still fits, alone.
  b.reset();
  std::optional<BytePool::Permit> whole = pool->try_take(1000);
  ASSERT_TRUE(whole);
  EXPECT_EQ(whole->bytes(), 100u);
  // A blocking wait gives up when told.
  int asked = 0;
  EXPECT_FALSE(pool->take_blocking(1, [&] { return ++asked > 2; }));
  whole->release();
  EXPECT_TRUE(pool->take_blocking(1, [] { return true; })) << "room: no need to ask";
  EXPECT_EQ(pool->peak(), 100u);
  EXPECT_EQ(pool->in_use(), 0u);
}

}  // namespace
}  // namespace korvexa
