// The korvexa program: the desktop application around the engine.

#include "platform/desktop.hpp"

int main(int argc, char** argv) {
  return korvexa::shell::platform::run_desktop(argc, argv);
}
