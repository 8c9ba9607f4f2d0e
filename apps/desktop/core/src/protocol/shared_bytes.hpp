#pragma once
// An immutable byte buffer shared by reference counting. Slices share the
// storage of the buffer they come from, so a received message can be cut
// into header and payload without copying the payload.

#include <cstddef>
#include <cstdint>
#include <memory>
#include <span>
#include <string_view>
#include <vector>

namespace korvexa::protocol {

class SharedBytes {
 public:
  // Storage that is written once, then shared.
  struct Fresh;

  SharedBytes() = default;

  // One allocation holding exactly n bytes, not initialised: write them
  // through Fresh::bytes before the buffer is handed on.
  [[nodiscard]] static Fresh allocate(std::size_t n);
  // A copy of the bytes in one allocation.
  [[nodiscard]] static SharedBytes copy(std::span<const std::uint8_t> bytes);
  // Takes the vector's storage over; the bytes are not copied.
  [[nodiscard]] static SharedBytes adopt(std::vector<std::uint8_t>&& bytes);

  [[nodiscard]] const std::uint8_t* data() const noexcept { return data_; }
  [[nodiscard]] std::size_t size() const noexcept { return size_; }
  [[nodiscard]] bool empty() const noexcept { return size_ == 0; }
  [[nodiscard]] std::span<const std::uint8_t> span() const noexcept { return {data_, size_}; }
  operator std::span<const std::uint8_t>() const noexcept { return span(); }
  [[nodiscard]] std::uint8_t operator[](std::size_t i) const noexcept { return data_[i]; }

  // The bytes [offset, offset + length), clamped to the buffer, sharing its
  // storage.
  [[nodiscard]] SharedBytes slice(std::size_t offset, std::size_t length) const;
  // True when both refer to the same storage (whatever range of it).
  [[nodiscard]] bool shares_storage_with(const SharedBytes& other) const noexcept {
    return owner_ != nullptr && !owner_.owner_before(other.owner_) &&
           !other.owner_.owner_before(owner_);
  }

  friend bool operator==(const SharedBytes& a, const SharedBytes& b) noexcept;

 private:
  SharedBytes(std::shared_ptr<const void> owner, const std::uint8_t* data, std::size_t size)
      : owner_(std::move(owner)), data_(data), size_(size) {}

  std::shared_ptr<const void> owner_;
  const std::uint8_t* data_ = nullptr;
  std::size_t size_ = 0;
};

struct SharedBytes::Fresh {
  SharedBytes shared;
  std::span<std::uint8_t> bytes;
};

}  // namespace korvexa::protocol
