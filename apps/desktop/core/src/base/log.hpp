#pragma once
// Logging: one logger per target, named after the module path
// ("korvexa_core::engine", "korvexa_core::transfer::receiver"). The level
// filter comes from SPDLOG_LEVEL (for example "info" or
// "warn,korvexa_core::session=debug"); the default is "warn".
// Never log a secret (keys, tokens, pairing codes).

#include <string_view>

#include <spdlog/spdlog.h>

namespace korvexa::log {

// The logger of a target, created on first use with the filter applied.
[[nodiscard]] spdlog::logger& target(std::string_view name);

}  // namespace korvexa::log
