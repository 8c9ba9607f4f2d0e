#pragma once
// The interface's files, compiled into the program Brotli-compressed.
#include <cstddef>
#include <span>
#include <string_view>

namespace korvexa::assets {

struct Asset {
  std::string_view path;                  // "/index.html", "/assets/..."
  std::string_view mime;                  // "text/html; charset=utf-8", ...
  std::span<const unsigned char> brotli;  // the file, Brotli-compressed
  std::size_t plain_size;                 // its size once decompressed
};

// Every file of the built interface.
[[nodiscard]] std::span<const Asset> table();
// The entry for this path, or nullptr.
[[nodiscard]] const Asset* find(std::string_view path);
// The page's content security policy (with the hashes of what it embeds).
[[nodiscard]] std::string_view policy();

}  // namespace korvexa::assets
