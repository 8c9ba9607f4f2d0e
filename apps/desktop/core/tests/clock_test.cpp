/*
 * Checks that a manual clock holds wall and monotonic time together until advanced, and that real
 * time shows without one.
 */
#include "base/clock.hpp"

#include <gtest/gtest.h>

using namespace korvexa;
using namespace std::chrono_literals;

TEST(Clock, ManualClockStandsStillUntilAdvanced) {
  clock::Manual manual(5'000);
  auto t0 = MonoClock::now();
  EXPECT_EQ(now_ms(), 5'000);
  manual.advance(1500ms);
  EXPECT_EQ(now_ms(), 6'500);
  EXPECT_EQ(MonoClock::now() - t0, 1500ms);
}

TEST(Clock, WallClockBeforeEpochReadsZero) {
  clock::Manual manual(-10);
  EXPECT_EQ(now_ms(), 0);
}

TEST(Clock, RealClockMovesWithoutManual) {
  // Holds only if each earlier test's manual clock ended with its scope.
  ASSERT_FALSE(clock::manual_active());
  EXPECT_GT(now_ms(), 1'700'000'000'000);
}
