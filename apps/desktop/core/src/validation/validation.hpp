#pragma once
// Paths and names from outside the device (a peer's manifest, uploaded file
// names, a name typed by the user, device names that peers announce) pass
// through these functions before they touch the file system or the screen.
// All are free of shared state.

#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#include "base/result.hpp"

namespace korvexa::validation {

// The "/"-separated segments of a relative path (views into `path`), or the
// first failing check's code, in this order: "empty-path", "path-too-long"
// (over 4096 UTF-16 units), "bad-char" (NUL), "bad-separator" (backslash),
// "absolute-path", "too-deep" (over 64 segments), then per segment in order
// "traversal" (empty, "." or "..") or "segment-too-long" (256 bytes or more).
// Nothing is decoded or normalised.
[[nodiscard]] Result<std::vector<std::string_view>> parse_relative_path(std::string_view path);

// The checked path with every segment through sanitize_segment; with strict
// off it equals the input.
[[nodiscard]] Result<std::string> safe_relative_path(std::string_view path, bool strict);

// Strict: characters that other file systems refuse become "_", so do the
// trailing dots and spaces; a reserved device stem (con, prn, aux, nul, com0-9,
// lpt0-9, with superscript 1-3 too) gets a leading "_"; empty gives "_".
// Not strict: the name unchanged.
[[nodiscard]] std::string sanitize_segment(std::string_view name, bool strict);

// Without control, zero-width and bidirectional formatting characters,
// trimmed, at most 64 characters; `fallback` when nothing is left.
[[nodiscard]] std::string clean_display_name(std::string_view name, std::string_view fallback);

// "photo (n).jpg", "archive (n).tar.gz", "notes (n)".
[[nodiscard]] std::string numbered_name(std::string_view name, std::uint32_t n);

// dir/name, or dir/numbered_name(name, n) for the first n = 1, 2, ... at
// which no entry exists (a dangling symbolic link counts as taken). Creates
// nothing.
[[nodiscard]] std::filesystem::path free_name(const std::filesystem::path& dir,
                                              std::string_view name);

// Creates `dir` with its missing parents and returns its canonical form, as
// long as it lies inside `root`. The existing part of `dir` is resolved one
// component at a time and checked before anything is created, so a symbolic
// link or ".." that leads out of the root creates nothing. Errors: "outside"
// (no ancestor of a relative dir exists), "path leaves the receive folder",
// or the operating system's message.
[[nodiscard]] Result<std::filesystem::path> ensure_inside(const std::filesystem::path& root,
                                                          const std::filesystem::path& dir);

}  // namespace korvexa::validation
