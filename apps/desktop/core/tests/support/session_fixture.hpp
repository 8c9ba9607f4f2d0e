#pragma once
// Two engines of one process joined as peers: their signals travel over
// in-process links (as over a LAN link), and their sessions' data channels
// are in-memory pairs.

#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "base/clock.hpp"
#include "engine/inner.hpp"
#include "session/connector.hpp"
#include "support/engine_fixture.hpp"
#include "support/engine_peers.hpp"

namespace korvexa::test {

struct Joined {
  // Pairs the engines, links their signals both ways and gives both one
  // memory exchange.
  Joined(TestEngine& a, TestEngine& b, session::MemoryChannelOptions options = {});
  // Shuts every session of both engines.
  ~Joined();

  std::shared_ptr<Inner> a;
  std::shared_ptr<Inner> b;
  std::shared_ptr<session::MemoryExchange> exchange;
};

// Moves the manual clock on in steps of at most a second, letting the
// engines' timers run between them, so that a long advance does not look
// like the machine waking from sleep to the scheduler.
void advance_in_steps(clock::Manual& manual, std::chrono::nanoseconds by);

}  // namespace korvexa::test
