#pragma once
// ECDSA on the NIST P-256 curve (FIPS 186-4, SEC 1) over libgcrypt, on raw
// bytes: 32-byte big-endian scalars, SEC 1 points, 64-byte r||s signatures
// and 32-byte SHA-256 digests. Signing derives its nonces as RFC 6979 says,
// so a key signs the same digest to the same signature every time.

#include <array>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>

#include "base/result.hpp"

namespace korvexa::p256 {

using Scalar = std::span<const std::uint8_t, 32>;
using Digest = std::span<const std::uint8_t, 32>;
using Point = std::array<std::uint8_t, 65>;  // 0x04 || X || Y
using Signature = std::array<std::uint8_t, 64>;

// 1 <= v <= n-1, n the order of the group.
[[nodiscard]] bool valid_scalar(Scalar v) noexcept;

// A SEC 1 encoding of a point of the curve, in uncompressed form. Accepts
// 0x04 || X || Y, the compressed 0x02/0x03 || X, and the compact 0x05 || X
// (Y the smaller of its two roots); refuses the point at infinity, any other
// form and any X or Y that names no point of the curve.
[[nodiscard]] std::optional<Point> decode_point(std::span<const std::uint8_t> sec1);

// Whether sig is a valid ECDSA signature of the digest under the key. Any r or
// s outside 1..n-1 is refused.
[[nodiscard]] bool verify(const Point& key, Digest digest, std::span<const std::uint8_t, 64> sig);

class SigningKey {
 public:
  // Fails with "bad secret" unless valid_scalar(d).
  [[nodiscard]] static Result<SigningKey> from_scalar(Scalar d);

  SigningKey(SigningKey&&) noexcept;
  SigningKey& operator=(SigningKey&&) noexcept;
  ~SigningKey();  // the secret is wiped

  [[nodiscard]] const Point& public_point() const noexcept;
  // r || s; s is left as computed (not moved to the lower half). Should
  // libgcrypt fail (out of memory), all zeros, which no verifier accepts.
  [[nodiscard]] Signature sign(Digest digest) const;

 private:
  struct State;
  explicit SigningKey(std::unique_ptr<State> state);
  std::unique_ptr<State> state_;
};

}  // namespace korvexa::p256
