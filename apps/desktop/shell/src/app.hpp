#pragma once
// What the shell's logic needs of the desktop around it: the page's events,
// the main window, the tray tick, notifications, launch at login, the native
// pickers, the clipboard and the opener. The GTK layer (platform/) provides
// the real one; tests provide recording ones. Every member may be called
// from any thread: the real one carries window work to the main thread.

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "base/json.hpp"
#include "base/result.hpp"

namespace korvexa::shell {

// Launch at login (an XDG autostart entry on Linux).
class LaunchAtLogin {
 public:
  virtual ~LaunchAtLogin() = default;
  [[nodiscard]] virtual Result<bool> is_enabled() = 0;
  [[nodiscard]] virtual Result<> enable() = 0;
  [[nodiscard]] virtual Result<> disable() = 0;
};

// files, folders: one or more; folder: exactly one.
enum class Pick { files, folders, folder };

// The file-type filter of a save dialog: its name and the one extension it
// admits (without the dot).
struct SaveFilter {
  std::string name;
  std::string extension;
};

class App {
 public:
  virtual ~App() = default;

  // An event for the page ("state", "toast", "sound", ...); dropped when no
  // page listens.
  virtual void emit(std::string_view event, json::Value payload) = 0;
  // Shows, un-minimises and focuses the main window; returns without waiting.
  virtual void show_main_window() = 0;
  // Ticks or clears the tray's "auto" item without running its handler.
  virtual void set_auto_tick(bool on) = 0;
  // A system notification with a title and a body, shown at once.
  [[nodiscard]] virtual Result<> notify(const std::string& title, const std::string& body) = 0;
  [[nodiscard]] virtual LaunchAtLogin& launch_at_login() = 0;
  // The native picker; the chosen paths in its order, empty when cancelled.
  // Only the calling task waits.
  [[nodiscard]] virtual boost::asio::awaitable<Result<std::vector<std::filesystem::path>>> pick(
      Pick what) = 0;
  // The native save dialog proposing this file name; the chosen path, none
  // when cancelled or answered with no local path. Only the calling task waits.
  [[nodiscard]] virtual boost::asio::awaitable<Result<std::optional<std::filesystem::path>>>
  save_file(std::string proposed_name, SaveFilter filter) = 0;
  [[nodiscard]] virtual boost::asio::awaitable<Result<>> copy_text(std::string text) = 0;
  // Opens the path with its default application.
  [[nodiscard]] virtual Result<> open(const std::string& path) = 0;
  // Shows the file selected in the file manager.
  [[nodiscard]] virtual Result<> reveal(const std::string& path) = 0;
  // Ends the program with this status.
  virtual void quit(int status) = 0;
};

}  // namespace korvexa::shell
