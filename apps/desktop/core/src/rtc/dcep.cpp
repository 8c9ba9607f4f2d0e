/*
 * Turns DCEP control messages into bytes and back, with multi-byte fields in network byte order.
 * encode writes an open message field by field; decode checks the type byte, the header size, the
 * channel type and the exact total length before it returns a result, so malformed input comes
 * back as an error and not as a half-filled message. No state is kept between calls.
 */
#include "rtc/dcep.hpp"

namespace korvexa::rtc::dcep {
namespace {

constexpr std::uint8_t kTypeAck = 0x02;
constexpr std::uint8_t kTypeOpen = 0x03;
// 1 type + 1 channel type + 2 priority + 4 reliability + 2 label length + 2 protocol length.
constexpr std::size_t kOpenHeader = 12;

void put16(std::vector<std::uint8_t>& b, std::uint16_t v) {
  b.push_back(static_cast<std::uint8_t>(v >> 8));
  b.push_back(static_cast<std::uint8_t>(v));
}

// Does no bounds check: decode calls it only after making sure that the 12 header bytes are there.
std::uint16_t get16(std::span<const std::uint8_t> b, std::size_t at) {
  return static_cast<std::uint16_t>((b[at] << 8) | b[at + 1]);
}

}  // namespace

std::vector<std::uint8_t> encode(const Open& open) {
  // RFC 8832 §5.1: type, channel type, priority, reliability parameter,
  // label length, protocol length, label, protocol.
  std::vector<std::uint8_t> b;
  b.reserve(kOpenHeader + open.label.size() + open.protocol.size());
  b.push_back(kTypeOpen);
  b.push_back(open.channel_type);
  put16(b, open.priority);
  put16(b, static_cast<std::uint16_t>(open.reliability >> 16));
  put16(b, static_cast<std::uint16_t>(open.reliability));
  put16(b, static_cast<std::uint16_t>(open.label.size()));
  put16(b, static_cast<std::uint16_t>(open.protocol.size()));
  b.insert(b.end(), open.label.begin(), open.label.end());
  b.insert(b.end(), open.protocol.begin(), open.protocol.end());
  return b;
}

std::vector<std::uint8_t> encode_ack() {
  return {kTypeAck};
}

Result<Message> decode(std::span<const std::uint8_t> bytes) {
  if (bytes.empty()) return fail("dcep: empty message");
  if (bytes[0] == kTypeAck) {
    if (bytes.size() != 1) return fail("dcep: bad ack");
    return Message{Ack{}};
  }
  if (bytes[0] != kTypeOpen) return fail("dcep: unknown message type");
  if (bytes.size() < kOpenHeader) return fail("dcep: short open");
  Open o;
  o.channel_type = bytes[1];
  // The high bit means unordered; the low bits choose reliable, limited retransmissions or limited
  // lifetime.
  switch (o.channel_type) {
    case 0x00:
    case 0x80:
    case 0x01:
    case 0x81:
    case 0x02:
    case 0x82:
      break;
    default:
      return fail("dcep: bad channel type");
  }
  o.priority = get16(bytes, 2);
  o.reliability = (static_cast<std::uint32_t>(get16(bytes, 4)) << 16) | get16(bytes, 6);
  std::size_t label_len = get16(bytes, 8);
  std::size_t proto_len = get16(bytes, 10);
  // The match must be exact, so trailing bytes are refused too: label length 4 with protocol
  // length 0 needs 16 bytes.
  if (bytes.size() != kOpenHeader + label_len + proto_len) return fail("dcep: bad open length");
  auto* p = reinterpret_cast<const char*>(bytes.data()) + kOpenHeader;
  o.label.assign(p, label_len);
  o.protocol.assign(p + label_len, proto_len);
  return Message{std::move(o)};
}

}  // namespace korvexa::rtc::dcep
