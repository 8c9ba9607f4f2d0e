#pragma once
// The command bridge: the page's one command `call` {cmd, args}, matched
// against the fixed table of command names and answered with a JSON value or
// a short reply text.

#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "app.hpp"
#include "base/json.hpp"
#include "base/result.hpp"
#include "engine/engine.hpp"

namespace korvexa::shell::commands {

// The reply of a call: the value, or the text the page's promise rejects with.
using Reply = std::expected<json::Value, std::string>;

// Every command name, in table order.
[[nodiscard]] std::span<const std::string_view> names();

// Runs the command and applies the reply rule; a failure is logged at info
// level as the name, ": " and the error's full text.
[[nodiscard]] boost::asio::awaitable<Reply> call(std::string cmd, json::Value args, Engine engine,
                                                 App& app);

// The handler of exactly this name (case-sensitive, untrimmed); "unknown"
// when there is none.
[[nodiscard]] boost::asio::awaitable<Result<json::Value>> dispatch(std::string cmd,
                                                                   json::Value args, Engine engine,
                                                                   App& app);

// What the page receives for an error: the text when it is shorter than 40
// bytes and holds no space (U+0020), else "error".
[[nodiscard]] std::string reply_text(std::string_view error);

// ---- argument getters; when `args` is no object every member is absent
[[nodiscard]] std::string arg_str(const json::Value& args, std::string_view key);
[[nodiscard]] std::vector<std::string> arg_strings(const json::Value& args, std::string_view key);
[[nodiscard]] std::vector<std::filesystem::path> arg_paths(const json::Value& args,
                                                           std::string_view key);
[[nodiscard]] bool arg_flag(const json::Value& args, std::string_view key);
[[nodiscard]] std::optional<std::string> arg_opt_str(const json::Value& args, std::string_view key);
// An integer that fits a signed 64-bit number, else none.
[[nodiscard]] std::optional<std::int64_t> arg_time(const json::Value& args, std::string_view key);
// The member unchanged; absent gives null.
[[nodiscard]] json::Value arg_object(const json::Value& args, std::string_view key);

}  // namespace korvexa::shell::commands
