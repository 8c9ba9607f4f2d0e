// The pairing record: creating, failing and showing it, and the card that
// pairing messages carry.

#include <array>
#include <atomic>
#include <cstdlib>

#include "base/base64url.hpp"
#include "base/clock.hpp"
#include "base/crypto.hpp"
#include "base/log.hpp"
#include "pairing/pairing.hpp"

namespace korvexa {
namespace pairing {

std::string_view word(Role role) {
  return role == Role::creator ? "creator" : "joiner";
}

std::string_view word(Stage stage) {
  switch (stage) {
    case Stage::starting:
      return "starting";
    case Stage::code:
      return "code";
    case Stage::exchange:
      return "exchange";
    case Stage::confirm:
      return "confirm";
    case Stage::waiting_peer:
      return "waitingPeer";
    case Stage::done:
      return "done";
    case Stage::failed:
      return "failed";
  }
  // Reached only by a value that matches no case above; it reads as a failed pairing.
  return "failed";
}

// A missing or unparsable card gives a default PeerInfo instead of an error, so the result does
// not prove that the message carried one.
PeerInfo peer_of(const json::Value& message) {
  const json::Value* value = json::member(message, "peer");
  if (!value) return PeerInfo{};
  Result<PeerInfo> info = PeerInfo::from_json(*value);
  return info ? std::move(*info) : PeerInfo{};
}

json::SortedValue card(const PeerInfo& info) {
  return json::to_sorted(info.to_json());
}

// Each call yields 16 random bytes (128 bits) as text. The Pairing constructor takes its nonce
// from here, start_pairing its qr_key.
std::string random_token() {
  std::array<std::uint8_t, 16> bytes{};
  if (!crypto::fill_random(bytes)) {
    // Nonces and keys that others could guess would let them pair in the
    // user's place; there is no safe way to go on.
    log::target("korvexa_core::engine").critical("pairing: no random source");
    std::abort();
  }
  return base64url::encode(bytes);
}

}  // namespace pairing

namespace {
std::atomic<std::uint64_t> next_serial{1};
}

// The serial lets pairing_step tell, after it has released the lock, whether the slot still holds
// the same pairing. Relaxed order is enough because only uniqueness matters.
Pairing::Pairing(Role role, std::optional<rt::Sender<std::string>> link)
    : serial(next_serial.fetch_add(1, std::memory_order_relaxed)),
      nonce(pairing::random_token()),
      role(role),
      expires_at(now_ms() + pairing::kCodeLifetimeMs),
      link(std::move(link)) {}

// A pairing that is already final keeps its stage and error, so a late "expired" cannot overwrite
// an earlier result. The empty message list lets a step end with a plain return of this call.
Pairing::Messages Pairing::fail(std::string_view why) {
  if (!final()) {
    stage = Stage::failed;
    error = std::string(why);
  }
  return {};
}

PairingView Pairing::view() const {
  PairingView v;
  v.role = std::string(pairing::word(role));
  v.stage = std::string(pairing::word(stage));
  v.code = code;
  v.qr = qr;
  v.expires_at = expires_at;
  if (peer) v.peer = PeerView{peer->name, peer->type, peer->os};
  v.sas = sas;
  v.qr_verified = qr_verified;
  v.error = error;
  return v;
}

}  // namespace korvexa
