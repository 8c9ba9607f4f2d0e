/*
 * Creates a uniquely named temporary directory and deletes it recursively on destruction.
 */
#include "support/scratch_dir.hpp"

#include <stdlib.h>

#include <stdexcept>
#include <string>
#include <system_error>

namespace korvexa::test {

ScratchDir::ScratchDir(std::string_view prefix) {
  // mkdtemp overwrites the six X characters in place, so path_ is taken only afterwards.
  std::string pattern = (std::filesystem::temp_directory_path() / prefix).string() + "-XXXXXX";
  if (mkdtemp(pattern.data()) == nullptr) throw std::runtime_error("mkdtemp failed");
  path_ = pattern;
}

ScratchDir::~ScratchDir() {
  std::error_code ignored;
  std::filesystem::remove_all(path_, ignored);
}

}  // namespace korvexa::test
