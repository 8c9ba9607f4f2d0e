/*
 * Makes and removes a test's scratch directory and reads and writes whole files in binary mode.
 * The constructor fixes the resolved path that the destructor later deletes; the free functions
 * work on paths anywhere.
 */
#include "support/temp_dir.hpp"

#include <stdlib.h>

#include <cstdlib>
#include <fstream>
#include <iterator>
#include <random>
#include <stdexcept>
#include <string>
#include <system_error>
#include <vector>

namespace korvexa::test {

TempDir::TempDir() {
  const char* base = std::getenv("TMPDIR");
  // An unset or empty TMPDIR falls back to /tmp. mkdtemp overwrites the six X's in place, hence
  // the writable string.
  std::string tmpl = std::string(base && *base ? base : "/tmp") + "/korvexa-test-XXXXXX";
  if (!mkdtemp(tmpl.data())) throw std::runtime_error("mkdtemp failed for " + tmpl);
  // Canonical, so that tests comparing resolved paths are not fooled by a
  // symbolic link in TMPDIR.
  path_ = std::filesystem::canonical(tmpl);
}

TempDir::~TempDir() {
  // With an error code remove_all reports failure without throwing, which a destructor must not
  // do.
  std::error_code ec;
  std::filesystem::remove_all(path_, ec);
}

void write_file(const std::filesystem::path& path, std::string_view content) {
  std::filesystem::create_directories(path.parent_path());
  std::ofstream(path, std::ios::binary) << content;
}

void write_random_file(const std::filesystem::path& path, std::size_t size, unsigned seed) {
  std::filesystem::create_directories(path.parent_path());
  std::vector<char> bytes(size);
  std::mt19937 gen(seed);
  // Each byte keeps the low eight bits of one draw.
  for (char& c : bytes)
    c = static_cast<char>(gen());
  std::ofstream(path, std::ios::binary).write(bytes.data(), static_cast<std::streamsize>(size));
}

std::string read_file(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), {}};
}

}  // namespace korvexa::test
