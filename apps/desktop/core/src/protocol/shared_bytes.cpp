/*
 * Builds reference-counted byte buffers. Each pairs a type-erased owner, which frees the storage,
 * with a raw pointer and length into it, so a slice costs one more reference and no copy.
 */
#include "protocol/shared_bytes.hpp"

#include <algorithm>
#include <cstring>

namespace korvexa::protocol {

SharedBytes::Fresh SharedBytes::allocate(std::size_t n) {
  // make_shared_for_overwrite puts the count and the bytes in one block and
  // leaves the bytes uninitialised: they are about to be written anyway.
  std::shared_ptr<std::uint8_t[]> storage = std::make_shared_for_overwrite<std::uint8_t[]>(n);
  std::uint8_t* p = storage.get();
  return Fresh{SharedBytes(std::move(storage), p, n), std::span<std::uint8_t>(p, n)};
}

SharedBytes SharedBytes::copy(std::span<const std::uint8_t> bytes) {
  Fresh fresh = allocate(bytes.size());
  if (!bytes.empty()) std::memcpy(fresh.bytes.data(), bytes.data(), bytes.size());
  return std::move(fresh.shared);
}

SharedBytes SharedBytes::adopt(std::vector<std::uint8_t>&& bytes) {
  auto owner = std::make_shared<const std::vector<std::uint8_t>>(std::move(bytes));
  // Read from the vector at its final place, and before owner is moved away below.
  const std::uint8_t* p = owner->data();
  const std::size_t n = owner->size();
  return SharedBytes(std::move(owner), p, n);
}

SharedBytes SharedBytes::slice(std::size_t offset, std::size_t length) const {
  // Clamping the offset first keeps size_ - offset from wrapping. With 10 bytes, slice(8, 5) gives
  // 2 bytes and slice(12, 5) gives none.
  offset = std::min(offset, size_);
  length = std::min(length, size_ - offset);
  return SharedBytes(owner_, data_ + offset, length);
}

bool operator==(const SharedBytes& a, const SharedBytes& b) noexcept {
  return a.size_ == b.size_ && (a.size_ == 0 || std::memcmp(a.data_, b.data_, a.size_) == 0);
}

}  // namespace korvexa::protocol
