// Headless entry point of the korvexa program. The desktop window, tray and
// web interface are not built yet; this starts what the core offers.
#include <cstdio>

int main() {
  std::puts("KORVEXA core built; the desktop application is not available yet.");
  return 0;
}
