#pragma once
// A device's identity card as it travels in pairing, presence and discovery
// messages: {deviceId, publicKey, name, type, os}. The contents are not
// checked here; whoever relies on the card checks what it needs (pairing
// checks that deviceId belongs to publicKey).

#include <string>

#include "base/json.hpp"
#include "base/result.hpp"

namespace korvexa {

struct PeerInfo {
  std::string device_id;
  std::string public_key;
  std::string name;
  std::string type;
  std::string os;

  // From an object (keys matched exactly, others skipped, each of the five
  // present once as a string) or an array of the five strings in the order
  // above.
  [[nodiscard]] static Result<PeerInfo> from_json(const json::Value& value);
  // The object with the five keys. Messages carry it with sorted keys (write
  // them with json::dump_sorted): deviceId, name, os, publicKey, type.
  [[nodiscard]] json::Value to_json() const;

  bool operator==(const PeerInfo&) const = default;
};

}  // namespace korvexa
