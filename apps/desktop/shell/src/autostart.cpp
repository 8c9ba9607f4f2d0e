/*
 * Turns launch at login on and off by writing, reading and deleting one desktop entry. That entry
 * is the whole state: the object holds just two paths, so every query looks at the disk afresh.
 * Enabling writes a temporary file first and renames it into place.
 */
#include "autostart.hpp"

#include <fstream>
#include <iterator>
#include <system_error>

#include <glib.h>

#include "engine_config.hpp"

namespace korvexa::shell {
namespace {

// The Exec value: the path quoted as the desktop entry format asks.
std::string exec_value(const std::filesystem::path& program) {
  // Two passes: quoting first, then string escaping over the quoted text. The path /a$b becomes
  // "/a\$b" after the first and "/a\\$b" after the second.
  std::string out = "\"";
  for (char c : program.native()) {
    if (c == '"' || c == '`' || c == '$' || c == '\\') out += '\\';
    out += c;
  }
  out += '"';
  // A literal backslash in a string value is itself escaped.
  std::string escaped;
  for (char c : out) {
    if (c == '\\') escaped += '\\';
    escaped += c;
  }
  return escaped;
}

}  // namespace

XdgAutostart::XdgAutostart(std::filesystem::path folder, std::filesystem::path program)
    : folder_(std::move(folder)), program_(std::move(program)) {}

XdgAutostart XdgAutostart::for_user() {
  std::error_code ec;
  std::filesystem::path self = std::filesystem::read_symlink("/proc/self/exe", ec);
  // When the link cannot be read, the entry starts the bare name, which is looked up in PATH.
  if (ec) self = "korvexa";
  return XdgAutostart(std::filesystem::path(g_get_user_config_dir()) / "autostart", self);
}

std::filesystem::path XdgAutostart::entry() const {
  return folder_ / (std::string(kAppId) + ".desktop");
}

Result<bool> XdgAutostart::is_enabled() {
  std::ifstream in(entry());
  if (!in) return false;
  std::string text(std::istreambuf_iterator<char>(in), {});
  // An entry the user switched off in a session manager stays in place.
  return text.find("\nHidden=true") == std::string::npos &&
         text.find("\nX-GNOME-Autostart-enabled=false") == std::string::npos;
}

Result<> XdgAutostart::enable() {
  std::error_code ec;
  std::filesystem::create_directories(folder_, ec);
  if (ec) return fail("autostart folder: " + ec.message());
  // Beside the entry, so the rename stays on one filesystem and replaces an older entry in one
  // step.
  const std::filesystem::path tmp = entry().string() + ".tmp";
  {
    std::ofstream out(tmp, std::ios::trunc);
    out << "[Desktop Entry]\nType=Application\nName=KORVEXA\n"
        << "Exec=" << exec_value(program_) << "\nTerminal=false\nX-GNOME-Autostart-enabled=true\n";
    if (!out) return fail("autostart entry: cannot write " + tmp.string());
  }
  std::filesystem::rename(tmp, entry(), ec);
  if (ec) return fail("autostart entry: " + ec.message());
  return {};
}

Result<> XdgAutostart::disable() {
  std::error_code ec;
  // A missing entry leaves ec clear, so disabling twice succeeds.
  std::filesystem::remove(entry(), ec);
  if (ec) return fail("autostart entry: " + ec.message());
  return {};
}

}  // namespace korvexa::shell
