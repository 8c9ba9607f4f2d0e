#include "identity/identity.hpp"

#include <sys/random.h>

#include <cerrno>
#include <cstring>

#include "base/base64url.hpp"
#include "base/crypto.hpp"
#include "identity/key_file.hpp"
#include "identity/p256.hpp"
#include "platform/keychain.hpp"
#include "protocol/signature.hpp"

namespace korvexa {

using platform::SecretBytes;

struct Identity::Key {
  p256::SigningKey signing;
};

namespace {

// 32 bytes from the system's entropy source, drawn again until they form a
// valid scalar (a miss has probability about 2^-32).
Result<SecretBytes> new_scalar() {
  SecretBytes d(32);
  do {
    if (getentropy(d.data(), d.size()) != 0) {
      return fail(std::string("entropy: ") + std::strerror(errno));
    }
  } while (!p256::valid_scalar(std::span<const std::uint8_t, 32>(d.data(), 32)));
  return d;
}

bool same_bytes(std::span<const std::uint8_t> a, std::span<const std::uint8_t> b) {
  return a.size() == b.size() && std::memcmp(a.data(), b.data(), a.size()) == 0;
}

// An identity from the keychain, or nothing (the caller then makes a key
// file). A keychain that cannot answer (locked, unavailable, refused) gives
// nothing and is not written: storing a new secret there would replace the
// identity a locked keyring may hold.
Result<std::optional<Identity>> from_keychain(platform::Keychain& keychain) {
  const auto service = Identity::kKeychainService;
  const auto account = Identity::kKeychainAccount;
  auto read = keychain.read(service, account);
  if (!read) return std::optional<Identity>();
  auto& stored = *read;
  if (stored) {
    // An item with an invalid secret is left as it is; the key file takes over.
    const auto d = identity::stored_scalar(*stored);
    if (!d) return std::optional<Identity>();
    auto identity = Identity::from_secret(*d);
    if (!identity) return std::optional<Identity>();
    return std::optional<Identity>(std::move(*identity));
  }

  const SecretBytes d = KX_TRY(new_scalar());
  if (!keychain.store(service, account, d)) return std::optional<Identity>();
  // Only a secret that reads back unchanged is trusted to be kept.
  const auto back = keychain.read(service, account);
  if (!back || !*back || !same_bytes(**back, d)) return std::optional<Identity>();
  auto identity = Identity::from_secret(d);
  if (!identity) return std::optional<Identity>();
  return std::optional<Identity>(std::move(*identity));
}

}  // namespace

Identity::Identity(std::unique_ptr<Key> key) : key_(std::move(key)) {}
Identity::Identity(Identity&&) noexcept = default;
Identity& Identity::operator=(Identity&&) noexcept = default;
Identity::~Identity() = default;

Result<Identity> Identity::from_secret(std::span<const std::uint8_t> secret) {
  const auto d = identity::stored_scalar(secret);
  if (!d) return fail("bad secret");
  auto signing =
      KX_TRY(p256::SigningKey::from_scalar(std::span<const std::uint8_t, 32>(d->data(), 32)));
  Identity identity(std::make_unique<Key>(Key{std::move(signing)}));
  identity.public_key_ = base64url::encode(identity.key_->signing.public_point());
  identity.device_id_ = KX_TRY(protocol::device_id_from_key(identity.public_key_));
  return identity;
}

Result<Identity> Identity::load_or_create(const std::filesystem::path& data_dir,
                                          bool keychain_allowed) {
  if (!keychain_allowed) return load_or_create(data_dir, nullptr);
  const auto keychain = platform::secret_service_keychain();
  return load_or_create(data_dir, keychain.get());
}

Result<Identity> Identity::load_or_create(const std::filesystem::path& data_dir,
                                          platform::Keychain* keychain) {
  const std::filesystem::path path = data_dir / identity::kKeyFileName;
  if (auto content = identity::read_key_file(path)) {
    const auto d = identity::stored_scalar(*content);
    if (!d) return fail("identity.key is damaged");
    return from_secret(*d);
  }
  // The file cannot be read (absent, a folder, no permission): the keychain,
  // then a new key file.
  if (keychain != nullptr) {
    auto found = KX_TRY(from_keychain(*keychain));
    if (found) return std::move(*found);
  }
  const SecretBytes d = KX_TRY(new_scalar());
  KX_TRY(identity::create_key_file(path, d));
  return from_secret(d);
}

std::string Identity::sign(std::span<const std::uint8_t> message) const {
  const crypto::Sha256Digest digest = crypto::sha256(message);
  return base64url::encode(key_->signing.sign(digest));
}

std::string Identity::sign(std::string_view message) const {
  return sign(crypto::as_bytes(message));
}

}  // namespace korvexa
