/*
 * Checks how a filter spec resolves to a level for a target, and how a capture records one
 * logger's lines. The filter and the loggers found by name are shared by the whole process, so the
 * capture tests use target names of their own. A capture changes its logger's level only while it
 * lives, which is why the level is checked again after the inner braces close. The last test
 * writes to one logger from several threads.
 */
#include "base/log.hpp"

#include <gtest/gtest.h>

#include <thread>

using namespace korvexa;
using spdlog::level::level_enum;

TEST(LogFilter, ParsesLevelsTargetsAndMixtures) {
  struct Case {
    std::string_view spec;
    std::string_view target;
    level_enum want;
  };
  using enum level_enum;
  // With no matching directive the level is warn, and a bare level word replaces that default. A
  // bare target means trace, spaces around commas and equals signs do not count, and of two
  // directives for the same target the later one wins.
  const Case cases[] = {
      {"", "korvexa_core::engine", warn},
      {"info", "korvexa_core::engine", info},
      {"OFF", "korvexa_core::engine", off},
      {"korvexa_core::engine=debug", "korvexa_core::engine", debug},
      {"korvexa_core::engine=debug", "korvexa_core::lan", warn},
      {"warn,korvexa_core::session=debug", "korvexa_core::session", debug},
      {"korvexa_core::session=debug, error", "korvexa_core::lan", err},
      {" info , korvexa_core::lan = trace ", "korvexa_core::lan", trace},
      // A directive covers the targets below it; the most specific wins.
      {"korvexa_core::transfer=info", "korvexa_core::transfer::sender", info},
      {"korvexa_core=error,korvexa_core::transfer=debug", "korvexa_core::transfer::receiver",
       debug},
      {"korvexa_core::transfer=debug,korvexa_core=error", "korvexa_core::transfer::receiver",
       debug},
      {"korvexa_core=error", "korvexa_core2", warn},  // whole path components only
      {"korvexa_core::lan=info,korvexa_core::lan=off", "korvexa_core::lan", off},
      {"korvexa_core::lan", "korvexa_core::lan", trace},
      {"warning,korvexa::commands=err", "korvexa::commands", err},
      // An unknown level word is ignored instead of silencing the target.
      {"korvexa_core::engine=loud", "korvexa_core::engine", warn},
      {"bogus=,info", "korvexa_core::engine", info},
  };
  for (const auto& c : cases)
    EXPECT_EQ(log::parse_filter(c.spec).level_for(c.target), c.want) << c.spec;
}

TEST(LogCapture, RecordsLevelAndFormattedTextOfOneTarget) {
  log::set_filter("");  // whatever SPDLOG_LEVEL the developer runs with
  auto& logger = log::target("korvexa_core::test_capture");
  auto& other = log::target("korvexa_core::test_other");
  // Both lookups must give the same object, since a capture finds its logger by name while the
  // test writes through this reference.
  EXPECT_EQ(&logger, &log::target("korvexa_core::test_capture"));
  EXPECT_EQ(logger.level(), spdlog::level::warn);
  {
    log::Capture capture("korvexa_core::test_capture");
    logger.debug("connect: {}", "timeout");
    logger.warn("refused {} -> {}", "pending", "completed");
    other.error("not mine");
    EXPECT_EQ(capture.lines(),
              (std::vector<log::Line>{{spdlog::level::debug, "connect: timeout"},
                                      {spdlog::level::warn, "refused pending -> completed"}}));
    EXPECT_TRUE(capture.contains("refused", spdlog::level::warn));
    // The line was logged at debug, so its text alone is not enough: asking for it at info finds
    // nothing.
    EXPECT_FALSE(capture.contains("connect", spdlog::level::info));
    capture.clear();
    EXPECT_TRUE(capture.lines().empty());

    // Two captures now share one logger. The stricter one must not raise the level for the first,
    // which still gets the info line; its count is 1 because it was just cleared.
    log::Capture warnings("korvexa_core::test_capture", spdlog::level::warn);
    logger.info("only the first sees this");
    EXPECT_TRUE(warnings.lines().empty());
    EXPECT_EQ(capture.lines().size(), 1u);
  }
  EXPECT_EQ(logger.level(), spdlog::level::warn);  // restored
}

TEST(LogCapture, SetFilterAppliesToExistingTargets) {
  auto& logger = log::target("korvexa_core::test_filter");
  log::set_filter("korvexa_core::test_filter=info");
  EXPECT_EQ(logger.level(), spdlog::level::info);
  {
    // The level to restore here is the info set by the filter, not the default warn.
    log::Capture capture("korvexa_core::test_filter", spdlog::level::debug);
    EXPECT_EQ(logger.level(), spdlog::level::debug);
  }
  EXPECT_EQ(logger.level(), spdlog::level::info);
  log::set_filter("");
  EXPECT_EQ(logger.level(), spdlog::level::warn);
}

TEST(LogCapture, CollectsFromSeveralThreads) {
  log::Capture capture("korvexa_core::test_threads");
  auto& logger = log::target("korvexa_core::test_threads");
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t)
    threads.emplace_back([&logger, t] {
      for (int i = 0; i < 100; ++i)
        logger.info("t{} line {}", t, i);
    });
  // Joining first means that no thread is still writing when the lines are counted: 4 threads of
  // 100 lines give 400, and a lost line would lower the count.
  for (auto& th : threads)
    th.join();
  EXPECT_EQ(capture.lines().size(), 400u);
}
