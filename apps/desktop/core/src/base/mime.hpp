#pragma once
// File-extension to media-type table. An extension may have several types
// (an IANA name and a widely used older alias); lookups give the first,
// which is the one this system writes into manifests and HTTP replies.
// Extensions are compared without regard to ASCII case.

#include <optional>
#include <span>
#include <string_view>

namespace korvexa::mime {

// The first type listed for `ext` (without the dot): "JPG" and "jpg" both give
// "image/jpeg". Nothing for an extension the table does not know.
[[nodiscard]] std::optional<std::string_view> from_extension(std::string_view ext) noexcept;

// Every type listed for `ext`, first one first; empty when unknown.
[[nodiscard]] std::span<const std::string_view> all_from_extension(std::string_view ext) noexcept;

// The extension of the last component of `path` ('/'-separated): the text
// after its last '.', when that dot is not the component's first character
// and something follows it. Nothing for "..", ".profile", "notes" or "a.".
[[nodiscard]] std::optional<std::string_view> extension(std::string_view path) noexcept;

// from_extension(extension(path)).
[[nodiscard]] std::optional<std::string_view> from_path(std::string_view path) noexcept;

}  // namespace korvexa::mime
