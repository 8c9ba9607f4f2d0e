#pragma once
// Digests, MACs, randomness and byte encodings over OpenSSL 3.
//
// Digest and MAC calls cannot fail on a working OpenSSL; if the library
// itself is broken (no SHA-256 provider) the process aborts rather than hand
// out a wrong digest. Randomness can fail and says so.

#include <array>
#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "base/result.hpp"

struct evp_md_ctx_st;

namespace korvexa::crypto {

inline constexpr std::size_t kSha256Size = 32;
using Sha256Digest = std::array<std::uint8_t, kSha256Size>;

[[nodiscard]] inline std::span<const std::uint8_t> as_bytes(std::string_view text) noexcept {
  return {reinterpret_cast<const std::uint8_t*>(text.data()), text.size()};
}

[[nodiscard]] Sha256Digest sha256(std::span<const std::uint8_t> data);
[[nodiscard]] Sha256Digest sha256(std::string_view data);

// Incremental SHA-256 for large inputs: update() never allocates.
class Sha256 {
 public:
  Sha256();
  ~Sha256();
  Sha256(Sha256&& other) noexcept;
  Sha256& operator=(Sha256&& other) noexcept;
  Sha256(const Sha256&) = delete;
  Sha256& operator=(const Sha256&) = delete;

  void update(std::span<const std::uint8_t> data);
  void update(std::string_view data) { update(as_bytes(data)); }
  // The digest of everything fed since construction or the last finish();
  // the hasher then starts over on a new message.
  [[nodiscard]] Sha256Digest finish();

 private:
  evp_md_ctx_st* ctx_;
};

// HMAC-SHA256 (RFC 2104); any key length.
[[nodiscard]] Sha256Digest hmac_sha256(std::span<const std::uint8_t> key,
                                       std::span<const std::uint8_t> data);
[[nodiscard]] Sha256Digest hmac_sha256(std::string_view key, std::string_view data);

// Bytes from the operating system's secure random source (through OpenSSL's
// DRBG). Error: "random-unavailable".
[[nodiscard]] Result<> fill_random(std::span<std::uint8_t> out);
[[nodiscard]] Result<std::vector<std::uint8_t>> random_bytes(std::size_t n);

// Lowercase hexadecimal, high nibble first.
[[nodiscard]] std::string hex(std::span<const std::uint8_t> bytes);
// Accepts both cases. Errors: "hex: odd length", "hex: invalid character".
[[nodiscard]] Result<std::vector<std::uint8_t>> unhex(std::string_view text);

// Equality whose time depends only on the lengths, for comparing MACs and
// other secrets; different lengths are unequal.
[[nodiscard]] bool constant_time_equal(std::span<const std::uint8_t> a,
                                       std::span<const std::uint8_t> b) noexcept;

}  // namespace korvexa::crypto
