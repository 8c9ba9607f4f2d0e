#pragma once
// Base64 with the URL-safe alphabet (RFC 4648 §5), never padded. Decoding is
// canonical: each byte string has exactly one accepted text, so padding,
// characters outside the alphabet, impossible lengths and set unused bits in
// the last character are all rejected.

#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "base/result.hpp"

namespace korvexa::base64url {

[[nodiscard]] std::string encode(std::span<const std::uint8_t> bytes);
[[nodiscard]] std::string encode(std::string_view bytes);

// Errors: "base64url: padding", "base64url: invalid character at offset N",
// "base64url: invalid length", "base64url: non-zero unused bits".
[[nodiscard]] Result<std::vector<std::uint8_t>> decode(std::string_view text);

}  // namespace korvexa::base64url
