#pragma once
// The data channel establishment protocol (RFC 8832) and the payload protocol
// identifiers of data-channel messages (RFC 8831 §8).

#include <cstdint>
#include <span>
#include <string>
#include <variant>
#include <vector>

#include "base/result.hpp"

namespace korvexa::rtc::dcep {

inline constexpr std::uint32_t kPpidControl = 50;
inline constexpr std::uint32_t kPpidString = 51;
inline constexpr std::uint32_t kPpidBinary = 53;
// RFC 8831 §6.6: SCTP cannot carry an empty user message, so an empty one
// travels as one zero byte under these identifiers.
inline constexpr std::uint32_t kPpidStringEmpty = 56;
inline constexpr std::uint32_t kPpidBinaryEmpty = 57;

// RFC 8832 §5.1 channel types.
inline constexpr std::uint8_t kReliable = 0x00;
inline constexpr std::uint8_t kReliableUnordered = 0x80;

struct Open {
  std::uint8_t channel_type = kReliable;
  std::uint16_t priority = 0;
  std::uint32_t reliability = 0;
  std::string label;
  std::string protocol;
};

struct Ack {};

using Message = std::variant<Open, Ack>;

[[nodiscard]] std::vector<std::uint8_t> encode(const Open& open);
[[nodiscard]] std::vector<std::uint8_t> encode_ack();
[[nodiscard]] Result<Message> decode(std::span<const std::uint8_t> bytes);

}  // namespace korvexa::rtc::dcep
