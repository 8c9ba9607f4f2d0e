/*
 * Takes the current share out of its slot, tells it to stop and signals a change.
 */
#include <memory>

#include "engine/inner.hpp"

namespace korvexa {

void Inner::stop_share() {
  share.with([](std::shared_ptr<Share>& slot) {
    std::shared_ptr<Share> running = std::move(slot);
    slot.reset();
    if (running) running->raise_stop();
  });
  changed();
}

}  // namespace korvexa
