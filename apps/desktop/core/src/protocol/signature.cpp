#include "protocol/signature.hpp"

#include <algorithm>

#include "base/base64url.hpp"
#include "base/crypto.hpp"
#include "identity/p256.hpp"

namespace korvexa::protocol {

bool verify(std::string_view public_key, std::span<const std::uint8_t> message,
            std::string_view signature) {
  const auto key_bytes = base64url::decode(public_key);
  if (!key_bytes) return false;
  const auto point = p256::decode_point(*key_bytes);
  if (!point) return false;
  const auto sig = base64url::decode(signature);
  if (!sig || sig->size() != 64) return false;
  const crypto::Sha256Digest digest = crypto::sha256(message);
  return p256::verify(*point, digest, std::span<const std::uint8_t, 64>(sig->data(), 64));
}

bool verify(std::string_view public_key, std::string_view message, std::string_view signature) {
  return verify(public_key, crypto::as_bytes(message), signature);
}

Result<std::string> device_id_from_key(std::string_view public_key) {
  const std::vector<std::uint8_t> key = KX_TRY(base64url::decode(public_key));
  if (key.size() != 65 || key[0] != 0x04) return fail("bad public key");
  // An id is only worth trusting when the key it names can verify anything:
  // 65 bytes off the curve would pass the length test and no signature check.
  if (!p256::decode_point(key)) return fail("bad public key");
  const crypto::Sha256Digest digest = crypto::sha256(key);
  return crypto::hex(std::span<const std::uint8_t>(digest.data(), 16));
}

}  // namespace korvexa::protocol
