/*
 * Converts the identity card to and from JSON through one field table, so reading and writing
 * share the same keys.
 */
#include "identity/peer_info.hpp"

namespace korvexa {

auto json_fields(std::type_identity<PeerInfo>) {
  // The order matters too: a card sent as an array is read by position.
  return json::fields(json::field("deviceId", &PeerInfo::device_id),
                      json::field("publicKey", &PeerInfo::public_key),
                      json::field("name", &PeerInfo::name), json::field("type", &PeerInfo::type),
                      json::field("os", &PeerInfo::os));
}

Result<PeerInfo> PeerInfo::from_json(const json::Value& value) {
  return json::read<PeerInfo>(value);
}

json::Value PeerInfo::to_json() const {
  return json::to_value(*this);
}

}  // namespace korvexa
