/*
 * Reads file metadata and walks directory trees without recursion. walk_tree keeps a stack of
 * levels, each holding a directory's complete, sorted listing and the index of the next child. It
 * visits a child first and, if that is a directory, lists it and pushes a new level; an exhausted
 * level is popped. An error from the visitor, from reading metadata or from listing ends the whole
 * walk.
 */
#include "platform/file_tree.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <memory>
#include <string_view>
#include <vector>

namespace korvexa::platform {
namespace {

std::string system_text(int error) {
  return std::strerror(error);
}

FileKind kind_of(mode_t mode) noexcept {
  if (S_ISREG(mode)) return FileKind::regular;
  if (S_ISDIR(mode)) return FileKind::directory;
  if (S_ISLNK(mode)) return FileKind::symlink;
  return FileKind::other;
}

// ENOTDIR counts as absent too: for "a/b" where "a" is a regular file, nothing can exist at that
// path.
Error meta_error(int error) {
  if (error == ENOENT || error == ENOTDIR) return Error{"not-found"};
  return Error{"metadata: " + system_text(error)};
}

struct DirCloser {
  void operator()(DIR* dir) const noexcept { ::closedir(dir); }
};
using DirHandle = std::unique_ptr<DIR, DirCloser>;

// Names such as ".git" or "..." do not match. The checks run left to right, so nothing is read
// past the terminator.
bool is_dot_or_dot_dot(const char* name) noexcept {
  return name[0] == '.' && (name[1] == '\0' || (name[1] == '.' && name[2] == '\0'));
}

struct Child {
  std::string name;
  FileMeta meta;
};

// Every entry of the directory with its own metadata, in byte order of the
// names. The directory is closed again before the caller descends.
Result<std::vector<Child>> list(const std::filesystem::path& dir) {
  DirHandle handle(::opendir(dir.c_str()));
  if (!handle) return fail("list: " + system_text(errno));
  // The descriptor belongs to the handle and is closed with it; it must not be closed separately.
  const int fd = ::dirfd(handle.get());
  std::vector<Child> children;
  for (;;) {
    // readdir returns null both at the end and on failure; only errno tells them apart, so it is
    // cleared before each call.
    errno = 0;
    const dirent* entry = ::readdir(handle.get());
    if (entry == nullptr) {
      if (errno != 0) return fail("list: " + system_text(errno));
      break;
    }
    if (is_dot_or_dot_dot(entry->d_name)) continue;
    struct stat st {};
    // One entry that fails here fails the whole listing, even one deleted since readdir returned
    // it.
    if (::fstatat(fd, entry->d_name, &st, AT_SYMLINK_NOFOLLOW) != 0)
      return std::unexpected(meta_error(errno));
    children.push_back({entry->d_name, file_meta(st)});
  }
  // std::string compares as unsigned bytes, a prefix first.
  std::sort(children.begin(), children.end(),
            [](const Child& a, const Child& b) { return a.name < b.name; });
  return children;
}

struct Level {
  std::filesystem::path dir;
  std::vector<Child> children;
  std::size_t next = 0;
};

}  // namespace

FileMeta file_meta(const struct ::stat& st) noexcept {
  return {kind_of(st.st_mode), static_cast<std::uint64_t>(st.st_size),
          static_cast<std::int64_t>(st.st_mtim.tv_sec),
          static_cast<std::int64_t>(st.st_mtim.tv_nsec)};
}

Result<FileMeta> read_meta(const std::filesystem::path& path, bool follow_links) {
  struct stat st {};
  const int rc = follow_links ? ::stat(path.c_str(), &st) : ::lstat(path.c_str(), &st);
  if (rc != 0) return std::unexpected(meta_error(errno));
  return file_meta(st);
}

Result<bool> directory_is_empty(const std::filesystem::path& path) {
  DirHandle handle(::opendir(path.c_str()));
  if (!handle) return fail("open: " + system_text(errno));
  for (;;) {
    errno = 0;
    const dirent* entry = ::readdir(handle.get());
    if (entry == nullptr) return errno == 0;
    if (!is_dot_or_dot_dot(entry->d_name)) return false;
  }
}

Result<> walk_tree(const std::filesystem::path& root, const TreeVisitor& visit) {
  const FileMeta root_meta = KX_TRY(read_meta(root, true));
  std::vector<std::string> names;
  KX_TRY(visit(TreeEntry{root, names, root_meta}));
  if (root_meta.kind != FileKind::directory) return {};

  // One level per open directory on the current branch; names[i] is the
  // entry being walked at level i.
  std::vector<Level> levels;
  levels.push_back({root, KX_TRY(list(root))});
  while (!levels.empty()) {
    Level& level = levels.back();
    if (level.next == level.children.size()) {
      levels.pop_back();
      continue;
    }
    // The index moves on before the visit, so the walk resumes at the next sibling after the
    // child's subtree.
    Child& child = level.children[level.next++];
    // Drops the names left over from the previous entry. With two levels on the stack one name
    // stays, the parent directory's, and the child's becomes the second.
    names.resize(levels.size() - 1);
    names.push_back(std::move(child.name));
    std::filesystem::path path = level.dir / names.back();
    KX_TRY(visit(TreeEntry{path, names, child.meta}));
    if (child.meta.kind == FileKind::directory) {
      // Listed only after the visit, so the visitor has already seen a directory whose listing
      // fails. An empty one gets a level that is popped on the next turn.
      std::vector<Child> grandchildren = KX_TRY(list(path));
      levels.push_back({std::move(path), std::move(grandchildren)});  // `level` is stale now
    }
  }
  return {};
}

}  // namespace korvexa::platform
