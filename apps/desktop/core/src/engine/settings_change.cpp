// Reading and changing the settings.

#include "engine/inner.hpp"
#include "signaling/signaling.hpp"

namespace korvexa {
namespace {

// The settings that the LAN task and the signaling client run with.
bool network_differs(const Settings& a, const Settings& b) {
  return a.device_name != b.device_name || a.signaling_url != b.signaling_url ||
         a.lan_discovery != b.lan_discovery || a.visible != b.visible ||
         a.internet_transfer != b.internet_transfer;
}

}  // namespace

Settings Inner::settings() const {
  std::shared_lock lock(settings_lock_);
  return settings_;
}

Result<> Engine::update_settings(const json::Value& patch) const {
  Inner& e = *inner_;
  // One update at a time from the read to the publication: two patches
  // racing would otherwise each start from the same record, and the one
  // stored last would drop the other's change (the stored row could then
  // also differ from the live settings).
  std::lock_guard update(e.settings_update_);
  Settings old = e.settings();
  Settings next = KX_TRY(old.patched(patch));
  if (next.signaling_url != old.signaling_url && !signaling::url_allowed(next.signaling_url))
    return fail("insecure-url");
  KX_TRY(e.db.with([&](Db& db) { return db.set_setting("settings", next.to_text()); }));
  bool restart = network_differs(old, next);
  {
    std::unique_lock lock(e.settings_lock_);
    e.settings_ = std::move(next);
  }
  if (restart) e.net_changes.bump();
  e.wake.notify_one();
  e.changed();
  return {};
}

}  // namespace korvexa
