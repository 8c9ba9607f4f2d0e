#pragma once
// The key file `identity.key`: the 32-byte big-endian secret scalar, no
// header, mode 0600, never rewritten.

#include <cstdint>
#include <filesystem>
#include <optional>
#include <span>

#include "base/result.hpp"
#include "platform/secret_bytes.hpp"

namespace korvexa::identity {

inline constexpr const char* kKeyFileName = "identity.key";

// The file's whole content (read up to one byte past 32, enough to judge
// it). An error when the file cannot be opened or read, whatever the cause.
[[nodiscard]] Result<platform::SecretBytes> read_key_file(const std::filesystem::path& path);

// Creates the file with exactly these bytes, or fails leaving none: the bytes
// are written and synced to a temporary file in the same folder, which is
// then linked under the final name; an existing file of that name is never
// replaced ("identity.key: File exists"). Errors name the file and the
// operating system's reason.
[[nodiscard]] Result<void> create_key_file(const std::filesystem::path& path,
                                           std::span<const std::uint8_t> bytes);

// The scalar rule shared by the key file and the keychain item: exactly 32
// bytes, or 24 to 31 bytes read as a big-endian number (left-padded with
// zeros), with 1 <= d <= n-1. The 32-byte form, or nothing.
[[nodiscard]] std::optional<platform::SecretBytes> stored_scalar(
    std::span<const std::uint8_t> content);

}  // namespace korvexa::identity
