#pragma once
// This device's long-term P-256 key pair, its public key text and device id.
// Made once, on the first start, and kept in `identity.key` in the data
// directory or, when that file cannot be read and the keychain is allowed,
// in the keychain item (service "com.orbimsoft.korvexa", account
// "device-identity"). Immutable once loaded: any task may sign with it.

#include <cstdint>
#include <filesystem>
#include <memory>
#include <span>
#include <string>
#include <string_view>

#include "base/result.hpp"

namespace korvexa {

namespace platform {
class Keychain;
}

class Identity {
 public:
  static constexpr std::string_view kKeychainService = "com.orbimsoft.korvexa";
  static constexpr std::string_view kKeychainAccount = "device-identity";

  // Reads `identity.key`; when it cannot be read, tries the keychain (the
  // user's secret service, only when allowed); else makes a new key in a new
  // `identity.key`. Errors: "identity.key is damaged" (content that is not a
  // valid scalar: the file is left alone), "identity.key: <reason>" (the
  // file could not be created). A keychain that cannot answer (locked,
  // unavailable) is not written and the key file takes over.
  [[nodiscard]] static Result<Identity> load_or_create(const std::filesystem::path& data_dir,
                                                       bool keychain_allowed);
  // The same with the given keychain; nullptr when the keychain is not allowed.
  [[nodiscard]] static Result<Identity> load_or_create(const std::filesystem::path& data_dir,
                                                       platform::Keychain* keychain);

  // The identity of a stored secret: 32 bytes, or 24 to 31 read big-endian,
  // 1 <= d <= n-1. Error: "bad secret".
  [[nodiscard]] static Result<Identity> from_secret(std::span<const std::uint8_t> secret);

  Identity(Identity&&) noexcept;
  Identity& operator=(Identity&&) noexcept;
  ~Identity();  // the secret is wiped

  // 32 lowercase hex characters.
  [[nodiscard]] const std::string& device_id() const noexcept { return device_id_; }
  // base64url of the 65-byte uncompressed point: 87 characters, starting "B".
  [[nodiscard]] const std::string& public_key() const noexcept { return public_key_; }

  // ECDSA P-256 over SHA-256 of the message, nonce by RFC 6979: the same
  // message always gives the same signature. base64url of r||s, 86 characters.
  [[nodiscard]] std::string sign(std::span<const std::uint8_t> message) const;
  [[nodiscard]] std::string sign(std::string_view message) const;

 private:
  struct Key;
  explicit Identity(std::unique_ptr<Key> key);

  std::unique_ptr<Key> key_;
  std::string device_id_;
  std::string public_key_;
};

}  // namespace korvexa
