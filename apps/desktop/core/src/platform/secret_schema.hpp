#pragma once
// The libsecret schema under which the keychain keeps its items: a service
// and an account attribute. Only the secret-service layer and its tests use it.

#include <libsecret/secret.h>

namespace korvexa::platform {

[[nodiscard]] const SecretSchema& keychain_schema();

}  // namespace korvexa::platform
