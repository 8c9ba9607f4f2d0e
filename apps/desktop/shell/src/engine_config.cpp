/*
 * Reads the environment, the GLib folders and uname into one ConfigSources, then derives the
 * engine's start parameters from that record. system_config_sources does the reading;
 * engine_config works on the record and constants, without asking the system again. A source that
 * is missing stays empty and moves the choice on to the next one.
 */
#include "engine_config.hpp"

#include <sys/utsname.h>

#include <cstdlib>

#include <glib.h>

#include "base/unicode.hpp"

namespace korvexa::shell {

ConfigSources system_config_sources() {
  ConfigSources s;
  if (const char* v = std::getenv("KORVEXA_DATA_DIR")) s.data_dir_var = v;
  if (const char* home = g_get_home_dir(); home != nullptr && *home != '\0') s.home = home;
  // GLib falls back to folders inside the home folder; without a home
  // folder there is nothing to fall back to.
  const char* data = g_get_user_data_dir();
  if (data != nullptr && *data != '\0' && (s.home || std::getenv("XDG_DATA_HOME")))
    s.data_home = data;
  if (const char* dl = g_get_user_special_dir(G_USER_DIRECTORY_DOWNLOAD);
      dl != nullptr && *dl != '\0')
    s.downloads = dl;
  struct utsname u {};
  if (uname(&u) == 0) s.node_name = u.nodename;
  return s;
}

std::string device_name(std::string_view node_name) {
  std::string name = unicode::from_bytes_lossy(node_name);
  constexpr std::string_view suffix = ".local";
  // A loop, since the suffix may repeat: "host.local.local" becomes "host".
  while (name.ends_with(suffix))
    name.resize(name.size() - suffix.size());
  return name;
}

Result<EngineConfig> engine_config(const ConfigSources& s) {
  EngineConfig c;
  // The variable names the data folder itself; kAppId is appended only to the XDG folder.
  if (s.data_dir_var) {
    c.data_dir = *s.data_dir_var;
  } else if (s.data_home) {
    c.data_dir = *s.data_home / kAppId;
  } else {
    return fail("unknown path");
  }
  if (s.downloads) {
    c.default_receive_dir = *s.downloads / kReceivedFolder;
  } else if (s.home) {
    c.default_receive_dir = *s.home / kReceivedFolder;
  } else {
    return fail("unknown path");
  }
  c.default_name = device_name(s.node_name);
  c.device_type = "desktop";
  c.os = "Linux";
  c.pair_base = std::string(kPairLinkBase);
  // A data folder given by the variable also turns the keychain off.
  c.use_keychain = !s.data_dir_var.has_value();
  return c;
}

}  // namespace korvexa::shell
