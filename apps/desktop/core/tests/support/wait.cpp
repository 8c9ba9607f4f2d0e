/*
 * Polls a condition with short sleeps; one that already holds returns without sleeping.
 */
#include "support/wait.hpp"

#include <thread>

namespace korvexa::test {

bool wait_until(const std::function<bool()>& pred, std::chrono::milliseconds limit) {
  auto deadline = std::chrono::steady_clock::now() + limit;
  for (;;) {
    if (pred()) return true;
    // One last check catches a change made since the previous one.
    if (std::chrono::steady_clock::now() >= deadline) return pred();
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
}

}  // namespace korvexa::test
