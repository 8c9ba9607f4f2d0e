/*
 * Reads, writes, patches and normalises the settings record. One field table per record serves
 * both directions: the JSON reader and writer find it by argument-dependent lookup, so each key is
 * spelled in one place. A change goes through patched(), which writes the current record out,
 * merges the patch into that JSON, reads the result back and normalises it. Plain reading leaves
 * values as they were stored, so a loaded record needs its own normalize() call before other code
 * relies on it.
 */
#include "settings/settings.hpp"

#include <algorithm>
#include <vector>

#include "base/json.hpp"
#include "base/unicode.hpp"
#include "validation/validation.hpp"

namespace korvexa {

using json::Presence;

// Found by argument-dependent lookup from the JSON record reader. Every key
// may be absent (the record starts from its defaults) and is always written;
// both records must be objects (the reader would also take arrays of fields).
static constexpr bool json_array_form(std::type_identity<Notify>) { return false; }
static constexpr bool json_array_form(std::type_identity<Settings>) { return false; }

// The names are the stored keys. Renaming one makes the old key unknown to the reader, which skips
// it, and the field falls back to its default.
static auto json_fields(std::type_identity<Notify>) {
  constexpr auto d = Presence::defaulted;
  return json::fields(
      json::field("incoming", &Notify::incoming, d), json::field("started", &Notify::started, d),
      json::field("completed", &Notify::completed, d), json::field("failed", &Notify::failed, d),
      json::field("newDevice", &Notify::new_device, d), json::field("sound", &Notify::sound, d),
      json::field("hideNames", &Notify::hide_names, d));
}

// A member added to the struct has to be listed here too, or it is neither written nor read and
// patched() refuses its key.
static auto json_fields(std::type_identity<Settings>) {
  constexpr auto d = Presence::defaulted;
  return json::fields(json::field("deviceName", &Settings::device_name, d),
                      json::field("language", &Settings::language, d),
                      json::field("theme", &Settings::theme, d),
                      json::field("startOnBoot", &Settings::start_on_boot, d),
                      json::field("startMinimized", &Settings::start_minimized, d),
                      json::field("closeToTray", &Settings::close_to_tray, d),
                      json::field("receiveDir", &Settings::receive_dir, d),
                      json::field("autoReceive", &Settings::auto_receive, d),
                      json::field("receivePolicy", &Settings::receive_policy, d),
                      json::field("conflictPolicy", &Settings::conflict_policy, d),
                      json::field("senderFolders", &Settings::sender_folders, d),
                      json::field("keepStructure", &Settings::keep_structure, d),
                      json::field("skipDuplicates", &Settings::skip_duplicates, d),
                      json::field("maxAutoReceiveMb", &Settings::max_auto_receive_mb, d),
                      json::field("speedLimitKb", &Settings::speed_limit_kb, d),
                      json::field("concurrentTransfers", &Settings::concurrent_transfers, d),
                      json::field("chunkSizeKb", &Settings::chunk_size_kb, d),
                      json::field("lanDiscovery", &Settings::lan_discovery, d),
                      json::field("visible", &Settings::visible, d),
                      json::field("internetTransfer", &Settings::internet_transfer, d),
                      json::field("signalingUrl", &Settings::signaling_url, d),
                      json::field("allowRelay", &Settings::allow_relay, d),
                      json::field("notify", &Settings::notify, d));
}

}  // namespace korvexa

namespace korvexa {
namespace {

constexpr std::string_view kFallbackDeviceName = "KORVEXA";

// The match is exact, case included: a theme of "Dark" is not in the list and becomes "system".
template <std::size_t N>
void keep_or(std::string& value, const std::string_view (&allowed)[N], std::string_view fallback) {
  if (std::find(std::begin(allowed), std::end(allowed), value) == std::end(allowed))
    value = std::string(fallback);
}

}  // namespace

Result<Settings> Settings::from_value(const json::Value& value) {
  return json::read<Settings>(value);
}

Result<Settings> Settings::from_text(std::string_view text) {
  const json::Value value = KX_TRY(json::parse(text));
  return from_value(value);
}

json::Value Settings::to_value() const {
  return json::to_value(*this);
}

std::string Settings::to_text() const {
  return json::dump(to_value());
}

Result<Settings> Settings::patched(const json::Value& patch) const {
  json::Value merged = to_value();
  if (patch.is_object()) {
    std::vector<std::string> keys;
    keys.reserve(patch.size());
    for (auto it = patch.begin(); it != patch.end(); ++it)
      keys.push_back(it.key());
    std::sort(keys.begin(), keys.end());  // byte order: the first unknown key is reported
    for (const std::string& key : keys) {
      auto slot = merged.find(key);
      // to_value() writes every listed field, defaults included, so a key that merged lacks is no
      // setting at all.
      if (slot == merged.end()) return fail("unknown setting " + key);
      const json::Value& value = patch.at(key);
      // Objects merge one level deep: {"notify":{"sound":false}} changes sound and keeps the other
      // six flags. A value of another kind replaces the slot, so "notify": true reaches the reader
      // as a wrong type and fails there.
      if (value.is_object() && slot->is_object()) {
        for (auto m = value.begin(); m != value.end(); ++m)
          (*slot)[m.key()] = m.value();
      } else {
        *slot = value;
      }
    }
  }
  // Types and integer ranges are checked here, on the merged record. This record is left as it
  // was, so a refused patch changes nothing.
  Settings next = KX_TRY(from_value(merged));
  next.normalize();
  return next;
}

// Unlisted words and numbers outside the limits are replaced, not reported. Fields not named here,
// such as receive_dir and speed_limit_kb, pass unchanged.
void Settings::normalize() {
  static constexpr std::string_view kLanguages[] = {"id", "en"};
  static constexpr std::string_view kThemes[] = {"dark", "light", "system"};
  static constexpr std::string_view kReceivePolicies[] = {"manual", "askEveryTime", "autoTrusted",
                                                          "trustedOnly"};
  static constexpr std::string_view kConflictPolicies[] = {"ask", "skip", "rename", "overwrite"};
  keep_or(language, kLanguages, "id");
  keep_or(theme, kThemes, "system");
  keep_or(receive_policy, kReceivePolicies, "autoTrusted");
  keep_or(conflict_policy, kConflictPolicies, "rename");
  device_name = validation::clean_display_name(device_name, kFallbackDeviceName);
  // A count of 0 becomes 1 and 20 becomes 8; below, a chunk size of 16 becomes 64.
  concurrent_transfers = std::clamp<std::uint32_t>(concurrent_transfers, 1, 8);
  chunk_size_kb = std::clamp<std::uint32_t>(chunk_size_kb, 64, 8192);
  // Trimming serves only the test for a blank address. The comparison with the previous default
  // uses the untrimmed text, so any other address stays exactly as entered.
  if (unicode::trim(signaling_url).empty() || signaling_url == kPreviousSignalingUrl)
    signaling_url = std::string(kDefaultSignalingUrl);
}

}  // namespace korvexa
