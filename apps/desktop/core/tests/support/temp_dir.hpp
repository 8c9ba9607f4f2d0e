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

// Writes the file with this content, making its folders first.
void write_file(const std::filesystem::path& path, std::string_view content);

}  // namespace korvexa::test
