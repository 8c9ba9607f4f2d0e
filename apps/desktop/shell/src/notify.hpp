#pragma once
// System notifications from the engine's notification events: shown or not
// by the user's preferences, written in the interface language, with the
// page's sound.

#include <optional>
#include <string>
#include <string_view>

#include "app.hpp"
#include "settings/settings.hpp"

namespace korvexa::shell::notify {

struct Notification {
  std::string title;
  std::string body;
  std::optional<bool> sound;  // the `sound` event with it; none: no event
};

// What a notification event shows; none when its preference is off or the
// kind is not one the system shows.
[[nodiscard]] std::optional<Notification> notification_for(const Settings& settings,
                                                           std::string_view kind,
                                                           std::string_view subject,
                                                           std::string_view detail);

// Emits the sound (when the sound preference is on) and shows the
// notification; a failure to show it is logged at info level.
void notify_event(App& app, const Settings& settings, std::string_view kind,
                  std::string_view subject, std::string_view detail);

}  // namespace korvexa::shell::notify
