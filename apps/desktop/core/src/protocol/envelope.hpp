#pragma once
// Signed envelopes: how paired devices send each other messages outside a
// data channel (session offers and answers, ICE candidates, pokes, unpair
// notices), over a LAN link or the signaling service alike.
//
// The signature covers "korvexa-signal-v1", from, to, sid, kind and the
// base64url SHA-256 of the body text, joined by line feeds. The body enters
// only as the exact text carried in "body": a body re-serialised in any way
// no longer verifies.

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "base/json.hpp"
#include "base/result.hpp"

namespace korvexa {
class Identity;
}

namespace korvexa::protocol {

struct Envelope {
  std::uint8_t v = 1;
  std::string sid;  // the session the message belongs to; "-" for none
  std::string kind;
  std::string from;  // sender's device id
  std::string to;    // addressee's device id
  std::string body;  // the payload's compact JSON text
  std::string sig;   // base64url, 86 characters

  // Strict reading of a received message: one object with all seven keys
  // once each (others skipped), "v" an integer 0..255, the rest strings; or
  // an array of the seven in order.
  [[nodiscard]] static Result<Envelope> deserialize(std::string_view message);
  // Compact JSON, keys in the order v, sid, kind, from, to, body, sig.
  [[nodiscard]] std::string serialize() const;

  // Whether "sig" is the signature, under this public key, of the signed text
  // rebuilt from the fields as received. Says nothing about "v" or "to".
  [[nodiscard]] bool signed_by(std::string_view public_key) const;

  bool operator==(const Envelope&) const = default;
};

// The signed text of an envelope.
[[nodiscard]] std::string signal_message(std::string_view from, std::string_view to,
                                         std::string_view sid, std::string_view kind,
                                         std::string_view body);

// The envelope text from this device to `to`, the body written compact with
// the keys of every object in ascending byte order.
[[nodiscard]] std::string seal_signal(const Identity& identity, std::string_view to,
                                      std::string_view sid, std::string_view kind,
                                      const json::Value& body);
[[nodiscard]] std::string seal_signal(const Identity& identity, std::string_view to,
                                      std::string_view sid, std::string_view kind,
                                      const json::SortedValue& body);

// Strict base64url decoding (no padding, canonical last character); the
// error carries the decoder's message.
[[nodiscard]] Result<std::vector<std::uint8_t>> unb64u(std::string_view text);

}  // namespace korvexa::protocol
