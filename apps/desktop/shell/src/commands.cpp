#include "commands.hpp"

#include <limits>

#include "base/log.hpp"
#include "tray.hpp"

namespace korvexa::shell::commands {
namespace {

using Handler = boost::asio::awaitable<Result<json::Value>> (*)(const json::Value& args,
                                                                const Engine& engine, App& app);

boost::asio::awaitable<Result<json::Value>> done() {
  co_return json::Value(nullptr);
}

// ---- staging and sending

boost::asio::awaitable<Result<json::Value>> cmd_state(const json::Value&, const Engine& engine,
                                                      App&) {
  co_return engine.state().to_value();
}

boost::asio::awaitable<Result<json::Value>> cmd_stage(const json::Value& args, const Engine& engine,
                                                      App&) {
  Result<> r = co_await engine.stage(arg_paths(args, "paths"));
  if (!r) co_return fail(r.error());
  co_return json::Value(nullptr);
}

boost::asio::awaitable<Result<json::Value>> stage_picked(const Engine& engine, App& app,
                                                         Pick what) {
  Result<std::vector<std::filesystem::path>> chosen = co_await app.pick(what);
  if (!chosen) co_return fail(chosen.error());
  Result<> r = co_await engine.stage(std::move(*chosen));
  if (!r) co_return fail(r.error());
  co_return json::Value(nullptr);
}

boost::asio::awaitable<Result<json::Value>> cmd_pick_files(const json::Value&, const Engine& engine,
                                                           App& app) {
  return stage_picked(engine, app, Pick::files);
}

boost::asio::awaitable<Result<json::Value>> cmd_pick_folder(const json::Value&,
                                                            const Engine& engine, App& app) {
  return stage_picked(engine, app, Pick::folders);
}

boost::asio::awaitable<Result<json::Value>> cmd_unstage(const json::Value& args,
                                                        const Engine& engine, App&) {
  engine.unstage(arg_str(args, "id"));
  return done();
}

boost::asio::awaitable<Result<json::Value>> cmd_clear_staged(const json::Value&,
                                                             const Engine& engine, App&) {
  engine.unstage(std::nullopt);
  return done();
}

boost::asio::awaitable<Result<json::Value>> cmd_send_staged(const json::Value& args,
                                                            const Engine& engine, App&) {
  Result<> r = co_await engine.send_staged(arg_strings(args, "devices"), arg_time(args, "at"));
  if (!r) co_return fail(r.error());
  co_return json::Value(nullptr);
}

boost::asio::awaitable<Result<json::Value>> cmd_copy_text(const json::Value& args,
                                                          const Engine& engine, App& app) {
  Result<> r = co_await app.copy_text(arg_str(args, "text"));
  if (!r) co_return fail(r.error());
  engine.toast("success", "text-copied");
  co_return json::Value(nullptr);
}

boost::asio::awaitable<Result<json::Value>> cmd_open_received_folder(const json::Value&,
                                                                     const Engine& engine,
                                                                     App& app) {
  open_received_folder(app, engine);
  return done();
}

struct Command {
  std::string_view name;
  Handler handler;  // null: listed, not carried out by this build yet
};

constexpr Command kCommands[] = {
    {"state", cmd_state},
    {"stage", cmd_stage},
    {"pickFiles", cmd_pick_files},
    {"pickFolder", cmd_pick_folder},
    {"unstage", cmd_unstage},
    {"clearStaged", cmd_clear_staged},
    {"sendStaged", cmd_send_staged},
    {"copyText", cmd_copy_text},
    {"pause", nullptr},
    {"resume", nullptr},
    {"cancel", nullptr},
    {"approve", nullptr},
    {"decline", nullptr},
    {"startShare", nullptr},
    {"stopShare", nullptr},
    {"addAutoSend", nullptr},
    {"setAutoSend", nullptr},
    {"removeAutoSend", nullptr},
    {"startPairing", nullptr},
    {"joinPairing", nullptr},
    {"pairNearby", nullptr},
    {"confirmPairing", nullptr},
    {"closePairing", nullptr},
    {"deviceAuto", nullptr},
    {"deviceRename", nullptr},
    {"deviceRevoke", nullptr},
    {"settings", nullptr},
    {"chooseReceiveDir", nullptr},
    {"storage", nullptr},
    {"clearTemp", nullptr},
    {"diagnostics", nullptr},
    {"history", nullptr},
    {"deleteHistory", nullptr},
    {"clearHistory", nullptr},
    {"exportCsv", nullptr},
    {"received", nullptr},
    {"openReceivedFolder", cmd_open_received_folder},
    {"openFile", nullptr},
    {"showInFolder", nullptr},
    {"copyPath", nullptr},
    {"deleteFile", nullptr},
    {"renameFile", nullptr},
    {"openTransferFolder", nullptr},
};

constexpr auto kNames = [] {
  std::array<std::string_view, std::size(kCommands)> out{};
  for (std::size_t i = 0; i < out.size(); ++i)
    out[i] = kCommands[i].name;
  return out;
}();

const json::Value* member(const json::Value& args, std::string_view key) {
  if (!args.is_object()) return nullptr;
  auto it = args.find(std::string(key));
  return it == args.end() ? nullptr : &*it;
}

}  // namespace

std::span<const std::string_view> names() {
  return kNames;
}

std::string reply_text(std::string_view error) {
  if (error.size() < 40 && error.find(' ') == std::string_view::npos) return std::string(error);
  return "error";
}

boost::asio::awaitable<Result<json::Value>> dispatch(std::string cmd, json::Value args,
                                                     Engine engine, App& app) {
  for (const Command& c : kCommands) {
    if (c.name != cmd) continue;
    if (c.handler == nullptr) co_return fail(std::string(kUnavailable));
    co_return co_await c.handler(args, engine, app);
  }
  co_return fail("unknown");
}

boost::asio::awaitable<Reply> call(std::string cmd, json::Value args, Engine engine, App& app) {
  Result<json::Value> r = co_await dispatch(cmd, std::move(args), engine, app);
  if (r) co_return std::move(*r);
  log::target("korvexa::commands").info("{}: {}", cmd, r.error().code);
  co_return std::unexpected(reply_text(r.error().code));
}

std::string arg_str(const json::Value& args, std::string_view key) {
  const json::Value* v = member(args, key);
  return v != nullptr && v->is_string() ? v->get<std::string>() : std::string();
}

std::vector<std::string> arg_strings(const json::Value& args, std::string_view key) {
  std::vector<std::string> out;
  const json::Value* v = member(args, key);
  if (v == nullptr || !v->is_array()) return out;
  for (const json::Value& e : *v)
    if (e.is_string()) out.push_back(e.get<std::string>());
  return out;
}

std::vector<std::filesystem::path> arg_paths(const json::Value& args, std::string_view key) {
  std::vector<std::filesystem::path> out;
  for (std::string& s : arg_strings(args, key))
    out.emplace_back(std::move(s));
  return out;
}

bool arg_flag(const json::Value& args, std::string_view key) {
  const json::Value* v = member(args, key);
  return v != nullptr && v->is_boolean() && v->get<bool>();
}

std::optional<std::string> arg_opt_str(const json::Value& args, std::string_view key) {
  const json::Value* v = member(args, key);
  if (v == nullptr || !v->is_string()) return std::nullopt;
  return v->get<std::string>();
}

std::optional<std::int64_t> arg_time(const json::Value& args, std::string_view key) {
  const json::Value* v = member(args, key);
  if (v == nullptr) return std::nullopt;
  if (v->is_number_unsigned()) {
    auto u = v->get<std::uint64_t>();
    if (u > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max()))
      return std::nullopt;
    return static_cast<std::int64_t>(u);
  }
  if (v->is_number_integer()) return v->get<std::int64_t>();
  return std::nullopt;
}

json::Value arg_object(const json::Value& args, std::string_view key) {
  const json::Value* v = member(args, key);
  return v != nullptr ? *v : json::Value(nullptr);
}

}  // namespace korvexa::shell::commands
