#pragma once
// Multicast DNS messages (RFC 1035 §4 with the RFC 6762 bits): a strict
// reader for packets from the network and a writer for our own.
//
// Names are held as dotted text with a trailing "." ("a._korvexa._tcp.local.");
// a "." or "\" inside a label is escaped with "\". Compare names with
// same_name: DNS names compare without regard to ASCII case.

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/result.hpp"

namespace korvexa::net::mdns {

namespace rr {
inline constexpr std::uint16_t A = 1;
inline constexpr std::uint16_t PTR = 12;
inline constexpr std::uint16_t TXT = 16;
inline constexpr std::uint16_t AAAA = 28;
inline constexpr std::uint16_t SRV = 33;
inline constexpr std::uint16_t ANY = 255;
inline constexpr std::uint16_t IN = 1;
}  // namespace rr

struct Question {
  std::string name{};
  std::uint16_t type = 0;
  bool unicast_response = false;  // the QU bit (RFC 6762 §5.4)
};

struct Record {
  std::string name{};
  std::uint16_t type = 0;
  std::uint16_t klass = rr::IN;
  bool cache_flush = false;  // RFC 6762 §10.2
  std::uint32_t ttl = 0;
  // PTR: the target; SRV: the host.
  std::string target{};
  std::uint16_t priority = 0, weight = 0, port = 0;  // SRV
  // TXT: the strings; A and AAAA: the 4 or 16 address bytes in `address`.
  std::vector<std::string> txt{};
  std::string address{};
  // Any other type: the raw data, kept so that it can be compared.
  std::string raw{};

  // The data of the record in a form that compares equal exactly when the
  // data is the same (names without regard to case).
  [[nodiscard]] std::string data_key() const;
};

struct Message {
  std::uint16_t id = 0;
  bool response = false;
  std::vector<Question> questions{};
  std::vector<Record> answers{};
  std::vector<Record> authority{};
  std::vector<Record> additional{};
};

// Reads one packet. Refused, with a short reason: a header that does not fit,
// counts that the packet cannot hold, names with compression loops or
// pointers that do not point back into the packet, labels over 63 or names
// over 255 bytes, records or TXT strings that run past their data, A or AAAA
// data of the wrong size, an opcode or response code other than 0, bytes
// left over after the last record.
[[nodiscard]] Result<Message> read(std::span<const std::uint8_t> packet);

// Writes the message without name compression. Names must be valid (labels
// of 1 to 63 bytes, at most 255 bytes in all); an invalid name is an error.
[[nodiscard]] Result<std::vector<std::uint8_t>> write(const Message& message);

// DNS names are equal without regard to ASCII case.
[[nodiscard]] bool same_name(std::string_view a, std::string_view b) noexcept;
[[nodiscard]] std::string lower_name(std::string_view name);

// A label written as part of a dotted name ("." and "\" escaped).
[[nodiscard]] std::string escape_label(std::string_view label);
// The first label of a dotted name, unescaped, and the rest of the name.
[[nodiscard]] std::pair<std::string, std::string> split_first(std::string_view name);

// TXT strings as entries: "key=value" gives a value, "key" alone none. Keys
// compare without regard to case; the first occurrence of a key wins;
// strings beginning with "=" are skipped (RFC 6763 §6.4).
using TxtEntries = std::vector<std::pair<std::string, std::optional<std::string>>>;
[[nodiscard]] TxtEntries txt_entries(const std::vector<std::string>& strings);
[[nodiscard]] std::vector<std::string> txt_strings(const TxtEntries& entries);

}  // namespace korvexa::net::mdns
