/*
 * Writes, reads, signs and checks the envelopes that carry signaling messages. Sealing turns the
 * body into text, signs a text built from the addresses and a digest of that body, and serialises
 * the result. Checking rebuilds the same text from the received fields, so both sides depend on
 * signal_message producing identical bytes. Reading an envelope does not check its signature;
 * signed_by is a separate call.
 */
#include "protocol/envelope.hpp"

#include "base/base64url.hpp"
#include "base/crypto.hpp"
#include "identity/identity.hpp"
#include "protocol/signature.hpp"

namespace korvexa::protocol {

auto json_fields(std::type_identity<Envelope>) {
  using E = Envelope;
  return json::fields(json::field("v", &E::v), json::field("sid", &E::sid),
                      json::field("kind", &E::kind), json::field("from", &E::from),
                      json::field("to", &E::to), json::field("body", &E::body),
                      json::field("sig", &E::sig));
}

namespace {

std::string seal_text(const Identity& identity, std::string_view to, std::string_view sid,
                      std::string_view kind, std::string body) {
  Envelope envelope;
  envelope.sid = sid;
  envelope.kind = kind;
  envelope.from = identity.device_id();
  envelope.to = to;
  // Signing has to come before the move below, which empties body, and after "from" is set,
  // because the signed text includes it.
  envelope.sig = identity.sign(signal_message(envelope.from, to, sid, kind, body));
  envelope.body = std::move(body);
  return envelope.serialize();
}

}  // namespace

Result<Envelope> Envelope::deserialize(std::string_view message) {
  // Unknown keys are skipped whatever their value, even when repeated.
  return json::read_text<Envelope>(
      message, json::ParseOptions{json::kDefaultMaxDepth, json::DuplicateKeys::mark});
}

std::string Envelope::serialize() const {
  return json::write(*this);
}

bool Envelope::signed_by(std::string_view public_key) const {
  return verify(public_key, signal_message(from, to, sid, kind, body), sig);
}

std::string signal_message(std::string_view from, std::string_view to, std::string_view sid,
                           std::string_view kind, std::string_view body) {
  // The body enters as a digest of fixed length, 43 characters for 32 bytes without padding, so
  // the signed text stays short however long the body is.
  const std::string body_digest = base64url::encode(crypto::sha256(body));
  std::string text;
  // 18 is the length of the first line with its line feed; the closing 5 leaves room for the
  // separators.
  text.reserve(18 + from.size() + to.size() + sid.size() + kind.size() + body_digest.size() + 5);
  text += "korvexa-signal-v1\n";
  text += from;
  text += '\n';
  text += to;
  text += '\n';
  text += sid;
  text += '\n';
  text += kind;
  text += '\n';
  text += body_digest;
  return text;
}

std::string seal_signal(const Identity& identity, std::string_view to, std::string_view sid,
                        std::string_view kind, const json::Value& body) {
  // A plain Value is sorted while it is written; the SortedValue overload below can use the
  // ordinary dump.
  return seal_text(identity, to, sid, kind, json::dump_sorted(body));
}

std::string seal_signal(const Identity& identity, std::string_view to, std::string_view sid,
                        std::string_view kind, const json::SortedValue& body) {
  return seal_text(identity, to, sid, kind, json::dump(body));
}

Result<std::vector<std::uint8_t>> unb64u(std::string_view text) {
  return base64url::decode(text);
}

}  // namespace korvexa::protocol
