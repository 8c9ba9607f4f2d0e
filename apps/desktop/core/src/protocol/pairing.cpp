/*
 * Makes the codes, ids, links and digests used in pairing, and reads back what a user types or
 * scans. Commitments, short authentication strings and MACs all hash a text built by labelled,
 * whose differing first lines keep a digest made for one purpose from serving another. encode_qr
 * and parse_link are two halves of one format and have to change together, as do qr_mac and
 * qr_mac_ok. Nothing is kept between calls.
 */
#include "protocol/pairing.hpp"

#include <algorithm>
#include <cstdio>
#include <cstdlib>

#include "base/base64url.hpp"
#include "base/crypto.hpp"
#include "base/log.hpp"
#include "base/unicode.hpp"

namespace korvexa::protocol {

namespace {

constexpr std::string_view kLinkMarker = "#pair=";

// Joins label and fields with line feeds, none at the end: label "x" with fields "a" and "b" gives
// "x\na\nb". Both devices must pass the fields in the same order to get the same digest.
std::string labelled(std::string_view label, std::initializer_list<std::string_view> fields) {
  std::size_t size = label.size();
  for (auto f : fields)
    size += 1 + f.size();
  std::string text;
  text.reserve(size);
  text += label;
  for (auto f : fields) {
    text += '\n';
    text += f;
  }
  return text;
}

bool ascii_digit(char c) {
  return c >= '0' && c <= '9';
}
bool ascii_hex(char c) {
  return ascii_digit(c) || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
}

bool six_digits(std::string_view s) {
  return s.size() == 6 && std::all_of(s.begin(), s.end(), ascii_digit);
}

// Takes the text after the marker, which must be code, id and key with exactly two dots between
// them. The id may use either case of hex and is returned as written; for the key only the length
// is checked.
std::optional<PairInput> parse_link(std::string_view fields) {
  const auto first = fields.find('.');
  if (first == std::string_view::npos) return std::nullopt;
  const auto second = fields.find('.', first + 1);
  if (second == std::string_view::npos) return std::nullopt;
  if (fields.find('.', second + 1) != std::string_view::npos) return std::nullopt;
  const auto code = fields.substr(0, first);
  const auto id = fields.substr(first + 1, second - first - 1);
  const auto key = fields.substr(second + 1);
  if (!six_digits(code)) return std::nullopt;
  if (id.size() != 32 || !std::all_of(id.begin(), id.end(), ascii_hex)) return std::nullopt;
  if (key.size() < 16 || key.size() > 64) return std::nullopt;
  return PairInput{std::string(code), std::string(id), std::string(key)};
}

// Drops hyphens and white space wherever they stand, so "123-456" and " 12 34 56 " both give
// "123456". Any other character is kept and makes the digit check fail.
std::optional<PairInput> parse_code(std::string_view text) {
  std::string kept;
  for (std::size_t offset = 0; offset < text.size();) {
    const unicode::Scalar c = unicode::decode(text, offset);
    if (c.value != U'-' && !(c.valid && unicode::is_white_space(c.value))) {
      // Stops as soon as a seventh byte would be kept, so a long pasted text is not collected
      // first.
      if (kept.size() + c.size > 6) return std::nullopt;
      kept.append(text.substr(offset, c.size));
    }
    offset += c.size;
  }
  if (!six_digits(kept)) return std::nullopt;
  return PairInput{std::move(kept), std::nullopt, std::nullopt};
}

}  // namespace

std::string commitment(std::string_view a, std::string_view b) {
  return base64url::encode(crypto::sha256(labelled("korvexa-commit-v1", {a, b})));
}

std::string short_auth_string(std::string_view a, std::string_view b, std::string_view c,
                              std::string_view d) {
  const auto digest = crypto::sha256(labelled("korvexa-sas-v1", {a, b, c, d}));
  // Takes the first four digest bytes as a big-endian number, so that every machine derives the
  // same digits.
  const std::uint32_t n = (std::uint32_t{digest[0]} << 24) | (std::uint32_t{digest[1]} << 16) |
                          (std::uint32_t{digest[2]} << 8) | std::uint32_t{digest[3]};
  char out[8];
  // Leading zeros are kept: n = 1000042 leaves 42 and gives "000042". Six digits and the
  // terminator fit in the 8 bytes.
  std::snprintf(out, sizeof out, "%06u", static_cast<unsigned>(n % 1000000));
  return std::string(out, 6);
}

std::string encode_qr(std::string_view base, std::string_view code, std::string_view id,
                      std::string_view key) {
  // Trailing slashes go first, so that a base with or without them yields exactly one before the
  // marker.
  while (!base.empty() && base.back() == '/')
    base.remove_suffix(1);
  std::string link;
  link.reserve(base.size() + 1 + kLinkMarker.size() + code.size() + id.size() + key.size() + 2);
  link += base;
  link += '/';
  link += kLinkMarker;
  link += code;
  link += '.';
  link += id;
  link += '.';
  link += key;
  return link;
}

std::optional<PairInput> parse_pair_input(std::string_view text) {
  const std::string_view trimmed = unicode::trim(text);
  const auto marker = trimmed.find(kLinkMarker);
  // Once a link marker is there, the input is a link or nothing.
  if (marker != std::string_view::npos)
    return parse_link(trimmed.substr(marker + kLinkMarker.size()));
  return parse_code(text);
}

std::array<std::uint8_t, 32> qr_mac(std::span<const std::uint8_t> key, std::string_view a,
                                    std::string_view b, std::string_view c) {
  return crypto::hmac_sha256(key, crypto::as_bytes(labelled("korvexa-qr-v1", {a, b, c})));
}

std::array<std::uint8_t, 32> qr_mac(std::string_view key, std::string_view a, std::string_view b,
                                    std::string_view c) {
  // The key text's own bytes are the MAC key; it is not base64url-decoded first.
  return qr_mac(crypto::as_bytes(key), a, b, c);
}

bool qr_mac_ok(std::span<const std::uint8_t> key, std::string_view a, std::string_view b,
               std::string_view c, std::string_view mac) {
  const auto given = base64url::decode(mac);
  // Undecodable text or a wrong length is a plain mismatch. The comparison that follows takes time
  // independent of where the bytes differ.
  if (!given || given->size() != 32) return false;
  return crypto::constant_time_equal(*given, qr_mac(key, a, b, c));
}

bool qr_mac_ok(std::string_view key, std::string_view a, std::string_view b, std::string_view c,
               std::string_view mac) {
  return qr_mac_ok(crypto::as_bytes(key), a, b, c, mac);
}

std::string random_code() {
  // t * 10^6 / 2^32 is uniform once the products whose low half falls in
  // the short last band are drawn again.
  std::uint64_t product = 0;
  // The high half of the product is the code, 0 to 999999. Accepting low halves below 4096000000,
  // which is 4096 * 10^6, leaves exactly 4096 values of t for each code; about one draw in 22 is
  // repeated.
  do {
    std::array<std::uint8_t, 4> bytes{};
    if (!crypto::fill_random(bytes)) {
      log::target("korvexa_core::protocol").critical("random_code: no random source");
      std::abort();
    }
    const std::uint32_t t = (std::uint32_t{bytes[0]} << 24) | (std::uint32_t{bytes[1]} << 16) |
                            (std::uint32_t{bytes[2]} << 8) | std::uint32_t{bytes[3]};
    product = std::uint64_t{t} * 1'000'000u;
  } while ((product & 0xffff'ffffu) > 0xf423'ffffu);
  char out[8];
  std::snprintf(out, sizeof out, "%06u", static_cast<unsigned>(product >> 32));
  return std::string(out, 6);
}

// 16 random bytes written as 32 hex digits, the id length that parse_link accepts.
std::string random_id() {
  std::array<std::uint8_t, 16> bytes{};
  if (!crypto::fill_random(bytes)) {
    // Ids that others could guess would let them address transfers; there is
    // no safe way to go on.
    log::target("korvexa_core::protocol").critical("random_id: no random source");
    std::abort();
  }
  return crypto::hex(bytes);
}

}  // namespace korvexa::protocol
