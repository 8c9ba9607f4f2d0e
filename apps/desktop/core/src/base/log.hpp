#pragma once
// Logging: one logger per target, named after the module path
// ("korvexa_core::engine", "korvexa_core::transfer::receiver"). The level
// filter comes from SPDLOG_LEVEL (for example "info" or
// "warn,korvexa_core::session=debug"); the default is "warn".
// Never log a secret (keys, tokens, pairing codes).

#include <cstddef>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <spdlog/spdlog.h>

namespace korvexa::log {

using Level = spdlog::level::level_enum;

// The logger of a target, created on first use with the filter applied.
[[nodiscard]] spdlog::logger& target(std::string_view name);

// A level filter in SPDLOG_LEVEL syntax: items separated by commas, each
// "level" (the default for every target), "target=level", or a bare "target"
// (= trace). A directive covers its target and the targets below it
// ("korvexa_core::transfer" covers "korvexa_core::transfer::sender"); the
// most specific one wins, and a later item wins over an earlier one for the
// same target. Level words, any case: trace, debug, info, warn or warning,
// error or err, critical, off. Items with an unknown level word are ignored.
struct Filter {
  Level fallback = spdlog::level::warn;
  std::vector<std::pair<std::string, Level>> directives;

  [[nodiscard]] Level level_for(std::string_view target) const;
};

[[nodiscard]] Filter parse_filter(std::string_view spec);

// Replaces the filter read from SPDLOG_LEVEL and applies it to every target.
void set_filter(std::string_view spec);

// One line a target logged: its level and formatted message.
struct Line {
  Level level;
  std::string text;

  bool operator==(const Line&) const = default;
};

// Records what a target logs at `from` or above while it lives, lowering the
// target's level as far as needed (the extra lines are recorded, not
// printed). For tests; several may watch the same target.
class Capture {
 public:
  explicit Capture(std::string_view target, Level from = spdlog::level::trace);
  ~Capture();
  Capture(const Capture&) = delete;
  Capture& operator=(const Capture&) = delete;

  [[nodiscard]] std::vector<Line> lines() const;
  // Whether some line at `level` or above contains `text`.
  [[nodiscard]] bool contains(std::string_view text, Level level = spdlog::level::trace) const;
  void clear();

  struct State;

 private:
  std::shared_ptr<State> state_;
};

}  // namespace korvexa::log
