#include "validation/validation.hpp"

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <system_error>

#include "base/unicode.hpp"

namespace korvexa::validation {
namespace fs = std::filesystem;

namespace {

constexpr std::size_t kMaxPathUtf16 = 4096;
constexpr std::size_t kMaxSegments = 64;
constexpr std::size_t kMaxSegmentBytes = 255;
constexpr std::size_t kMaxDisplayChars = 64;
constexpr std::size_t kMaxExtensionChars = 12;
constexpr const char* kLeavesRoot = "path leaves the receive folder";

bool is_ascii_letter(char c) {
  return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z');
}

// Characters some file system refuses in a name. All ASCII, so the bytes
// can be replaced one by one without touching multi-byte sequences.
bool is_forbidden(unsigned char c) {
  return c < 0x20 || c == 0x7F || std::strchr("<>:\"|?*\\/", c) != nullptr;
}

// Device names that Windows refuses as a file stem.
bool is_reserved_stem(std::string_view stem) {
  if (stem == "con" || stem == "prn" || stem == "aux" || stem == "nul") return true;
  if (!stem.starts_with("com") && !stem.starts_with("lpt")) return false;
  const std::string_view rest = stem.substr(3);
  if (rest.size() == 1) return rest[0] >= '0' && rest[0] <= '9';
  return rest == "\u00B9" || rest == "\u00B2" || rest == "\u00B3";
}

// Zero-width and bidirectional formatting marks, besides the controls.
bool is_removed_from_display(char32_t c) {
  return c < 0x20 || c == 0x7F || (c >= 0x200B && c <= 0x200F) || (c >= 0x202A && c <= 0x202E) ||
         (c >= 0x2066 && c <= 0x2069);
}

Error os_error(const std::error_code& ec) {
  const bool posix =
      ec.category() == std::generic_category() || ec.category() == std::system_category();
  return Error{ec.message(), posix ? ec.value() : 0};
}
Error os_error(int err) {
  return os_error(std::error_code(err, std::generic_category()));
}

// Both canonical: whole components compared.
bool is_within(const fs::path& path, const fs::path& root) {
  auto p = path.begin();
  for (const fs::path& r : root) {
    if (p == path.end() || *p != r) return false;
    ++p;
  }
  return true;
}

// Makes one folder (mode 0777, the umask applies). Refuses when what stands
// at the path afterwards is not a real folder, say a symbolic link that
// slipped in.
Result<> make_folder(const fs::path& path) {
  if (::mkdir(path.c_str(), 0777) != 0 && errno != EEXIST) return fail(os_error(errno));
  struct stat st {};
  if (::lstat(path.c_str(), &st) != 0) return fail(os_error(errno));
  if (S_ISLNK(st.st_mode)) return fail(kLeavesRoot);
  if (!S_ISDIR(st.st_mode)) return fail(os_error(ENOTDIR));
  return {};
}

}  // namespace

Result<std::vector<std::string_view>> parse_relative_path(std::string_view path) {
  if (path.empty()) return fail("empty-path");
  if (unicode::utf16_length(path) > kMaxPathUtf16) return fail("path-too-long");
  if (path.find('\0') != std::string_view::npos) return fail("bad-char");
  if (path.find('\\') != std::string_view::npos) return fail("bad-separator");
  if (path.front() == '/' || (path.size() >= 2 && is_ascii_letter(path[0]) && path[1] == ':'))
    return fail("absolute-path");
  if (static_cast<std::size_t>(std::count(path.begin(), path.end(), '/')) + 1 > kMaxSegments)
    return fail("too-deep");

  std::vector<std::string_view> segments;
  std::size_t start = 0;
  while (true) {
    const std::size_t end = std::min(path.find('/', start), path.size());
    const std::string_view seg = path.substr(start, end - start);
    if (seg.empty() || seg == "." || seg == "..") return fail("traversal");
    if (seg.size() > kMaxSegmentBytes) return fail("segment-too-long");
    segments.push_back(seg);
    if (end == path.size()) break;
    start = end + 1;
  }
  return segments;
}

Result<std::string> safe_relative_path(std::string_view path, bool strict) {
  const auto segments = KX_TRY(parse_relative_path(path));
  std::string out;
  out.reserve(path.size());
  for (std::size_t i = 0; i < segments.size(); ++i) {
    if (i) out += '/';
    out += sanitize_segment(segments[i], strict);
  }
  return out;
}

std::string sanitize_segment(std::string_view name, bool strict) {
  if (!strict) return std::string(name);
  std::string out(name);
  for (char& c : out)
    if (is_forbidden(static_cast<unsigned char>(c))) c = '_';
  for (auto it = out.rbegin(); it != out.rend() && (*it == '.' || *it == ' '); ++it)
    *it = '_';
  const std::string_view stem = std::string_view(out).substr(0, out.find('.'));
  if (is_reserved_stem(unicode::to_lower(stem))) out.insert(out.begin(), '_');
  if (out.empty()) out = "_";
  return out;
}

std::string clean_display_name(std::string_view name, std::string_view fallback) {
  std::string kept;
  kept.reserve(name.size());
  for (const char32_t c : unicode::scalars(name))
    if (!is_removed_from_display(c)) unicode::append_utf8(kept, c);
  const std::string_view cut = unicode::first_scalars(unicode::trim(kept), kMaxDisplayChars);
  if (cut.empty()) return std::string(fallback);
  return std::string(cut);
}

std::string numbered_name(std::string_view name, std::uint32_t n) {
  const std::string number = " (" + std::to_string(n) + ")";
  const std::size_t dot = name.rfind('.');
  if (dot == std::string_view::npos || dot == 0) return std::string(name) + number;
  const std::size_t ext_chars = unicode::count_scalars(name.substr(dot + 1));
  if (ext_chars < 1 || ext_chars > kMaxExtensionChars) return std::string(name) + number;
  std::size_t split = dot;
  // "archive.tar.gz" numbers as "archive (1).tar.gz", but ".tar.gz" itself
  // has nothing before ".tar" to number.
  if (dot >= 5 && name.substr(dot - 4, 4) == ".tar") split = dot - 4;
  std::string out(name.substr(0, split));
  out += number;
  out += name.substr(split);
  return out;
}

fs::path free_name(const fs::path& dir, std::string_view name) {
  auto taken = [](const fs::path& p) {
    std::error_code ec;
    const auto st = fs::symlink_status(p, ec);
    return !ec && fs::exists(st);  // a failed test counts as free
  };
  fs::path candidate = dir / name;
  for (std::uint32_t n = 1; taken(candidate); ++n)
    candidate = dir / numbered_name(name, n);
  return candidate;
}

Result<fs::path> ensure_inside(const fs::path& root, const fs::path& dir) {
  std::error_code ec;
  const fs::path canonical_root = fs::canonical(root, ec);
  if (ec) return fail(os_error(ec));
  if (dir.empty()) return fail("outside");

  // Walk dir one component at a time the way the kernel resolves it: `here`
  // is always canonical (symbolic links resolved as they are met, ".." taken
  // physically). A missing folder is created only where `here` lies inside
  // the root, so no link or ".." can make anything appear outside it.
  fs::path here;
  bool found = dir.is_absolute();  // "/" always exists
  if (dir.is_absolute()) {
    here = dir.root_path();
  } else {
    here = fs::canonical(fs::current_path(ec), ec);
    if (ec) return fail(os_error(ec));
  }
  for (const fs::path& part : dir.relative_path()) {
    const std::string& name = part.native();
    if (name.empty() || name == ".") {
      found = true;
      continue;
    }
    if (name == "..") {
      here = here.parent_path();
      found = true;
      continue;
    }
    fs::path next = here / name;
    const auto st = fs::symlink_status(next, ec);
    if (!ec && fs::exists(st)) {
      found = true;
      if (fs::is_symlink(st)) {
        next = fs::canonical(next, ec);
        if (ec) return fail(os_error(ec));
      }
    } else {
      if (!found) return fail("outside");
      if (!is_within(here, canonical_root)) return fail(kLeavesRoot);
      KX_TRY(make_folder(next));
    }
    here = std::move(next);
  }

  fs::path result = fs::canonical(dir, ec);
  if (ec) return fail(os_error(ec));
  if (!is_within(result, canonical_root)) return fail(kLeavesRoot);
  return result;
}

}  // namespace korvexa::validation
