#include "base/log.hpp"

#include <cstdlib>
#include <map>
#include <memory>
#include <mutex>
#include <string>

#include <spdlog/sinks/stdout_color_sinks.h>

namespace korvexa::log {
namespace {

struct Filter {
  spdlog::level::level_enum fallback = spdlog::level::warn;
  std::map<std::string, spdlog::level::level_enum, std::less<>> by_target;
};

// Parses "level" and "target=level" items separated by commas.
Filter read_filter() {
  Filter f;
  const char* env = std::getenv("SPDLOG_LEVEL");
  if (env == nullptr) return f;
  std::string_view rest(env);
  while (!rest.empty()) {
    auto comma = rest.find(',');
    std::string_view item = rest.substr(0, comma);
    rest = comma == std::string_view::npos ? std::string_view{} : rest.substr(comma + 1);
    auto eq = item.find('=');
    if (eq == std::string_view::npos) {
      auto lvl = spdlog::level::from_str(std::string(item));
      if (lvl != spdlog::level::off || item == "off") f.fallback = lvl;
    } else {
      auto lvl = spdlog::level::from_str(std::string(item.substr(eq + 1)));
      f.by_target.emplace(std::string(item.substr(0, eq)), lvl);
    }
  }
  return f;
}

struct Registry {
  std::mutex mutex;
  Filter filter = read_filter();
  std::shared_ptr<spdlog::sinks::sink> sink = std::make_shared<spdlog::sinks::stderr_color_sink_mt>();
  std::map<std::string, std::shared_ptr<spdlog::logger>, std::less<>> loggers;
};

Registry& registry() {
  static Registry* r = new Registry();  // lives until exit; loggers may be used from static teardown
  return *r;
}

}  // namespace

spdlog::logger& target(std::string_view name) {
  Registry& r = registry();
  std::lock_guard lock(r.mutex);
  if (auto it = r.loggers.find(name); it != r.loggers.end()) return *it->second;
  auto logger = std::make_shared<spdlog::logger>(std::string(name), r.sink);
  auto lvl = r.filter.fallback;
  if (auto it = r.filter.by_target.find(name); it != r.filter.by_target.end()) lvl = it->second;
  logger->set_level(lvl);
  auto& ref = *logger;
  r.loggers.emplace(std::string(name), std::move(logger));
  return ref;
}

}  // namespace korvexa::log
