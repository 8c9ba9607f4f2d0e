#pragma once
// Pairing's way to the signaling service.

#include "base/json.hpp"

namespace korvexa {
struct Inner;
}

namespace korvexa::pairing {

// Queues the message on the current signaling connection, whoever is online
// there; false without a connection.
bool to_service(Inner& engine, const json::SortedValue& message);

}  // namespace korvexa::pairing
