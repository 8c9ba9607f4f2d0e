/*
 * Converts between bytes and unpadded URL-safe Base64 text, three bytes to four characters. Both
 * directions rest on one alphabet: encoding indexes it, and decoding uses a reverse table derived
 * from it at compile time. The decoder checks every character and the length before it builds
 * output, so its later lookups never meet a -1.
 */
#include "base/base64url.hpp"

#include <array>

namespace korvexa::base64url {
namespace {

constexpr std::string_view kAlphabet =
    "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_";

// Indexed by unsigned byte value; -1 marks a byte outside the alphabet, and real values stop at
// 63, so int8_t holds both.
constexpr std::array<std::int8_t, 256> kValues = [] {
  std::array<std::int8_t, 256> v{};
  v.fill(-1);
  for (std::size_t i = 0; i < kAlphabet.size(); ++i)
    v[static_cast<unsigned char>(kAlphabet[i])] = static_cast<std::int8_t>(i);
  return v;
}();

}  // namespace

std::string encode(std::span<const std::uint8_t> bytes) {
  std::string out;
  // Exact length, 4n/3 rounded up: 1 byte gives 2, 2 bytes give 3, 3 bytes give 4.
  out.reserve((bytes.size() * 4 + 2) / 3);
  std::size_t i = 0;
  // Written as a sum because `size() - 3` would wrap around for inputs shorter than three bytes.
  for (; i + 3 <= bytes.size(); i += 3) {
    std::uint32_t n =
        (std::uint32_t{bytes[i]} << 16) | (std::uint32_t{bytes[i + 1]} << 8) | bytes[i + 2];
    out += kAlphabet[(n >> 18) & 63];
    out += kAlphabet[(n >> 12) & 63];
    out += kAlphabet[(n >> 6) & 63];
    out += kAlphabet[n & 63];
  }
  std::size_t rest = bytes.size() - i;
  if (rest == 1) {
    // The 8 bits are padded with four zero bits to fill two characters: 0xFF becomes 63 and 48,
    // "_w".
    std::uint32_t n = std::uint32_t{bytes[i]} << 16;
    out += kAlphabet[(n >> 18) & 63];
    out += kAlphabet[(n >> 12) & 63];
  } else if (rest == 2) {
    std::uint32_t n = (std::uint32_t{bytes[i]} << 16) | (std::uint32_t{bytes[i + 1]} << 8);
    out += kAlphabet[(n >> 18) & 63];
    out += kAlphabet[(n >> 12) & 63];
    out += kAlphabet[(n >> 6) & 63];
  }
  return out;
}

std::string encode(std::string_view bytes) {
  return encode(std::span(reinterpret_cast<const std::uint8_t*>(bytes.data()), bytes.size()));
}

Result<std::vector<std::uint8_t>> decode(std::string_view text) {
  // Tested before the table lookup, which would report '=' as an invalid character instead.
  if (text.find('=') != std::string_view::npos) return fail("base64url: padding");
  for (std::size_t i = 0; i < text.size(); ++i) {
    if (kValues[static_cast<unsigned char>(text[i])] < 0)
      return fail("base64url: invalid character at offset " + std::to_string(i));
  }
  // A single character carries only 6 bits: no whole byte.
  if (text.size() % 4 == 1) return fail("base64url: invalid length");

  std::vector<std::uint8_t> out;
  out.reserve(text.size() * 3 / 4);
  auto val = [&](std::size_t i) {
    return static_cast<std::uint32_t>(kValues[static_cast<unsigned char>(text[i])]);
  };
  std::size_t i = 0;
  for (; i + 4 <= text.size(); i += 4) {
    std::uint32_t n = (val(i) << 18) | (val(i + 1) << 12) | (val(i + 2) << 6) | val(i + 3);
    out.push_back(static_cast<std::uint8_t>(n >> 16));
    out.push_back(static_cast<std::uint8_t>(n >> 8));
    out.push_back(static_cast<std::uint8_t>(n));
  }
  std::size_t rest = text.size() - i;
  if (rest == 2) {
    // 12 bits: one byte and 4 unused bits, which must be zero.
    if ((val(i + 1) & 0x0F) != 0) return fail("base64url: non-zero unused bits");
    // "_w" gives 63 << 2 | 48 >> 4 = 255, while "_x" (49) has failed the check above.
    out.push_back(static_cast<std::uint8_t>((val(i) << 2) | (val(i + 1) >> 4)));
  } else if (rest == 3) {
    // 18 bits: two bytes and 2 unused bits.
    if ((val(i + 2) & 0x03) != 0) return fail("base64url: non-zero unused bits");
    std::uint32_t n = (val(i) << 12) | (val(i + 1) << 6) | val(i + 2);
    out.push_back(static_cast<std::uint8_t>(n >> 10));
    out.push_back(static_cast<std::uint8_t>(n >> 2));
  }
  return out;
}

}  // namespace korvexa::base64url
