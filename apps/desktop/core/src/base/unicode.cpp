#include "base/unicode.hpp"

#include <unicode/ucasemap.h>
#include <unicode/uchar.h>

#include <cstdint>
#include <cstdlib>

namespace korvexa::unicode {
namespace {

// The bounds of the second byte of a well-formed sequence for each lead byte
// (Unicode Table 3-7); the later bytes are always 80..BF.
struct Lead {
  int tail;  // continuation bytes after the lead; -1 for a byte that never leads
  std::uint8_t lo, hi;
};

constexpr Lead lead_of(std::uint8_t b) noexcept {
  if (b < 0x80) return {0, 0, 0};
  if (b >= 0xC2 && b <= 0xDF) return {1, 0x80, 0xBF};
  if (b == 0xE0) return {2, 0xA0, 0xBF};
  if (b == 0xED) return {2, 0x80, 0x9F};  // no surrogates
  if (b >= 0xE1 && b <= 0xEF) return {2, 0x80, 0xBF};
  if (b == 0xF0) return {3, 0x90, 0xBF};
  if (b >= 0xF1 && b <= 0xF3) return {3, 0x80, 0xBF};
  if (b == 0xF4) return {3, 0x80, 0x8F};  // nothing above U+10FFFF
  return {-1, 0, 0};
}

const UCaseMap* root_case_map() {
  static const UCaseMap* map = [] {
    UErrorCode status = U_ZERO_ERROR;
    UCaseMap* m = ucasemap_open("", U_FOLD_CASE_DEFAULT, &status);  // "" is the root locale
    if (U_FAILURE(status)) std::abort();  // ICU data missing: the installation is broken
    return m;
  }();
  return map;
}

}  // namespace

Scalar decode(std::string_view text, std::size_t offset) noexcept {
  if (offset >= text.size()) return {0, 0, true};
  const auto* p = reinterpret_cast<const std::uint8_t*>(text.data()) + offset;
  const std::size_t avail = text.size() - offset;
  const Lead lead = lead_of(p[0]);
  if (lead.tail == 0) return {p[0], 1, true};
  if (lead.tail < 0) return {kReplacement, 1, false};
  if (avail < 2 || p[1] < lead.lo || p[1] > lead.hi) return {kReplacement, 1, false};
  char32_t c = p[0] & (0x3F >> lead.tail);
  c = (c << 6) | (p[1] & 0x3F);
  for (int i = 2; i <= lead.tail; ++i) {
    if (static_cast<std::size_t>(i) >= avail || (p[i] & 0xC0) != 0x80)
      return {kReplacement, static_cast<std::size_t>(i), false};
    c = (c << 6) | (p[i] & 0x3F);
  }
  return {c, static_cast<std::size_t>(lead.tail) + 1, true};
}

void append_utf8(std::string& out, char32_t c) {
  if ((c >= 0xD800 && c <= 0xDFFF) || c > 0x10FFFF) c = kReplacement;
  if (c < 0x80) {
    out += static_cast<char>(c);
  } else if (c < 0x800) {
    out += static_cast<char>(0xC0 | (c >> 6));
    out += static_cast<char>(0x80 | (c & 0x3F));
  } else if (c < 0x10000) {
    out += static_cast<char>(0xE0 | (c >> 12));
    out += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (c & 0x3F));
  } else {
    out += static_cast<char>(0xF0 | (c >> 18));
    out += static_cast<char>(0x80 | ((c >> 12) & 0x3F));
    out += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (c & 0x3F));
  }
}

bool is_valid_utf8(std::string_view bytes) noexcept {
  std::size_t i = 0;
  while (i < bytes.size()) {
    // Plain ASCII runs are the common case; skip them a byte at a time
    // without the full decoder.
    if (static_cast<unsigned char>(bytes[i]) < 0x80) {
      ++i;
      continue;
    }
    Scalar s = decode(bytes, i);
    if (!s.valid) return false;
    i += s.size;
  }
  return true;
}

std::string from_bytes_lossy(std::string_view bytes) {
  if (is_valid_utf8(bytes)) return std::string(bytes);
  std::string out;
  out.reserve(bytes.size() + 8);
  std::size_t i = 0;
  while (i < bytes.size()) {
    Scalar s = decode(bytes, i);
    if (s.valid)
      out.append(bytes.substr(i, s.size));
    else
      append_utf8(out, kReplacement);
    i += s.size;
  }
  return out;
}

std::string to_lower(std::string_view text) {
  // ICU copies ill-formed bytes through unchanged; make the input well-formed
  // first so the result is always valid UTF-8.
  std::string input = from_bytes_lossy(text);
  if (input.empty()) return input;
  std::string out(input.size() + 16, '\0');
  for (int attempt = 0; attempt < 2; ++attempt) {
    UErrorCode status = U_ZERO_ERROR;
    int32_t n = ucasemap_utf8ToLower(root_case_map(), out.data(), static_cast<int32_t>(out.size()),
                                     input.data(), static_cast<int32_t>(input.size()), &status);
    if (status == U_BUFFER_OVERFLOW_ERROR) {
      out.assign(static_cast<std::size_t>(n), '\0');
      continue;
    }
    if (U_FAILURE(status)) return input;  // cannot happen for valid UTF-8 of sane length
    out.resize(static_cast<std::size_t>(n));
    return out;
  }
  return input;
}

bool is_white_space(char32_t c) noexcept {
  return u_hasBinaryProperty(static_cast<UChar32>(c), UCHAR_WHITE_SPACE) != 0;
}

std::string_view trim(std::string_view text) noexcept {
  std::size_t begin = 0;
  while (begin < text.size()) {
    Scalar s = decode(text, begin);
    if (!s.valid || !is_white_space(s.value)) break;
    begin += s.size;
  }
  // Walk forward from `begin` remembering where the last non-space ended;
  // decoding backwards through damaged bytes would not agree with the forward
  // decoder on where sequences start.
  std::size_t end = begin;
  for (std::size_t i = begin; i < text.size();) {
    Scalar s = decode(text, i);
    i += s.size;
    if (!s.valid || !is_white_space(s.value)) end = i;
  }
  return text.substr(begin, end - begin);
}

std::size_t utf16_length(std::string_view text) noexcept {
  std::size_t n = 0;
  for (std::size_t i = 0; i < text.size();) {
    Scalar s = decode(text, i);
    n += s.value > 0xFFFF ? 2 : 1;
    i += s.size;
  }
  return n;
}

std::size_t count_scalars(std::string_view text) noexcept {
  std::size_t n = 0;
  for (std::size_t i = 0; i < text.size(); i += decode(text, i).size)
    ++n;
  return n;
}

std::string_view first_scalars(std::string_view text, std::size_t n) noexcept {
  std::size_t i = 0;
  for (std::size_t k = 0; k < n && i < text.size(); ++k)
    i += decode(text, i).size;
  return text.substr(0, i);
}

}  // namespace korvexa::unicode
