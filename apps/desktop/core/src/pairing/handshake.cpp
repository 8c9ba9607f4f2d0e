// The pairing handshake, as functions of one pairing: accepting the peer's
// card, the nonce exchange bound by the creator's commitment, the short
// authentication string and the signed acceptances.

#include "base/base64url.hpp"
#include "identity/identity.hpp"
#include "pairing/pairing.hpp"
#include "protocol/pairing.hpp"
#include "protocol/signature.hpp"
#include "validation/validation.hpp"

namespace korvexa {
namespace {

// What each side signs: its own id, the other side's id, the string both saw.
std::string pairing_text(std::string_view signer, std::string_view other, std::string_view sas) {
  std::string text = "korvexa-pair-v1\n";
  text += signer;
  text += '\n';
  text += other;
  text += '\n';
  text += sas;
  return text;
}

// A nonce as Pairing makes them: 16 bytes in base64url, 22 characters.
bool well_formed_nonce(std::string_view text) {
  if (text.size() != 22) return false;
  Result<std::vector<std::uint8_t>> bytes = base64url::decode(text);
  return bytes && bytes->size() == 16;
}

}  // namespace

Pairing::Messages Pairing::on_peer(const Identity& me, PeerInfo card, std::string peer_commit) {
  // A finished pairing stays finished: a late card must not start it again.
  if (final()) return {};
  // The key must be a point of the curve, not only 65 bytes that hash to
  // the id: its signatures are what the whole pairing rests on.
  Result<std::string> derived = protocol::device_id_from_key(card.public_key);
  if (!derived || *derived != card.device_id) return fail("bad-identity");
  if (card.device_id == me.device_id()) return fail("bad-identity");
  if (expected_id && *expected_id != card.device_id) return fail("qr-mismatch");

  card.name = validation::clean_display_name(card.name, "KORVEXA");
  card.os = validation::clean_display_name(card.os, "?");
  stage = Stage::exchange;
  commit = std::move(peer_commit);
  peer = std::move(card);

  if (role == Role::creator) return {};
  json::SortedValue message{{"k", "nonce"}, {"nonce", nonce}};
  if (qr_key) {
    const auto mac = protocol::qr_mac(*qr_key, peer->public_key, me.public_key(), nonce);
    message["mac"] = base64url::encode(mac);
  }
  return {std::move(message)};
}

Pairing::Messages Pairing::on_message(const Identity& me, const json::Value& data) {
  if (!peer || final()) return {};
  const std::string kind = json::text_field(data, "k");

  if (kind == "reject") return fail("rejected");

  if (kind == "nonce") {
    if (role != Role::creator || stage != Stage::exchange || peer_nonce_taken) return {};
    std::string given = json::text_field(data, "nonce");
    if (!well_formed_nonce(given)) return {};
    peer_nonce_taken = true;
    peer_nonce = std::move(given);
    const json::Value* mac = json::member(data, "mac");
    if (mac && mac->is_string() && qr_key) {
      if (!protocol::qr_mac_ok(*qr_key, me.public_key(), peer->public_key, peer_nonce,
                               mac->get_ref<const std::string&>()))
        return fail("qr-mismatch");
      qr_verified = true;
    }
    sas = protocol::short_auth_string(me.public_key(), peer->public_key, nonce, peer_nonce);
    stage = Stage::confirm;
    return {json::SortedValue{{"k", "reveal"}, {"nonce", nonce}}};
  }

  if (kind == "reveal") {
    if (role != Role::joiner || stage != Stage::exchange || peer_nonce_taken) return {};
    peer_nonce_taken = true;
    peer_nonce = json::text_field(data, "nonce");
    if (protocol::commitment(peer_nonce, peer->public_key) != commit) return fail("bad-commit");
    sas = protocol::short_auth_string(peer->public_key, me.public_key(), peer_nonce, nonce);
    qr_verified = qr_key.has_value();
    stage = Stage::confirm;
    if (pending_sig) {
      std::string sig = std::move(*pending_sig);
      pending_sig.reset();
      check_accept(me.device_id(), sig);
    }
    return {};
  }

  if (kind == "accept") {
    std::string sig = json::text_field(data, "sig");
    if (stage == Stage::exchange)
      pending_sig = std::move(sig);
    else
      check_accept(me.device_id(), sig);
    return {};
  }
  return {};
}

void Pairing::check_accept(std::string_view own_id, std::string_view sig) {
  if (!peer) return;
  if (!protocol::verify(peer->public_key, pairing_text(peer->device_id, own_id, sas), sig)) {
    fail("bad-signature");
    return;
  }
  peer_confirmed = true;
  if (we_confirmed) stage = Stage::done;
}

Pairing::Messages Pairing::confirm(const Identity& me, bool yes) {
  if (stage != Stage::confirm || !peer) return {};
  if (!yes) {
    fail("declined");
    return {json::SortedValue{{"k", "reject"}}};
  }
  we_confirmed = true;
  std::string sig = me.sign(pairing_text(me.device_id(), peer->device_id, sas));
  stage = peer_confirmed ? Stage::done : Stage::waiting_peer;
  return {json::SortedValue{{"k", "accept"}, {"sig", std::move(sig)}}};
}

}  // namespace korvexa
