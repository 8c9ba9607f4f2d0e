#pragma once
// Paths and figures of this device's file system as the engine uses them:
// path equality by components, the final name and the parent of a path,
// free space of a volume and the size of a folder.

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>

namespace korvexa::engine {

// Equal bytes, or equal components: runs of "/" separate components, a
// trailing "/" adds nothing and "." counts only at the start of a relative
// path. So /a/b, /a/b/, /a//b and /a/./b are one path; a/../b and b are not.
[[nodiscard]] bool same_path(const std::filesystem::path& a, const std::filesystem::path& b);

// The final component when it is a normal name (not "/" and not ".."), as
// text with invalid UTF-8 replaced; else none.
[[nodiscard]] std::optional<std::string> final_name(const std::filesystem::path& path);

// The path without its final component ("a" gives ""); none for an empty
// path and for "/".
[[nodiscard]] std::optional<std::filesystem::path> parent_of(const std::filesystem::path& path);

// Bytes available to unprivileged users on the volume of the path, or of its
// nearest existing ancestor; none when no ancestor exists or statvfs fails.
[[nodiscard]] std::optional<std::uint64_t> free_space(const std::filesystem::path& path);

// Bytes of the regular files under the folder (the root followed when it is
// a link, links below it never). Unreadable parts count 0; never fails.
// Walks whole trees: run it on the blocking pool.
[[nodiscard]] std::uint64_t dir_size(const std::filesystem::path& path);

// Renames without replacing anything that may have appeared at the target
// since it was checked: EEXIST then. File systems without that mode get a
// plain rename. 0 or the errno value.
[[nodiscard]] int rename_no_replace(const std::filesystem::path& from,
                                    const std::filesystem::path& to);

}  // namespace korvexa::engine
