// Change signals, events and toasts as the shell's forwarders see them.

#include <chrono>
#include <thread>

#include <gtest/gtest.h>

#include "engine/inner.hpp"
#include "rt/runtime.hpp"
#include "support/engine_fixture.hpp"
#include "support/rt_wait.hpp"
#include "support/wait.hpp"

namespace korvexa {
namespace {

using test::completes_within;
using test::TestEngine;

TEST(EngineSignals, BurstOfChangesWakesAWaitingSubscriberOnce) {
  TestEngine e;
  // The LAN run's start signals once, just after its status word is set;
  // let that pass first.
  ASSERT_TRUE(test::wait_until([&] { return e->lan_state() == "on"; }));
  std::this_thread::sleep_for(std::chrono::milliseconds(20));
  auto sub = e->changes.subscribe();
  for (int i = 0; i < 10; ++i)
    e->changed();
  rt::block_on([&]() -> rt::awaitable<void> {
    EXPECT_TRUE(co_await completes_within(sub.changed()));
    EXPECT_FALSE(co_await completes_within(sub.changed()));
  }());
  // A subscriber already waiting wakes on the next change.
  rt::block_on([&]() -> rt::awaitable<void> {
    auto waiting = [&]() -> rt::awaitable<void> { (void)co_await sub.changed(); };
    rt::spawn([](Inner* in) -> rt::awaitable<void> {
      co_await test::real_delay(std::chrono::milliseconds(5));
      in->changed();
    }(&e.inner()));
    EXPECT_TRUE(co_await completes_within(waiting(), std::chrono::milliseconds(2000)));
  }());
}

TEST(EngineSignals, StatusWordsSignalEvenWhenUnchanged) {
  TestEngine e;
  // The LAN task sets its first word once at start; let it, so that it
  // cannot overwrite the word this test sets.
  ASSERT_TRUE(test::wait_until([&] { return e->lan_state() == "on"; }));
  auto sub = e->changes.subscribe();
  e->set_lan("off");
  EXPECT_TRUE(sub.has_changed());
  (void)sub.get_and_mark_seen();
  e->set_signaling("connecting");
  EXPECT_TRUE(sub.has_changed());
  EXPECT_EQ(e->signaling_state(), "connecting");
  EXPECT_EQ(e->lan_state(), "off");
}

TEST(EngineSignals, HistoryChangedAdvancesTheRevisionByTheNumberOfCalls) {
  TestEngine e;
  auto sub = e->changes.subscribe();
  for (int i = 0; i < 3; ++i)
    e->history_changed();
  EXPECT_EQ(e->history_rev.load(), 3u);
  EXPECT_TRUE(sub.has_changed());
}

TEST(EngineSignals, EventsReachSubscribersUnchangedAndAreLostWithoutOne) {
  TestEngine e;
  e->toast("info", "lost");  // nobody listens yet
  auto events = e.engine().events();
  e->toast("success", "paired");
  e->emit(Event::notify("sent", "a.txt", "Laptop"));
  auto first = events.try_recv();
  ASSERT_TRUE(first.has_value());
  EXPECT_EQ(*first, Event::toast("success", "paired"));
  auto second = events.try_recv();
  ASSERT_TRUE(second.has_value());
  EXPECT_EQ(*second, Event::notify("sent", "a.txt", "Laptop"));
  EXPECT_EQ(events.try_recv().error().kind, rt::RecvError::Kind::empty);
}

TEST(EngineSignals, SubscriberFallingBehindBy257LearnsItLaggedAndContinues) {
  TestEngine e;
  auto events = e.engine().events();
  for (int i = 0; i < 257; ++i)
    e->toast("info", std::to_string(i));
  auto lagged = events.try_recv();
  ASSERT_FALSE(lagged.has_value());
  EXPECT_EQ(lagged.error(), (rt::RecvError{rt::RecvError::Kind::lagged, 1}));
  auto next = events.try_recv();
  ASSERT_TRUE(next.has_value());
  EXPECT_EQ(*next, Event::toast("info", "1"));
}

}  // namespace
}  // namespace korvexa
