// The accept limiter of the LAN listener and the set of announced devices.

#include <chrono>

#include "engine/seams.hpp"

namespace korvexa::lan {

namespace {
constexpr std::uint32_t kPerWindow = 60;
constexpr auto kWindow = std::chrono::seconds(60);
constexpr std::size_t kPruneAbove = 1000;
}  // namespace

bool Rate::take(const std::string& address) {
  const MonoClock::time_point now = MonoClock::now();
  if (by_source_.size() > kPruneAbove) {
    // A window whose start lies in the future (the clock went back) is kept.
    std::erase_if(by_source_, [&](const auto& e) {
      return now >= e.second.window_start && now - e.second.window_start >= kWindow;
    });
  }
  auto [it, fresh] = by_source_.try_emplace(address, Entry{0, now});
  Entry& e = it->second;
  if (!fresh && now >= e.window_start && now - e.window_start > kWindow) e = Entry{0, now};
  if (e.count < UINT32_MAX) ++e.count;
  return e.count <= kPerWindow;
}

bool Announced::insert(const std::string& id) {
  if (!ids_.insert(id).second) return false;
  order_.push_back(id);
  if (order_.size() > kKeep) {
    ids_.erase(order_.front());
    order_.pop_front();
  }
  return true;
}

}  // namespace korvexa::lan
