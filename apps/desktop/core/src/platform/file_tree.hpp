#pragma once
// File metadata and the directory-tree walk of the scans.
//
// The walk visits the starting path first, then, depth first, each
// directory's entries right after the directory, siblings in ascending byte
// order of their names ("B" < "C" < "a"; a prefix first). Symbolic links are
// followed only for the starting path; below it a link is reported as a link
// and never entered, so a tree cannot make the walk loop. There is no depth
// limit; no directory stays open while its subtree is walked.

#include <cstdint>
#include <filesystem>
#include <functional>
#include <span>
#include <string>

#include "base/result.hpp"

struct stat;

namespace korvexa::platform {

enum class FileKind : std::uint8_t { regular, directory, symlink, other };

struct FileMeta {
  FileKind kind = FileKind::other;
  std::uint64_t size = 0;
  std::int64_t mtime_sec = 0;   // modification time, seconds since the epoch
  std::int64_t mtime_nsec = 0;  // and nanoseconds within that second

  bool operator==(const FileMeta&) const = default;
};

[[nodiscard]] FileMeta file_meta(const struct ::stat& st) noexcept;

// The metadata of `path`, of the link's target when `follow_links`. Error:
// "not-found" when nothing is there, else "metadata: " and the system's text.
[[nodiscard]] Result<FileMeta> read_meta(const std::filesystem::path& path, bool follow_links);

// Whether the directory holds no entry besides "." and "..". Error: "open: "
// and the system's text when it cannot be opened; a failure while reading
// its first entry counts as "not empty" (the walk reports the directory).
[[nodiscard]] Result<bool> directory_is_empty(const std::filesystem::path& path);

struct TreeEntry {
  const std::filesystem::path& path;   // the starting path joined with `names`
  std::span<const std::string> names;  // raw name bytes below the starting path
  const FileMeta& meta;                // the entry's own (links not followed below the start)

  [[nodiscard]] std::size_t depth() const noexcept { return names.size(); }
};

// Called once per entry; an error stops the walk and is returned as it is.
using TreeVisitor = std::function<Result<>(const TreeEntry&)>;

// Walks the tree at `root`. Its own errors: those of read_meta for the
// starting path or an entry, "list: " and the system's text for a directory
// that cannot be listed.
[[nodiscard]] Result<> walk_tree(const std::filesystem::path& root, const TreeVisitor& visit);

}  // namespace korvexa::platform
