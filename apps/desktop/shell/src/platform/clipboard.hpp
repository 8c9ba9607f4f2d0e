#pragma once
// The system clipboard, written on the main thread.

#include <string>

#include <boost/asio/awaitable.hpp>

#include "base/result.hpp"

namespace korvexa::shell::platform {

// Puts the text on the clipboard; the calling task waits for the main thread.
[[nodiscard]] boost::asio::awaitable<Result<>> copy_to_clipboard(std::string text);

}  // namespace korvexa::shell::platform
