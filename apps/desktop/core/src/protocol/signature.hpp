#pragma once
// Checking the signatures that devices put on protocol texts, and naming a
// device by its public key. Signing belongs to the device's own Identity.

#include <cstdint>
#include <span>
#include <string>
#include <string_view>

#include "base/result.hpp"

namespace korvexa::protocol {

// True only if `signature` (base64url of the 64-byte r||s) is an ECDSA P-256
// signature over the SHA-256 of `message` under `public_key` (base64url of a
// SEC 1 point: uncompressed 0x04, compressed 0x02/0x03, or compact 0x05).
// Every malformed key or signature gives false.
[[nodiscard]] bool verify(std::string_view public_key, std::span<const std::uint8_t> message,
                          std::string_view signature);
[[nodiscard]] bool verify(std::string_view public_key, std::string_view message,
                          std::string_view signature);

// The 32 lowercase hex characters of the first 16 bytes of SHA-256 over the
// 65-byte uncompressed key. Errors: "bad public key" (not 65 bytes starting
// 0x04, or not a point of the curve), or the base64url decoder's error.
[[nodiscard]] Result<std::string> device_id_from_key(std::string_view public_key);

}  // namespace korvexa::protocol
