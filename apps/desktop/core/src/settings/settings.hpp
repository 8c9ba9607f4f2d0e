#pragma once
// The user's configuration: a plain value, copied whole wherever it is
// needed. Its JSON form (stored under the settings key "settings" and shown
// in every snapshot) is one compact object with every field, keys in
// declaration order, notify last.

#include <cstdint>
#include <string>
#include <string_view>

#include <nlohmann/json_fwd.hpp>

#include "base/result.hpp"
#include "settings/service_urls.hpp"

namespace korvexa {

// Which system notifications are shown.
struct Notify {
  bool incoming = true;    // kinds "incoming", "incomingAuto", "pairRequest"
  bool started = false;    // "started"
  bool completed = true;   // "sent", "received"
  bool failed = true;      // "failed", "interrupted" and every other kind
  bool new_device = true;  // "newDevice"
  bool sound = true;       // a shown notification also plays its sound
  bool hide_names = true;  // file names in notifications become "File"

  bool operator==(const Notify&) const = default;
};

struct Settings {
  std::string device_name;  // empty: filled at start from the host name
  std::string language = "id";
  std::string theme = "system";
  bool start_on_boot = false;
  bool start_minimized = false;
  bool close_to_tray = true;
  std::string receive_dir;  // empty: filled at start with the default folder
  bool auto_receive = true;
  std::string receive_policy = "autoTrusted";
  std::string conflict_policy = "rename";
  bool sender_folders = false;
  bool keep_structure = true;
  bool skip_duplicates = false;
  std::uint64_t max_auto_receive_mb = 0;  // MiB; 0: no limit
  std::uint32_t speed_limit_kb = 0;       // KiB per second; 0: unlimited
  std::uint32_t concurrent_transfers = 3;
  std::uint32_t chunk_size_kb = 1024;
  bool lan_discovery = true;
  bool visible = true;
  bool internet_transfer = true;
  std::string signaling_url = std::string(kDefaultSignalingUrl);
  bool allow_relay = true;
  Notify notify;

  bool operator==(const Settings&) const = default;

  // Every field at its default.
  [[nodiscard]] static Settings defaults() { return Settings{}; }

  // Reads the JSON form: an object; unknown keys skipped, absent keys take
  // their defaults; a repeated key, a value of the wrong type, a fraction, a
  // negative or out-of-range integer fails the whole reading. Nothing is
  // normalised here.
  [[nodiscard]] static Result<Settings> from_text(std::string_view text);
  [[nodiscard]] static Result<Settings> from_value(const nlohmann::ordered_json& value);

  [[nodiscard]] std::string to_text() const;
  [[nodiscard]] nlohmann::ordered_json to_value() const;

  // This record with `patch` merged in (top-level keys in ascending byte
  // order, notify one level deep), read back and normalised. Errors: "unknown
  // setting " + key, or the JSON reader's message. A patch that is no object
  // merges nothing.
  [[nodiscard]] Result<Settings> patched(const nlohmann::ordered_json& patch) const;

  // Brings every field into the value set the rest of the system relies on.
  void normalize();
};

}  // namespace korvexa
