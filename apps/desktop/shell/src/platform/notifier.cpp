/*
 * Sends one libnotify notification per call and turns a GError into a failed Result.
 */
#include "platform/notifier.hpp"

#include <libnotify/notify.h>

#include <mutex>

namespace korvexa::shell::platform {

Result<> show_notification(const std::string& title, const std::string& body) {
  static std::once_flag once;
  // libnotify must be initialised before the first notification; call_once keeps that to a single
  // run when threads arrive together.
  std::call_once(once, [] { notify_init("KORVEXA"); });
  NotifyNotification* n = notify_notification_new(title.c_str(), body.c_str(), nullptr);
  GError* error = nullptr;
  const bool shown = notify_notification_show(n, &error);
  g_object_unref(n);
  if (!shown) {
    std::string text = error != nullptr ? error->message : "not shown";
    if (error != nullptr) g_error_free(error);
    return fail(text);
  }
  return {};
}

}  // namespace korvexa::shell::platform
