/*
 * Routes every logger created here through one shared Router sink and decides per target what is
 * printed and what is recorded. A message first has to pass its logger's level; Router then copies
 * it to captures of that exact target and prints it if the target's print level allows. The
 * Registry owns the filter, the loggers and the capture levels, and recomputes a logger's level
 * whenever one of these changes for it. Locks nest in one order: registry, then router, then
 * capture state.
 */
#include "base/log.hpp"

#include <algorithm>
#include <cctype>
#include <cstdlib>
#include <map>
#include <mutex>
#include <optional>

#include <spdlog/sinks/base_sink.h>
#include <spdlog/sinks/stdout_color_sinks.h>

namespace korvexa::log {

// Shared by a Capture and the Router. `target` and `from` are set before the state is handed to
// the Router and stay fixed, so they are read without `mutex`, which guards `lines`.
struct Capture::State {
  std::string target;
  Level from;
  mutable std::mutex mutex;
  std::vector<Line> lines;
};

namespace {

std::string_view trim_ascii(std::string_view s) {
  constexpr std::string_view kSpace = " \t\r\n";
  auto b = s.find_first_not_of(kSpace);
  // An all-blank input has to leave here, because substr with npos as its start would throw.
  if (b == std::string_view::npos) return {};
  auto e = s.find_last_not_of(kSpace);
  return s.substr(b, e - b + 1);
}

std::optional<Level> level_word(std::string_view word) {
  std::string w(word);
  // The lambda takes unsigned char because std::tolower is undefined for negative values, which
  // plain char can hold.
  std::transform(w.begin(), w.end(), w.begin(),
                 [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  if (w == "trace") return spdlog::level::trace;
  if (w == "debug") return spdlog::level::debug;
  if (w == "info") return spdlog::level::info;
  if (w == "warn" || w == "warning") return spdlog::level::warn;
  if (w == "error" || w == "err") return spdlog::level::err;
  if (w == "critical") return spdlog::level::critical;
  if (w == "off") return spdlog::level::off;
  return std::nullopt;
}

// Colour from KORVEXA_LOG_STYLE: "always", "never", anything else (or
// nothing) lets the terminal decide.
spdlog::color_mode style_from_env() {
  const char* v = std::getenv("KORVEXA_LOG_STYLE");
  std::string_view style = v != nullptr ? v : "";
  if (style == "always") return spdlog::color_mode::always;
  if (style == "never") return spdlog::color_mode::never;
  return spdlog::color_mode::automatic;
}

// The one sink of every logger: prints what the filter lets through and
// hands lines to the captures watching their target. Captures lower a
// logger's level, so printing is filtered here again.
class Router final : public spdlog::sinks::base_sink<std::mutex> {
 public:
  Router() : out_(std::make_shared<spdlog::sinks::stderr_color_sink_mt>(style_from_env())) {}

  void set_print_level(const std::string& target, Level level) {
    std::lock_guard lock(mutex_);
    print_levels_[target] = level;
  }
  void add(std::shared_ptr<Capture::State> c) {
    std::lock_guard lock(mutex_);
    captures_.push_back(std::move(c));
  }
  void remove(const std::shared_ptr<Capture::State>& c) {
    std::lock_guard lock(mutex_);
    std::erase(captures_, c);
  }

 protected:
  // base_sink calls this with `mutex_` held, the same mutex the three public methods take, so both
  // containers are stable during the loop.
  void sink_it_(const spdlog::details::log_msg& msg) override {
    std::string_view name(msg.logger_name.data(), msg.logger_name.size());
    for (const auto& c : captures_) {
      // The name must match exactly: a capture of "a" gets nothing from "a::b", unlike a filter
      // directive.
      if (c->target != name || msg.level < c->from) continue;
      std::lock_guard lock(c->mutex);
      // The payload is copied because log_msg only refers to text that need not outlive this call.
      c->lines.push_back(Line{msg.level, std::string(msg.payload.data(), msg.payload.size())});
    }
    auto it = print_levels_.find(name);
    // With print level warn and a capture from debug, an info message reaches this point and is
    // recorded, but is not printed.
    if (it != print_levels_.end() && msg.level >= it->second) out_->log(msg);
  }
  void flush_() override { out_->flush(); }

 private:
  std::shared_ptr<spdlog::sinks::sink> out_;
  std::map<std::string, Level, std::less<>> print_levels_;
  std::vector<std::shared_ptr<Capture::State>> captures_;
};

struct Registry {
  std::mutex mutex;
  Filter filter = parse_filter(std::getenv("SPDLOG_LEVEL") ? std::getenv("SPDLOG_LEVEL") : "");
  std::shared_ptr<Router> router = std::make_shared<Router>();
  std::map<std::string, std::shared_ptr<spdlog::logger>, std::less<>> loggers;
  // A multimap, since several captures may watch one target, even at the same level; each adds its
  // own entry.
  std::multimap<std::string, Level, std::less<>> capture_levels;

  // With the registry lock held.
  void apply(const std::string& name, spdlog::logger& logger) {
    // Print level and logger level part ways here: with filter warn and captures from info and
    // debug, the logger drops to debug while the router still prints from warn.
    Level print = filter.level_for(name);
    Level level = print;
    auto [b, e] = capture_levels.equal_range(name);
    for (auto it = b; it != e; ++it)
      level = std::min(level, it->second);
    router->set_print_level(name, print);
    logger.set_level(level);
  }

  spdlog::logger& get(std::string_view name) {
    if (auto it = loggers.find(name); it != loggers.end()) return *it->second;
    auto logger = std::make_shared<spdlog::logger>(std::string(name), router);
    // Taken before the pointer is moved into the map. The reference stays valid because entries
    // are not erased and the registry is never destroyed.
    auto& ref = *logger;
    auto [it, _] = loggers.emplace(std::string(name), std::move(logger));
    apply(it->first, ref);
    return ref;
  }
};

Registry& registry() {
  static Registry* r =
      new Registry();  // lives until exit; loggers may be used from static teardown
  return *r;
}

}  // namespace

Level Filter::level_for(std::string_view target) const {
  Level level = fallback;
  std::size_t best = 0;
  bool found = false;
  for (const auto& [name, lvl] : directives) {
    // The "::" check stops "a::b" from covering "a::bc", and the size check asks for at least one
    // character after the separator.
    bool covers = target == name || (target.size() > name.size() + 2 && target.starts_with(name) &&
                                     target.substr(name.size(), 2) == "::");
    // Two covering names of equal length are the same prefix of the target, so `>=` lets the later
    // directive win.
    if (covers && (!found || name.size() >= best)) {
      level = lvl;
      best = name.size();
      found = true;
    }
  }
  return level;
}

Filter parse_filter(std::string_view spec) {
  Filter f;
  while (!spec.empty()) {
    auto comma = spec.find(',');
    std::string_view item = trim_ascii(spec.substr(0, comma));
    spec = comma == std::string_view::npos ? std::string_view{} : spec.substr(comma + 1);
    if (item.empty()) continue;
    auto eq = item.find('=');
    if (eq == std::string_view::npos) {
      // Level words are tried first, so a bare "info" sets the fallback and is not taken as a
      // target name.
      if (auto lvl = level_word(item))
        f.fallback = *lvl;
      else
        f.directives.emplace_back(std::string(item), spdlog::level::trace);
      continue;
    }
    // Only the first '=' splits the item; "=debug" has no name and sets the fallback.
    std::string_view name = trim_ascii(item.substr(0, eq));
    auto lvl = level_word(trim_ascii(item.substr(eq + 1)));
    if (!lvl) continue;
    if (name.empty())
      f.fallback = *lvl;
    else
      f.directives.emplace_back(std::string(name), *lvl);
  }
  return f;
}

void set_filter(std::string_view spec) {
  Registry& r = registry();
  std::lock_guard lock(r.mutex);
  // Stored as well as applied, so loggers created later follow it too.
  r.filter = parse_filter(spec);
  for (auto& [name, logger] : r.loggers)
    r.apply(name, *logger);
}

spdlog::logger& target(std::string_view name) {
  Registry& r = registry();
  std::lock_guard lock(r.mutex);
  return r.get(name);
}

Capture::Capture(std::string_view target, Level from) : state_(std::make_shared<State>()) {
  state_->target = std::string(target);
  state_->from = from;
  Registry& r = registry();
  std::lock_guard lock(r.mutex);
  // The state joins the router before apply lowers the level, so lines let through by the lower
  // level already have a place to go.
  r.router->add(state_);
  r.capture_levels.emplace(state_->target, from);
  r.apply(state_->target, r.get(target));
}

Capture::~Capture() {
  Registry& r = registry();
  std::lock_guard lock(r.mutex);
  r.router->remove(state_);
  auto [b, e] = r.capture_levels.equal_range(state_->target);
  // Removes one entry only, as other captures may hold equal ones. The loop must stop there,
  // because erase invalidates `it`.
  for (auto it = b; it != e; ++it) {
    if (it->second == state_->from) {
      r.capture_levels.erase(it);
      break;
    }
  }
  // Recomputed without this capture, the level rises to the lowest still needed by the filter or
  // remaining captures.
  r.apply(state_->target, r.get(state_->target));
}

std::vector<Line> Capture::lines() const {
  std::lock_guard lock(state_->mutex);
  return state_->lines;
}

bool Capture::contains(std::string_view text, Level level) const {
  std::lock_guard lock(state_->mutex);
  return std::any_of(state_->lines.begin(), state_->lines.end(), [&](const Line& l) {
    return l.level >= level && l.text.find(text) != std::string::npos;
  });
}

void Capture::clear() {
  std::lock_guard lock(state_->mutex);
  state_->lines.clear();
}

}  // namespace korvexa::log
