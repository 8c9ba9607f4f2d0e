#pragma once
// A fresh directory under $TMPDIR (or /tmp) for one test, removed with
// everything in it when the fixture ends.

#include <filesystem>
#include <string_view>

namespace korvexa::test {

class TempDir {
 public:
  TempDir();
  ~TempDir();
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;

  [[nodiscard]] const std::filesystem::path& path() const { return path_; }
  [[nodiscard]] std::filesystem::path operator/(std::string_view name) const {
    return path_ / name;
  }

 private:
  std::filesystem::path path_;
};

}  // namespace korvexa::test
