#pragma once
// Buffers that hold key material. Their memory is overwritten with zeros
// before it is returned to the allocator, also when a vector grows.

#include <cstddef>
#include <cstdint>
#include <new>
#include <span>
#include <vector>

namespace korvexa::platform {

// Overwrites n bytes at p with zeros in a way the compiler cannot drop.
void wipe(void* p, std::size_t n) noexcept;

template <class T>
struct WipingAllocator {
  using value_type = T;

  WipingAllocator() = default;
  template <class U>
  WipingAllocator(const WipingAllocator<U>&) noexcept {}

  [[nodiscard]] T* allocate(std::size_t n) {
    return static_cast<T*>(::operator new(n * sizeof(T)));
  }
  void deallocate(T* p, std::size_t n) noexcept {
    wipe(p, n * sizeof(T));
    ::operator delete(p);
  }

  template <class U>
  bool operator==(const WipingAllocator<U>&) const noexcept {
    return true;
  }
};

using SecretBytes = std::vector<std::uint8_t, WipingAllocator<std::uint8_t>>;

inline SecretBytes secret_copy(std::span<const std::uint8_t> bytes) {
  return SecretBytes(bytes.begin(), bytes.end());
}

}  // namespace korvexa::platform
