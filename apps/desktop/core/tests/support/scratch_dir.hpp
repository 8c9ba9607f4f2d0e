#pragma once
// A fresh directory under the system's temporary folder, removed with its
// contents when the object goes away.

#include <filesystem>
#include <string_view>

namespace korvexa::test {

class ScratchDir {
 public:
  explicit ScratchDir(std::string_view prefix = "korvexa-test");
  ~ScratchDir();
  ScratchDir(const ScratchDir&) = delete;
  ScratchDir& operator=(const ScratchDir&) = delete;

  [[nodiscard]] const std::filesystem::path& path() const { return path_; }
  [[nodiscard]] std::filesystem::path operator/(std::string_view name) const {
    return path_ / name;
  }

 private:
  std::filesystem::path path_;
};

}  // namespace korvexa::test
