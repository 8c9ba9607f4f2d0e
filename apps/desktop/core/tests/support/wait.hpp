#pragma once
// Waiting in tests for something that another thread makes true.

#include <chrono>
#include <functional>

namespace korvexa::test {

// Polls pred about every millisecond of real time until it holds or `limit`
// of real time has passed; returns its last result. For conditions reached by
// other threads (tasks, timers on the manual clock), never for timing itself.
bool wait_until(const std::function<bool()>& pred,
                std::chrono::milliseconds limit = std::chrono::seconds(10));

}  // namespace korvexa::test
