/*
 * Keeps secrets in a map keyed by service and account, and imitates the failures of a real
 * keychain. read and store first count the call, then check the state, and only then reach the
 * items through get and put. Tests can call get and put directly, which skips both the counters
 * and the state.
 */
#include "platform/keychain.hpp"

namespace korvexa::platform {

namespace {
std::pair<std::string, std::string> key_of(std::string_view service, std::string_view account) {
  return {std::string(service), std::string(account)};
}
}  // namespace

Result<void> MemoryKeychain::check_state() const {
  switch (state_) {
    case State::usable:
      return {};
    case State::unavailable:
      return fail("keychain unavailable");
    case State::locked:
      return fail("keychain locked");
  }
  return fail("keychain unavailable");
}

Result<std::optional<SecretBytes>> MemoryKeychain::read(std::string_view service,
                                                        std::string_view account) {
  // Counted before the state check, so failed reads are included.
  ++reads_;
  KX_TRY(check_state());
  return get(service, account);
}

Result<void> MemoryKeychain::store(std::string_view service, std::string_view account,
                                   std::span<const std::uint8_t> secret) {
  ++stores_;
  KX_TRY(check_state());
  // The state takes precedence: a locked keychain reports the lock, not this error.
  if (store_error_) return fail(*store_error_);
  if (!drop_stores_) put(service, account, secret);
  return {};
}

void MemoryKeychain::put(std::string_view service, std::string_view account,
                         std::span<const std::uint8_t> secret) {
  // Replaces an existing secret; the old buffer is wiped when its allocator releases it.
  items_[key_of(service, account)] = secret_copy(secret);
}

std::optional<SecretBytes> MemoryKeychain::get(std::string_view service,
                                               std::string_view account) const {
  const auto it = items_.find(key_of(service, account));
  if (it == items_.end()) return std::nullopt;
  return it->second;
}

}  // namespace korvexa::platform
