#pragma once
// The small, stateless pieces that pairing rests on: commitments, the
// six-digit short authentication string, the pairing link and its parser,
// the MAC proving knowledge of the link's QR key, and random ids. Every text
// that is hashed or MACed is a versioned label and fields joined by line
// feeds, with no line feed at the end.

#include <array>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>

namespace korvexa::protocol {

// base64url (43 characters) of SHA-256("korvexa-commit-v1\na\nb").
[[nodiscard]] std::string commitment(std::string_view a, std::string_view b);

// Six decimal digits: the first four bytes of SHA-256("korvexa-sas-v1\na\nb\nc\nd"),
// big-endian, modulo 1000000, zero-padded. Equal on both devices only when
// both pass the same texts in the same order.
[[nodiscard]] std::string short_auth_string(std::string_view a, std::string_view b,
                                            std::string_view c, std::string_view d);

// base (trailing "/" removed) + "/#pair=" + code + "." + id + "." + key.
[[nodiscard]] std::string encode_qr(std::string_view base, std::string_view code,
                                    std::string_view id, std::string_view key);

// What the user scanned or typed.
struct PairInput {
  std::string code;                // six ASCII digits
  std::optional<std::string> id;   // creator's device id, as written (from a link)
  std::optional<std::string> key;  // QR key, 16 to 64 bytes (from a link)

  bool operator==(const PairInput&) const = default;
};

// A pairing link (anything, then "#pair=", then code.id.key), after trimming
// white space; or else six digits, white space and "-" anywhere ignored.
[[nodiscard]] std::optional<PairInput> parse_pair_input(std::string_view text);

// HMAC-SHA256 keyed with `key` over "korvexa-qr-v1\na\nb\nc". The pairing keys
// it with the bytes of the QR key text, as they stand.
[[nodiscard]] std::array<std::uint8_t, 32> qr_mac(std::span<const std::uint8_t> key,
                                                  std::string_view a, std::string_view b,
                                                  std::string_view c);
[[nodiscard]] std::array<std::uint8_t, 32> qr_mac(std::string_view key, std::string_view a,
                                                  std::string_view b, std::string_view c);

// Whether `mac` is the base64url (strict) of exactly qr_mac(key, a, b, c);
// compared in constant time.
[[nodiscard]] bool qr_mac_ok(std::span<const std::uint8_t> key, std::string_view a,
                             std::string_view b, std::string_view c, std::string_view mac);
[[nodiscard]] bool qr_mac_ok(std::string_view key, std::string_view a, std::string_view b,
                             std::string_view c, std::string_view mac);

// A pairing code: six decimal digits, each of the million codes equally
// likely, from the system's secure random source. Without a random source
// the process stops, as for random_id.
[[nodiscard]] std::string random_code();

// 16 bytes from the system's secure random source as 32 lowercase hex
// characters. Without a random source the process cannot work safely and
// stops.
[[nodiscard]] std::string random_id();

}  // namespace korvexa::protocol
