#pragma once
// The command line of korvexa-signal.

#include <string>
#include <vector>

#include "base/result.hpp"
#include "signal/service.hpp"

namespace korvexa::signal {

// Reads the arguments (without the program name) into a configuration.
// Errors name the argument: "--listen: not address:port", ...
[[nodiscard]] Result<Config> parse_options(const std::vector<std::string>& args);

// The usage text.
[[nodiscard]] std::string usage();

}  // namespace korvexa::signal
