#pragma once
// Messages from the engine to the shell: toasts for the interface and
// notifications for the system's notification centre.

#include <string>
#include <string_view>
#include <variant>

namespace korvexa {

struct Event {
  struct Toast {
    std::string_view level;  // "success", "error" or "info"
    std::string code;        // a short code the interface turns into a text
    bool operator==(const Toast&) const = default;
  };
  struct Notify {
    std::string_view kind;  // "sent", "received", "failed", "interrupted", ...
    std::string subject;
    std::string detail;  // possibly empty
    bool operator==(const Notify&) const = default;
  };

  std::variant<Toast, Notify> value;

  // Levels and kinds are static words; the texts are copied.
  [[nodiscard]] static Event toast(std::string_view level, std::string_view code) {
    return Event{Toast{level, std::string(code)}};
  }
  [[nodiscard]] static Event notify(std::string_view kind, std::string_view subject,
                                    std::string_view detail) {
    return Event{Notify{kind, std::string(subject), std::string(detail)}};
  }
  bool operator==(const Event&) const = default;
};

}  // namespace korvexa
