/*
 * Serves lookups over the generated asset table, scanning it linearly and copying nothing.
 */
#include "assets.hpp"

#include <algorithm>

#include "asset_data.hpp"

namespace korvexa::assets {

std::span<const Asset> table() {
  return {data::entries, data::entry_count};
}

const Asset* find(std::string_view path) {
  const auto all = table();
  const auto it =
      std::find_if(all.begin(), all.end(), [&](const Asset& a) { return a.path == path; });
  // Points into the static table, so callers must not free it.
  return it == all.end() ? nullptr : &*it;
}

std::string_view policy() {
  return data::policy;
}

}  // namespace korvexa::assets
