#pragma once
// System notifications over libnotify (the desktop's notification service on
// the session bus).

#include <string>

#include "base/result.hpp"

namespace korvexa::shell::platform {

// A notification with a title and a body, shown at once; nothing else set.
// Any thread. Errors: the service's.
[[nodiscard]] Result<> show_notification(const std::string& title, const std::string& body);

}  // namespace korvexa::shell::platform
