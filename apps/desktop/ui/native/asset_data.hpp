#pragma once
// The generated part of the asset table (written at build time).
#include "assets.hpp"

namespace korvexa::assets::data {
extern const Asset entries[];
extern const std::size_t entry_count;
extern const std::string_view policy;
}  // namespace korvexa::assets::data
