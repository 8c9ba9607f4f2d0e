/*
 * Zeroes memory with explicit_bzero, skipping null pointers and zero lengths.
 */
#include "platform/secret_bytes.hpp"

#include <string.h>

namespace korvexa::platform {

void wipe(void* p, std::size_t n) noexcept {
  if (p != nullptr && n != 0) explicit_bzero(p, n);
}

}  // namespace korvexa::platform
