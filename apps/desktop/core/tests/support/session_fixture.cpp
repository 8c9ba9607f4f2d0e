/*
 * Joins two engines whose signals cross in-process links and whose connectors are one shared
 * in-memory exchange, and steps a manual clock for them.
 */
#include "support/session_fixture.hpp"

#include <thread>

#include "rt/runtime.hpp"
#include "session/session.hpp"

namespace korvexa::test {

Joined::Joined(TestEngine& ea, TestEngine& eb, session::MemoryChannelOptions options)
    : a(ea.engine().shared()),
      b(eb.engine().shared()),
      exchange(std::make_shared<session::MemoryExchange>(std::move(options))) {
  pair(ea, eb);
  link_signals(*a, b);
  link_signals(*b, a);
  a->connector.with([&](auto& c) { c = exchange; });
  b->connector.with([&](auto& c) { c = exchange; });
}

Joined::~Joined() {
  a->drop_sessions();
  b->drop_sessions();
  a->links.with([](IdMap<LinkQueue>& m) { m.clear(); });
  b->links.with([](IdMap<LinkQueue>& m) { m.clear(); });
}

// An advance of 2.5 s becomes steps of 1 s, 1 s and 0.5 s, each followed by a 2 ms real sleep;
// zero or less does nothing.
void advance_in_steps(clock::Manual& manual, std::chrono::nanoseconds by) {
  using namespace std::chrono_literals;
  while (by > 0ns) {
    std::chrono::nanoseconds step = std::min<std::chrono::nanoseconds>(by, 1s);
    manual.advance(step);
    by -= step;
    std::this_thread::sleep_for(2ms);
  }
}

}  // namespace korvexa::test
