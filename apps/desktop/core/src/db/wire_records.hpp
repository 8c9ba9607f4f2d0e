#pragma once
// PROVISIONAL: stand-ins for the protocol's identity card and manifest entry
// until the protocol module provides them; the store only reads and writes
// their fields.

#include <cstdint>
#include <optional>
#include <string>

namespace korvexa::protocol {

struct ManifestItem {
  std::string p;                  // relative path, "/"-separated
  std::uint64_t s = 0;            // size in bytes
  std::int64_t m = 0;             // modification time, ms since the Unix epoch
  std::optional<std::string> t;   // MIME type
  std::optional<std::uint8_t> d;  // 1 for a folder entry
  bool operator==(const ManifestItem&) const = default;
};

}  // namespace korvexa::protocol

namespace korvexa {

struct PeerInfo {
  std::string device_id;
  std::string public_key;
  std::string name;
  std::string type;
  std::string os;
};

}  // namespace korvexa
