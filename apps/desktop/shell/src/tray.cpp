/*
 * Turns tray menu choices into calls on the engine and the app, and supplies the menu's texts. The
 * folder item creates the folder, converts its path to text and hands that to the app's opener.
 * Nothing here keeps state: the settings are read from the engine when an item is chosen.
 */
#include "tray.hpp"

#include <sys/stat.h>

#include <system_error>

#include "base/log.hpp"
#include "base/unicode.hpp"

namespace korvexa::shell {

TrayLabels tray_labels(std::string_view language) {
  if (language == "id")
    return {"Buka KORVEXA", "Buka folder penerimaan", "Terima otomatis", "Keluar"};
  return {"Open KORVEXA", "Open receive folder", "Receive automatically", "Quit"};
}

void tray_menu_handler(const Engine& engine, App& app, std::string_view item) {
  if (item == "open") {
    app.show_main_window();
  } else if (item == "folder") {
    open_received_folder(app, engine);
  } else if (item == "auto") {
    // The tick follows from the snapshot that the change produces.
    Settings s = engine.settings();
    (void)engine.update_settings(json::Value{{"autoReceive", !s.auto_receive}});
  } else if (item == "quit") {
    app.quit(0);
  }
}

bool close_hides(bool tray_exists, const Settings& settings) {
  return tray_exists && settings.close_to_tray;
}

void open_received_folder(App& app, const Engine& engine) {
  const std::filesystem::path dir = engine.settings().receive_dir;
  std::error_code ec;
  std::filesystem::create_directories(dir, ec);  // an error shows when opening
  if (Result<> r = open_with_opener(app, dir); !r)
    log::target("korvexa::commands").warn("open: {}", r.error().code);
}

Result<> open_with_opener(App& app, const std::filesystem::path& path) {
  return app.open(unicode::from_bytes_lossy(path.native()));
}

// One of the owner, group or other bits is enough: mode 0640 gives false, 0610 gives true. A file
// whose metadata cannot be read counts as not executable.
bool is_executable_file(const std::filesystem::path& path) {
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) return false;
  return (st.st_mode & 0111) != 0;
}

}  // namespace korvexa::shell
