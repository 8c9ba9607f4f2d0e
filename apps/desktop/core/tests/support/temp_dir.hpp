#pragma once
// A fresh directory under $TMPDIR (or /tmp) for one test, removed with
// everything in it when the fixture ends.

#include <cstddef>
#include <filesystem>
#include <string>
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

// Writes `size` bytes drawn from a generator seeded with `seed` (the same
// bytes for the same seed), making its folders first.
void write_random_file(const std::filesystem::path& path, std::size_t size, unsigned seed);

// The whole content of the file; empty when it cannot be read.
[[nodiscard]] std::string read_file(const std::filesystem::path& path);

}  // namespace korvexa::test
