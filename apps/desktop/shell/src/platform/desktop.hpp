#pragma once
// The desktop application on GTK 3 and WebKitGTK: the single-instance guard
// (GtkApplication), the main window with its web view, the tray, the native
// pickers, the clipboard, notifications and the opener, and the start-up
// around the engine.

namespace korvexa::shell::platform {

// Runs the program: the process exit status.
int run_desktop(int argc, char** argv);

}  // namespace korvexa::shell::platform
