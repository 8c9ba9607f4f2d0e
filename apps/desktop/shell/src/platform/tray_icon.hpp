#pragma once
// The tray icon over libayatana-appindicator3. The menu opens on a click; the
// indicator protocol has no plain left click, so the "open" item and a middle
// click bring the window back. Main thread only.

#include <functional>
#include <memory>
#include <string_view>

#include "base/result.hpp"
#include "tray.hpp"

namespace korvexa::shell::platform {

// Whether a StatusNotifier host is registered on the session bus; without
// one an indicator shows nothing, so it counts as no tray.
[[nodiscard]] Result<> status_notifier_host();

class TrayIcon {
 public:
  using OnItem = std::function<void(std::string_view item)>;
  // Builds the menu.
  [[nodiscard]] static std::unique_ptr<TrayIcon> create(const TrayLabels& labels, bool auto_ticked,
                                                        OnItem on_item);
  // Builds the icon with the menu. Errors: no host, no indicator.
  [[nodiscard]] Result<> show_icon();
  ~TrayIcon();
  TrayIcon(const TrayIcon&) = delete;
  TrayIcon& operator=(const TrayIcon&) = delete;

  // Sets the "auto" tick without running its handler.
  void set_auto_tick(bool on);

  struct Impl;

 private:
  explicit TrayIcon(Impl* impl) : impl_(impl) {}
  Impl* impl_;
};

}  // namespace korvexa::shell::platform
