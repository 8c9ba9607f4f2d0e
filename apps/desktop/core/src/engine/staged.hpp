#pragma once
// One staged source: a file or folder the user picked, waiting to be sent.

#include <cstdint>
#include <filesystem>
#include <string>

namespace korvexa {

struct StagedItem {
  std::string id;              // 32 lowercase hex characters
  std::string name;            // the final component, as text
  std::filesystem::path path;  // exactly as given; kept in memory only
  std::uint64_t size = 0;      // bytes of its regular files
  std::uint32_t files = 0;     // number of its regular files
  bool folder = false;
};

}  // namespace korvexa
