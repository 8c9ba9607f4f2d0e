#include "engine/files.hpp"

#include <fcntl.h>
#include <ftw.h>
#include <stdio.h>
#include <sys/stat.h>
#include <sys/statvfs.h>

#include <cerrno>
#include <string_view>
#include <system_error>
#include <vector>

#include "base/unicode.hpp"

namespace korvexa::engine {
namespace {

// The components of a path: "/" for the root, "." only at the start of a
// relative path, then every other non-empty name between separators.
std::vector<std::string_view> components(std::string_view p) {
  std::vector<std::string_view> out;
  std::size_t i = 0;
  if (!p.empty() && p.front() == '/') {
    out.emplace_back("/");
  } else if (p == "." || p.starts_with("./")) {
    out.emplace_back(".");
    i = 1;
  }
  while (i < p.size()) {
    std::size_t end = p.find('/', i);
    if (end == std::string_view::npos) end = p.size();
    std::string_view part = p.substr(i, end - i);
    if (!part.empty() && part != ".") out.push_back(part);
    i = end + 1;
  }
  return out;
}

bool has_nul(const std::filesystem::path& p) {
  return p.native().find('\0') != std::string::npos;
}

bool exists_followed(const std::filesystem::path& p) {
  struct ::stat st {};
  return !has_nul(p) && ::stat(p.c_str(), &st) == 0;
}

// nftw has no user argument; the walk runs on one thread at a time per call,
// so the sum is a thread-local.
thread_local std::uint64_t walk_sum = 0;

int add_regular(const char* /*path*/, const struct ::stat* st, int type, struct FTW* /*ftw*/) {
  if (type == FTW_F && S_ISREG(st->st_mode)) walk_sum += static_cast<std::uint64_t>(st->st_size);
  return 0;  // go on whatever happened
}

}  // namespace

bool same_path(const std::filesystem::path& a, const std::filesystem::path& b) {
  return a.native() == b.native() || components(a.native()) == components(b.native());
}

std::optional<std::string> final_name(const std::filesystem::path& path) {
  std::vector<std::string_view> parts = components(path.native());
  if (parts.empty()) return std::nullopt;
  std::string_view last = parts.back();
  if (last == "/" || last == "." || last == "..") return std::nullopt;
  return unicode::from_bytes_lossy(last);
}

std::optional<std::filesystem::path> parent_of(const std::filesystem::path& path) {
  std::vector<std::string_view> parts = components(path.native());
  if (parts.empty() || (parts.size() == 1 && parts[0] == "/")) return std::nullopt;
  parts.pop_back();
  std::string out;
  for (std::string_view part : parts) {
    if (!out.empty() && out != "/") out += '/';
    out += part;
  }
  return std::filesystem::path(out);
}

std::optional<std::uint64_t> free_space(const std::filesystem::path& path) {
  std::optional<std::filesystem::path> at = path;
  while (at && !exists_followed(*at))
    at = parent_of(*at);
  if (!at) return std::nullopt;
  struct ::statvfs vfs {};
  if (has_nul(*at) || ::statvfs(at->c_str(), &vfs) != 0) return std::nullopt;
  return static_cast<std::uint64_t>(vfs.f_bavail) * static_cast<std::uint64_t>(vfs.f_frsize);
}

std::uint64_t dir_size(const std::filesystem::path& path) {
  if (has_nul(path)) return 0;
  // The root itself is followed; FTW_PHYS keeps every link below it unentered.
  std::error_code ec;
  std::filesystem::path root = std::filesystem::canonical(path, ec);
  if (ec) return 0;
  walk_sum = 0;
  (void)::nftw(root.c_str(), add_regular, 10, FTW_PHYS);
  std::uint64_t sum = walk_sum;
  walk_sum = 0;
  return sum;
}

int rename_no_replace(const std::filesystem::path& from, const std::filesystem::path& to) {
  if (::renameat2(AT_FDCWD, from.c_str(), AT_FDCWD, to.c_str(), RENAME_NOREPLACE) == 0) return 0;
  if (errno != EINVAL && errno != ENOSYS) return errno;
  return ::rename(from.c_str(), to.c_str()) == 0 ? 0 : errno;
}

}  // namespace korvexa::engine
