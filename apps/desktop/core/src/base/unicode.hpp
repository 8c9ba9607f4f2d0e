#pragma once
// Unicode helpers for texts that come from outside: UTF-8 checks and lossy
// conversion, full lower-casing, White_Space trimming, UTF-16 lengths and
// iteration by Unicode scalar values.
//
// Invalid UTF-8 is decoded as U+FFFD, one replacement per maximal subpart of
// an ill-formed sequence (the practice the Unicode Standard recommends, §3.9),
// so every function here agrees on how many characters a damaged text has.

#include <cstddef>
#include <iterator>
#include <string>
#include <string_view>

namespace korvexa::unicode {

inline constexpr char32_t kReplacement = U'\uFFFD';

// One decoded scalar value and the number of bytes it took (at least 1 while
// bytes remain). An ill-formed sequence decodes as kReplacement with
// valid == false.
struct Scalar {
  char32_t value = 0;
  std::size_t size = 0;
  bool valid = true;
};

// Decodes the scalar value starting at byte `offset`; {0, 0} past the end.
[[nodiscard]] Scalar decode(std::string_view text, std::size_t offset) noexcept;

// Appends the UTF-8 form of `c`; surrogates and values above U+10FFFF are
// written as U+FFFD.
void append_utf8(std::string& out, char32_t c);

[[nodiscard]] bool is_valid_utf8(std::string_view bytes) noexcept;

// The bytes as UTF-8, every ill-formed sequence replaced by U+FFFD.
[[nodiscard]] std::string from_bytes_lossy(std::string_view bytes);

// Full lower-casing with the root locale (no language rules): "ẞ" gives "ß",
// "İ" gives "i" followed by U+0307, a final capital sigma gives "ς".
[[nodiscard]] std::string to_lower(std::string_view text);

// The Unicode White_Space property (tab, line feed, U+00A0, U+2028, U+3000,
// ...; not U+200B, which is a format character).
[[nodiscard]] bool is_white_space(char32_t c) noexcept;

// The text without White_Space characters at either end (a view into it).
[[nodiscard]] std::string_view trim(std::string_view text) noexcept;

// Length in UTF-16 code units: characters above U+FFFF count 2.
[[nodiscard]] std::size_t utf16_length(std::string_view text) noexcept;

// Number of Unicode scalar values.
[[nodiscard]] std::size_t count_scalars(std::string_view text) noexcept;

// The longest prefix holding at most `n` scalar values.
[[nodiscard]] std::string_view first_scalars(std::string_view text, std::size_t n) noexcept;

// for (char32_t c : unicode::scalars(text)); it.offset() is the byte offset.
class ScalarIterator {
 public:
  using value_type = char32_t;
  using difference_type = std::ptrdiff_t;
  using iterator_category = std::forward_iterator_tag;

  ScalarIterator() = default;
  ScalarIterator(std::string_view text, std::size_t offset) noexcept
      : text_(text), offset_(offset), cur_(decode(text, offset)) {}

  [[nodiscard]] char32_t operator*() const noexcept { return cur_.value; }
  [[nodiscard]] std::size_t offset() const noexcept { return offset_; }
  [[nodiscard]] bool valid() const noexcept { return cur_.valid; }
  ScalarIterator& operator++() noexcept {
    offset_ += cur_.size;
    cur_ = decode(text_, offset_);
    return *this;
  }
  ScalarIterator operator++(int) noexcept {
    auto old = *this;
    ++*this;
    return old;
  }
  [[nodiscard]] bool operator==(const ScalarIterator& o) const noexcept {
    return offset_ == o.offset_;
  }

 private:
  std::string_view text_;
  std::size_t offset_ = 0;
  Scalar cur_;
};

class Scalars {
 public:
  explicit Scalars(std::string_view text) noexcept : text_(text) {}
  [[nodiscard]] ScalarIterator begin() const noexcept { return {text_, 0}; }
  [[nodiscard]] ScalarIterator end() const noexcept { return {text_, text_.size()}; }

 private:
  std::string_view text_;
};

[[nodiscard]] inline Scalars scalars(std::string_view text) noexcept {
  return Scalars(text);
}

}  // namespace korvexa::unicode
