#include "transfer/receive_plan.hpp"

#include <fcntl.h>
#include <stdio.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <limits>
#include <system_error>
#include <unordered_set>

#include "validation/validation.hpp"

namespace korvexa::receiver {
namespace fs = std::filesystem;

namespace {

constexpr std::int64_t kDuplicateSlackMs = 2000;

Error os_error(int err) {
  return Error{std::error_code(err, std::generic_category()).message(), err};
}

// lstat; a failed test counts as no entry.
std::optional<struct stat> entry_at(const fs::path& path) {
  struct stat st {};
  if (::lstat(path.c_str(), &st) != 0) return std::nullopt;
  return st;
}

std::int64_t mtime_ms(const struct stat& st) {
  return static_cast<std::int64_t>(st.st_mtim.tv_sec) * 1000 + st.st_mtim.tv_nsec / 1'000'000;
}

bool within_ms(std::int64_t a, std::int64_t b, std::int64_t slack) {
  const auto diff = static_cast<__int128>(a) - static_cast<__int128>(b);
  return diff <= slack && diff >= -slack;
}

std::string_view last_segment(std::string_view rel) {
  const auto slash = rel.rfind('/');
  return slash == std::string_view::npos ? rel : rel.substr(slash + 1);
}

// A segment that a peer chose to call like the partial folder gets a
// leading "_", so no path of a manifest can lead into partial files.
std::string without_partial_segments(std::string_view rel) {
  std::string out;
  std::size_t start = 0;
  while (true) {
    const std::size_t end = rel.find('/', start);
    const std::string_view seg = rel.substr(start, end - start);
    if (!out.empty() || start > 0) out += '/';
    if (is_partial_folder_name(seg)) out += '_';
    out += seg;
    if (end == std::string_view::npos) break;
    start = end + 1;
  }
  return out;
}

// The first "name (n)" next to `rel` that no earlier entry took and that
// names nothing at the destination. The search for a name goes on from where
// the last one for it stopped: with keepStructure off, 200000 files of one
// name would otherwise cost n²/2 probes.
std::string free_relative(const fs::path& dest, const std::string& rel, TakenNames& taken) {
  const std::string_view name = last_segment(rel);
  const std::string_view parent = std::string_view(rel).substr(0, rel.size() - name.size());
  std::uint32_t& next = taken.next_number[rel];
  for (std::uint32_t n = std::max<std::uint32_t>(next, 1);; ++n) {
    std::string candidate(parent);
    candidate += validation::numbered_name(name, n);
    const bool last = n == std::numeric_limits<std::uint32_t>::max();
    if (last || (!taken.names.contains(candidate) && !entry_at(dest / candidate))) {
      next = last ? n : n + 1;
      return candidate;
    }
  }
}

// The last non-empty component of a path as written.
std::string last_name(const fs::path& path) {
  fs::path p = path.lexically_normal();
  if (p.filename().empty()) p = p.parent_path();
  return p.filename().string();
}

// Renames `from` in the folder `dir` without ever replacing what exists at
// `to`; 0 or the errno.
int move_noreplace(int dir, const char* from, const fs::path& to) {
  if (::renameat2(dir, from, AT_FDCWD, to.c_str(), RENAME_NOREPLACE) == 0) return 0;
  int err = errno;
  if (err != EINVAL && err != ENOSYS) return err;
  // The volume cannot rename exclusively; a hard link is just as exclusive.
  if (::linkat(dir, from, AT_FDCWD, to.c_str(), 0) == 0) {
    ::unlinkat(dir, from, 0);
    return 0;
  }
  err = errno;
  if (err != EPERM && err != EOPNOTSUPP && err != ENOSYS) return err;
  // Neither: test, then rename (a file can slip in between on such a volume).
  if (entry_at(to)) return EEXIST;
  return ::renameat(dir, from, AT_FDCWD, to.c_str()) == 0 ? 0 : errno;
}

void set_mtime(const fs::path& path, std::int64_t ms) {
  std::int64_t sec = ms / 1000;
  std::int64_t rem = ms % 1000;
  if (rem < 0) {  // floor, also before the epoch
    sec -= 1;
    rem += 1000;
  }
  const struct timespec times[2] = {{0, UTIME_OMIT},
                                    {static_cast<time_t>(sec), static_cast<long>(rem * 1'000'000)}};
  (void)::utimensat(AT_FDCWD, path.c_str(), times, AT_SYMLINK_NOFOLLOW);
}

}  // namespace

bool is_partial_folder_name(std::string_view name) noexcept {
  if (name.size() != kPartialFolder.size()) return false;
  for (std::size_t i = 0; i < name.size(); ++i) {
    char c = name[i];
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    if (c != kPartialFolder[i]) return false;
  }
  return true;
}

fs::path partial_folder(const fs::path& dest, std::string_view transfer_id) {
  return dest / kPartialFolder / transfer_id;
}

fs::path partial_file(const fs::path& partial_folder, std::uint32_t index) {
  return partial_folder / part_name(index);
}

std::string part_name(std::uint32_t index) {
  return std::to_string(index) + ".part";
}

UniqueFd& UniqueFd::operator=(UniqueFd&& o) noexcept {
  if (this != &o) {
    reset();
    fd_ = std::exchange(o.fd_, -1);
  }
  return *this;
}

UniqueFd::~UniqueFd() {
  reset();
}

void UniqueFd::reset() noexcept {
  if (fd_ >= 0) ::close(fd_);
  fd_ = -1;
}

namespace {

// The folder `name` inside `parent`, never through a link.
Result<UniqueFd> open_step(int parent, const char* name, bool create) {
  constexpr int kFlags = O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC;
  UniqueFd fd(::openat(parent, name, kFlags));
  if (!fd && errno == ENOENT && create) {
    if (::mkdirat(parent, name, 0777) != 0 && errno != EEXIST) return fail(os_error(errno));
    fd = UniqueFd(::openat(parent, name, kFlags));
  }
  if (fd) return fd;
  // O_NOFOLLOW on a link gives ELOOP; O_DIRECTORY on anything else ENOTDIR.
  if (errno == ELOOP || errno == ENOTDIR) return fail("not a folder");
  return fail(os_error(errno));
}

}  // namespace

Result<UniqueFd> open_partial_folder(const fs::path& dest, std::string_view transfer_id,
                                     bool create) {
  // The receive folder itself is the user's choice and may be a link.
  UniqueFd root(::open(dest.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (!root) return fail(os_error(errno));
  // Another transfer that ends removes the shared folder once it is empty,
  // which may fall between its creation here and the transfer's own folder
  // in it: then it is made again.
  for (int attempt = 0;; ++attempt) {
    UniqueFd partial = KX_TRY(open_step(root.get(), std::string(kPartialFolder).c_str(), create));
    Result<UniqueFd> folder = open_step(partial.get(), std::string(transfer_id).c_str(), create);
    if (folder || !create || folder.error().code != os_error(ENOENT).code || attempt == 4)
      return folder;
  }
}

Result<UniqueFd> open_part(int folder, std::uint32_t index, int flags) {
  UniqueFd fd(::openat(folder, part_name(index).c_str(), flags | O_NOFOLLOW | O_CLOEXEC, 0666));
  if (!fd) return fail(errno == ELOOP ? Error{"not a regular file"} : os_error(errno));
  struct stat st {};
  if (::fstat(fd.get(), &st) != 0) return fail(os_error(errno));
  if (!S_ISREG(st.st_mode)) return fail("not a regular file");
  return fd;
}

std::optional<Conflict> parse_conflict(std::string_view word) noexcept {
  if (word == "rename") return Conflict::rename;
  if (word == "skip") return Conflict::skip;
  if (word == "overwrite") return Conflict::overwrite;
  return std::nullopt;
}

std::string_view conflict_word(Conflict c) noexcept {
  switch (c) {
    case Conflict::rename:
      return "rename";
    case Conflict::skip:
      return "skip";
    case Conflict::overwrite:
      return "overwrite";
  }
  return "rename";
}

std::optional<FileState> parse_file_state(std::string_view word) noexcept {
  if (word == "pending") return FileState::pending;
  if (word == "skipped") return FileState::skipped;
  if (word == "done") return FileState::done;
  return std::nullopt;
}

std::string_view file_state_word(FileState s) noexcept {
  switch (s) {
    case FileState::pending:
      return "pending";
    case FileState::skipped:
      return "skipped";
    case FileState::done:
      return "done";
  }
  return "pending";
}

Result<std::vector<std::string>> existing_names(const fs::path& dest,
                                                std::span<const protocol::ManifestItem> items) {
  std::vector<std::string> names;
  std::unordered_set<std::string> seen;
  for (const protocol::ManifestItem& item : items) {
    const std::string_view p = item.p;
    std::string name = validation::sanitize_segment(p.substr(0, p.find('/')), false);
    if (is_partial_folder_name(name)) name = "_" + name;  // where plan_file puts it
    if (name.empty() || !seen.insert(name).second) continue;
    struct stat st {};
    if (::lstat((dest / name).c_str(), &st) == 0) {
      names.push_back(std::move(name));
    } else if (errno != ENOENT && errno != ENOTDIR) {
      return fail(os_error(errno));
    }
  }
  return names;
}

PlanEntry plan_file(const fs::path& dest, const protocol::ManifestItem& item, std::uint32_t index,
                    const PlanRules& rules, TakenNames& taken) {
  PlanEntry entry;
  entry.item = item;
  entry.index = index;
  std::string rel;
  if (auto safe = validation::safe_relative_path(item.p, false)) {
    rel = std::move(*safe);
  } else {
    rel = "file-" + std::to_string(index);
  }
  if (!rules.keep_structure) rel = std::string(last_segment(rel));
  rel = without_partial_segments(rel);

  const bool folder = item.is_dir();
  if (!folder && taken.names.contains(rel)) rel = free_relative(dest, rel, taken);

  if (const auto st = entry_at(dest / rel)) {
    const bool duplicate = !folder && rules.skip_duplicates && S_ISREG(st->st_mode) &&
                           static_cast<std::uint64_t>(st->st_size) == item.s &&
                           within_ms(mtime_ms(*st), item.m, kDuplicateSlackMs);
    if (duplicate || rules.conflict == Conflict::skip) {
      entry.state = FileState::skipped;
    } else if (rules.conflict == Conflict::rename && !(folder && S_ISDIR(st->st_mode))) {
      // An existing folder is merged into rather than renamed: its files
      // keep their paths, so a numbered copy of it would stay empty.
      rel = free_relative(dest, rel, taken);
    }
  }
  if (!folder) taken.names.insert(rel);
  entry.dest = std::move(rel);
  return entry;
}

std::vector<PlanEntry> plan(const fs::path& dest, std::span<const protocol::ManifestItem> items,
                            const PlanRules& rules) {
  std::vector<PlanEntry> entries;
  entries.reserve(items.size());
  TakenNames taken;
  for (std::size_t i = 0; i < items.size(); ++i)
    entries.push_back(plan_file(dest, items[i], static_cast<std::uint32_t>(i), rules, taken));
  return entries;
}

Result<fs::path> place(const fs::path& dest, const fs::path& partial, std::string_view relative,
                       Conflict conflict, std::int64_t mtime_ms) {
  UniqueFd folder(::open(partial.parent_path().c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (!folder) return fail(os_error(errno));
  return place(dest, folder.get(), partial.filename().string(), relative, conflict, mtime_ms);
}

Result<fs::path> place(const fs::path& dest, int partial_folder, const std::string& part,
                       std::string_view relative, Conflict conflict, std::int64_t mtime_ms) {
  struct stat part_st {};
  if (::fstatat(partial_folder, part.c_str(), &part_st, AT_SYMLINK_NOFOLLOW) != 0)
    return fail(os_error(errno));
  if (!S_ISREG(part_st.st_mode)) return fail("not a regular file");
  const fs::path target = dest / fs::path(relative);
  const fs::path parent = target.parent_path();
  if (parent.empty()) return fail("no parent");
  const fs::path name = target.filename();
  if (name.empty() || name == "." || name == "..") return fail("no name");

  // Nothing is created in a partial folder, neither by name nor through a
  // link: a file there would be deleted with another transfer's partial data.
  constexpr const char* kInPartial = "inside the partial folder";
  if (is_partial_folder_name(last_name(dest))) return fail(kInPartial);
  for (const fs::path& part : fs::path(relative).parent_path())
    if (is_partial_folder_name(part.native())) return fail(kInPartial);
  const fs::path folder = KX_TRY(validation::ensure_inside(dest, parent));
  std::error_code ec;
  const fs::path canonical_dest = fs::canonical(dest, ec);
  if (ec) return fail(Error{ec.message(), ec.value()});
  if (is_partial_folder_name(canonical_dest.filename().native())) return fail(kInPartial);
  for (const fs::path& part : folder.lexically_relative(canonical_dest))
    if (is_partial_folder_name(part.native())) return fail(kInPartial);

  fs::path final = folder / name;
  std::uint32_t n = 0;
  if (conflict == Conflict::overwrite) {
    if (::renameat(partial_folder, part.c_str(), AT_FDCWD, final.c_str()) == 0) {
      set_mtime(final, mtime_ms);
      return final;
    }
    // A folder holds the name: it is never replaced, numbered names follow.
    if (errno != EISDIR && errno != ENOTEMPTY && errno != EEXIST) return fail(os_error(errno));
    n = 1;
  }
  while (true) {
    if (n > 0) final = folder / validation::numbered_name(name.native(), n);
    const int err = move_noreplace(partial_folder, part.c_str(), final);
    if (err == 0) break;
    if (err != EEXIST || n == std::numeric_limits<std::uint32_t>::max()) return fail(os_error(err));
    ++n;
  }
  set_mtime(final, mtime_ms);
  return final;
}

}  // namespace korvexa::receiver
