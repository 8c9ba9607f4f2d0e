#pragma once
// Pairing through the service: a creating device asks for a six-digit code,
// a joining device sends it, and the service introduces the two to each
// other (each gets the other's card from its "hello") and relays their
// pairing messages, only between the two, until the code expires or either
// side cancels. The devices check everything themselves; the service only
// brings them together.

#include <chrono>

#include "signal/service.hpp"

namespace korvexa::signal {

struct PairingOptions {
  // How long a code can be joined and its pair talk; "pair-expired" then.
  std::chrono::milliseconds lifetime{std::chrono::minutes(5)};
};

// Installs the handlers of "pair-create", "pair-join", "pair-msg" and
// "pair-cancel" on the service.
void serve_pairing(Service& service, PairingOptions options = {});

}  // namespace korvexa::signal
