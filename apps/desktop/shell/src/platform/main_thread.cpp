/*
 * Moves the callable to the heap so it passes through GLib's C callback as a plain pointer; the
 * destroy notify frees it, run or not.
 */
#include "platform/main_thread.hpp"

#include <glib.h>

namespace korvexa::shell::platform {

void post_main(std::function<void()> fn) {
  auto* job = new std::function<void()>(std::move(fn));
  g_idle_add_full(
      G_PRIORITY_DEFAULT,
      [](gpointer data) -> gboolean {
        (*static_cast<std::function<void()>*>(data))();
        return G_SOURCE_REMOVE;
      },
      job, [](gpointer data) { delete static_cast<std::function<void()>*>(data); });
}

}  // namespace korvexa::shell::platform
