#pragma once
// Launch at login as an XDG autostart entry: a desktop entry named after the
// application in the user's autostart folder.

#include <filesystem>

#include "app.hpp"

namespace korvexa::shell {

class XdgAutostart final : public LaunchAtLogin {
 public:
  // `folder`: the autostart folder; `program`: what the entry starts.
  XdgAutostart(std::filesystem::path folder, std::filesystem::path program);
  // The user's folder ($XDG_CONFIG_HOME/autostart) and this program.
  [[nodiscard]] static XdgAutostart for_user();

  [[nodiscard]] std::filesystem::path entry() const;
  [[nodiscard]] Result<bool> is_enabled() override;
  [[nodiscard]] Result<> enable() override;
  [[nodiscard]] Result<> disable() override;

 private:
  std::filesystem::path folder_;
  std::filesystem::path program_;
};

}  // namespace korvexa::shell
