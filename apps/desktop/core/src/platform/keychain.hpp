#pragma once
// The system keychain: a store of small secrets, each named by a service and
// an account. Two implementations: the user's secret service (the desktop
// keyring, reached over D-Bus) and an in-memory keychain for tests.

#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>

#include "base/result.hpp"
#include "platform/secret_bytes.hpp"

namespace korvexa::platform {

class Keychain {
 public:
  virtual ~Keychain() = default;

  // The item's secret, or no value when the keychain is usable and certainly
  // holds no such item. Every other outcome is an error: no keychain service,
  // a locked or missing keyring, access refused. A caller must never take an
  // error for an absent item: the item may exist behind the lock.
  [[nodiscard]] virtual Result<std::optional<SecretBytes>> read(std::string_view service,
                                                                std::string_view account) = 0;

  // Creates the item, or replaces its secret when it exists.
  [[nodiscard]] virtual Result<void> store(std::string_view service, std::string_view account,
                                           std::span<const std::uint8_t> secret) = 0;
};

// The user's secret service (org.freedesktop.secrets on the session bus),
// storing into its default collection. Connects on first use.
[[nodiscard]] std::unique_ptr<Keychain> secret_service_keychain();

// A keychain held in memory, whose state a test sets: usable, or failing the
// way a real keychain does.
class MemoryKeychain final : public Keychain {
 public:
  enum class State {
    usable,
    unavailable,  // no keychain service at all
    locked,       // the keyring exists but is locked; its items cannot be read
  };

  [[nodiscard]] Result<std::optional<SecretBytes>> read(std::string_view service,
                                                        std::string_view account) override;
  [[nodiscard]] Result<void> store(std::string_view service, std::string_view account,
                                   std::span<const std::uint8_t> secret) override;

  void set_state(State state) { state_ = state; }
  // store() reports this error and keeps nothing.
  void fail_store(std::optional<std::string> error) { store_error_ = std::move(error); }
  // store() reports success but keeps nothing, as a keychain that drops writes.
  void drop_stores(bool drop) { drop_stores_ = drop; }

  // Direct access to the items, bypassing the state.
  void put(std::string_view service, std::string_view account,
           std::span<const std::uint8_t> secret);
  [[nodiscard]] std::optional<SecretBytes> get(std::string_view service,
                                               std::string_view account) const;

  [[nodiscard]] int reads() const { return reads_; }
  [[nodiscard]] int stores() const { return stores_; }

 private:
  Result<void> check_state() const;

  State state_ = State::usable;
  std::optional<std::string> store_error_;
  bool drop_stores_ = false;
  int reads_ = 0;
  int stores_ = 0;
  std::map<std::pair<std::string, std::string>, SecretBytes, std::less<>> items_;
};

}  // namespace korvexa::platform
