#pragma once
// The engine's start parameters on Linux.

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "base/result.hpp"
#include "engine/engine.hpp"

namespace korvexa::shell {

// The application's identifier: its data folder, its single-instance name.
inline constexpr std::string_view kAppId = "com.orbimsoft.korvexa";
// The base of pairing links; a deployment changes it here and nowhere else.
inline constexpr std::string_view kPairLinkBase = "https://korvexa.example/app";
// The folder inside the download folder that receives files by default.
inline constexpr std::string_view kReceivedFolder = "KORVEXA Received";

// What the start parameters are made of, read from the system.
struct ConfigSources {
  std::optional<std::string> data_dir_var;         // KORVEXA_DATA_DIR, when set
  std::optional<std::filesystem::path> data_home;  // the XDG data folder
  std::optional<std::filesystem::path> downloads;  // the XDG download folder
  std::optional<std::filesystem::path> home;
  std::string node_name;  // as the system reports it (bytes)
};

// The sources of this process: the environment, the XDG folders, uname.
[[nodiscard]] ConfigSources system_config_sources();

// The node name as text without every trailing ".local".
[[nodiscard]] std::string device_name(std::string_view node_name);

// Errors: "unknown path" when no data or receive folder can be made out.
[[nodiscard]] Result<EngineConfig> engine_config(const ConfigSources& sources);

}  // namespace korvexa::shell
