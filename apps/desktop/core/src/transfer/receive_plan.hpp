#pragma once
// Where the entries of an accepted incoming transfer land: the names that
// already exist at the destination, the per-entry plan under the conflict
// choice, and the move of a finished partial file into its place. Partial
// files live in ".korvexa-partial"/<transfer id> inside the destination; no
// received file is ever placed inside such a folder. Everything here touches
// the file system and blocks.

#include <cstdint>
#include <filesystem>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <unordered_map>
#include <unordered_set>
#include <utility>
#include <vector>

#include "base/result.hpp"
#include "protocol/control.hpp"

namespace korvexa::receiver {

inline constexpr std::string_view kPartialFolder = ".korvexa-partial";

// The folder name of partial files, compared without regard to ASCII case
// (a case-insensitive volume takes ".KORVEXA-PARTIAL" for the same folder).
[[nodiscard]] bool is_partial_folder_name(std::string_view name) noexcept;

// dest/".korvexa-partial"/transfer_id, and "<index>.part" inside it.
[[nodiscard]] std::filesystem::path partial_folder(const std::filesystem::path& dest,
                                                   std::string_view transfer_id);
[[nodiscard]] std::filesystem::path partial_file(const std::filesystem::path& partial_folder,
                                                 std::uint32_t index);
[[nodiscard]] std::string part_name(std::uint32_t index);

// A file descriptor, closed with its owner.
class UniqueFd {
 public:
  UniqueFd() = default;
  explicit UniqueFd(int fd) noexcept : fd_(fd) {}
  UniqueFd(UniqueFd&& o) noexcept : fd_(std::exchange(o.fd_, -1)) {}
  UniqueFd& operator=(UniqueFd&& o) noexcept;
  UniqueFd(const UniqueFd&) = delete;
  UniqueFd& operator=(const UniqueFd&) = delete;
  ~UniqueFd();

  [[nodiscard]] int get() const noexcept { return fd_; }
  [[nodiscard]] explicit operator bool() const noexcept { return fd_ >= 0; }
  void reset() noexcept;
  [[nodiscard]] int release() noexcept { return std::exchange(fd_, -1); }

 private:
  int fd_ = -1;
};

// dest/".korvexa-partial"/transfer_id opened as a folder. The two steps
// below dest are opened relative to their parent without following a
// symbolic link, so that whoever else may write into the receive folder
// cannot plant a link there that sends a peer's bytes elsewhere; with
// `create` the missing steps are made (0777 before the umask). Errors: "not
// a folder" for a link or anything else in the way, or the system's message.
[[nodiscard]] Result<UniqueFd> open_partial_folder(const std::filesystem::path& dest,
                                                   std::string_view transfer_id, bool create);

// "<index>.part" in an open partial folder, opened with `flags` (O_NOFOLLOW
// is added) and refused with "not a regular file" unless it is one.
[[nodiscard]] Result<UniqueFd> open_part(int folder, std::uint32_t index, int flags);

// What to do when an entry's name is taken at the destination.
enum class Conflict : std::uint8_t { rename, skip, overwrite };

// "rename", "skip", "overwrite"; any other word gives none.
[[nodiscard]] std::optional<Conflict> parse_conflict(std::string_view word) noexcept;
[[nodiscard]] std::string_view conflict_word(Conflict c) noexcept;

// Pending: to be received; skipped: never received; done: placed (or, for a
// folder, created).
enum class FileState : std::uint8_t { pending, skipped, done };

[[nodiscard]] std::optional<FileState> parse_file_state(std::string_view word) noexcept;
[[nodiscard]] std::string_view file_state_word(FileState s) noexcept;

struct PlanEntry {
  protocol::ManifestItem item;
  std::string dest;  // relative to the destination, "/"-separated
  FileState state = FileState::pending;
  std::optional<std::string> final_path;
  std::uint32_t index = 0;

  bool operator==(const PlanEntry&) const = default;
};

struct PlanRules {
  Conflict conflict = Conflict::rename;
  bool keep_structure = true;
  bool skip_duplicates = false;
};

// The first segment of every entry's path that already names an entry at
// the destination (symbolic links not followed), each once, in manifest
// order. Error: the operating system's message when the destination cannot
// be examined.
[[nodiscard]] Result<std::vector<std::string>> existing_names(
    const std::filesystem::path& dest, std::span<const protocol::ManifestItem> items);

// Relative paths that earlier entries of the same transfer already took,
// and per path the number its next numbered name starts looking from.
struct TakenNames {
  std::unordered_set<std::string> names;
  std::unordered_map<std::string, std::uint32_t> next_number;
};

// One entry's plan. `taken` holds the names of the transfer's earlier file
// entries; an entry whose name one of them took gets the first numbered name
// that is neither taken nor present on disk, so two files of one transfer
// never end up under one name (keepStructure off, or a fallback name), under
// any conflict choice. The entry's own name is added to `taken`.
[[nodiscard]] PlanEntry plan_file(const std::filesystem::path& dest,
                                  const protocol::ManifestItem& item, std::uint32_t index,
                                  const PlanRules& rules, TakenNames& taken);

// plan_file for every item, in manifest order.
[[nodiscard]] std::vector<PlanEntry> plan(const std::filesystem::path& dest,
                                          std::span<const protocol::ManifestItem> items,
                                          const PlanRules& rules);

// Moves a finished partial file to dest/relative and sets its modification
// time to `mtime_ms` (a failure there is ignored). The folder is created
// inside dest when missing. A name that is taken gets the first free
// numbered name; the move itself refuses to replace anything, so a file that
// appears meanwhile is never lost. Only `overwrite` replaces an existing
// entry that is not a folder. Errors: "no parent", "no name", those of
// validation::ensure_inside, "inside the partial folder", or the operating
// system's message.
[[nodiscard]] Result<std::filesystem::path> place(const std::filesystem::path& dest,
                                                  const std::filesystem::path& partial,
                                                  std::string_view relative, Conflict conflict,
                                                  std::int64_t mtime_ms);
// The same for the part file `name` in the open folder `folder`; it is
// refused with "not a regular file" unless it is one (a link is never
// followed or moved).
[[nodiscard]] Result<std::filesystem::path> place(const std::filesystem::path& dest, int folder,
                                                  const std::string& name,
                                                  std::string_view relative, Conflict conflict,
                                                  std::int64_t mtime_ms);

}  // namespace korvexa::receiver
