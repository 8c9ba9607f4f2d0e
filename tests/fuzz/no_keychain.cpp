// The harnesses never load an identity; the desktop secret store (and its
// libsecret) stays out of their build.
#include "platform/keychain.hpp"

namespace korvexa::platform {

std::unique_ptr<Keychain> secret_service_keychain() {
  return nullptr;
}

}  // namespace korvexa::platform
