// Pairing over the signaling service.

#include "pairing/service.hpp"

#include "engine/inner.hpp"

namespace korvexa::pairing {

bool to_service(Inner& engine, const json::SortedValue& message) {
  std::optional<rt::Sender<std::string>> tx = engine.server_tx.copy();
  return tx && tx->try_send(json::dump(message));
}

}  // namespace korvexa::pairing
