#pragma once
// The tray menu's texts and handlers, the main window's close hook, and the
// small operations around the opener. No GTK here: the platform layer builds
// the menu from these texts and calls these handlers.

#include <filesystem>
#include <string_view>

#include "app.hpp"
#include "engine/engine.hpp"
#include "settings/settings.hpp"

namespace korvexa::shell {

// The menu's labels, in menu order; a separator stands before "quit".
struct TrayLabels {
  std::string_view open;
  std::string_view folder;
  std::string_view auto_receive;
  std::string_view quit;
};

// Indonesian when the language is exactly "id", English otherwise.
[[nodiscard]] TrayLabels tray_labels(std::string_view language);

// A menu item was chosen: "open", "folder", "auto" or "quit"; others: nothing.
void tray_menu_handler(const Engine& engine, App& app, std::string_view item);

// Whether closing the main window hides it instead of ending the program.
[[nodiscard]] bool close_hides(bool tray_exists, const Settings& settings);

// Creates the receive folder (with its parents) and opens it; a failure is
// logged only.
void open_received_folder(App& app, const Engine& engine);

// Opens a path with its default application; the opener's error on failure.
[[nodiscard]] Result<> open_with_opener(App& app, const std::filesystem::path& path);

// True when the file's metadata (links followed) has an execute bit.
[[nodiscard]] bool is_executable_file(const std::filesystem::path& path);

}  // namespace korvexa::shell
