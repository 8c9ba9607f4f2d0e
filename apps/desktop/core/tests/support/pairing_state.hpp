#pragma once
// What pairing tests look at in an engine: its pairing's view and stage,
// and how it stored a trusted device.

#include <optional>
#include <string>

#include "engine/inner.hpp"

namespace korvexa::test {

inline std::optional<PairingView> pairing_view(Inner& e) {
  return e.pairing.with([](std::optional<Pairing>& p) {
    return p ? std::optional<PairingView>(p->view()) : std::nullopt;
  });
}

// The stage word, or "none" with an empty slot.
inline std::string pairing_stage(Inner& e) {
  std::optional<PairingView> v = pairing_view(e);
  return v ? v->stage : "none";
}

// The verification word the device is trusted with; empty when it is not.
inline std::string trusted_as(Inner& e, const std::string& id) {
  return e.trusted.with([&](IdMap<Trusted>& m) {
    auto it = m.find(id);
    return it == m.end() ? std::string() : it->second.verified;
  });
}

}  // namespace korvexa::test
