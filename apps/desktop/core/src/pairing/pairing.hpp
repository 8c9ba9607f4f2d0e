#pragma once
// The pairing in progress: the record the engine keeps in its pairing slot,
// and the handshake as functions of that one record. Every function here
// changes the record and returns the inner messages ({"k": ...}) to send to
// the peer; the engine applies them inside a pairing step (Inner::pairing_step)
// under the slot's lock and delivers what they return.
//
// The handshake: the joiner learns the creator's card and a commitment to the
// creator's nonce, sends its own nonce (with a MAC proving it holds the QR key
// when it scanned the pairing link), the creator reveals its nonce, both show
// the same six-digit short authentication string, and each user's yes travels
// as a signature the other side checks with the key from the card.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/json.hpp"
#include "identity/peer_info.hpp"
#include "rt/channel.hpp"
#include "views.hpp"

namespace korvexa {

class Identity;

namespace pairing {

enum class Role : std::uint8_t { creator, joiner };

enum class Stage : std::uint8_t {
  starting,      // the creator waits for its code, the joiner for the creator's card
  code,          // the creator holds a code and waits for a joiner
  exchange,      // the peer's card is accepted; nonces are being exchanged
  confirm,       // the short authentication string is shown
  waiting_peer,  // the local user accepted; the peer's acceptance is awaited
  done,          // both accepted; the peer is stored as trusted
  failed,        // ended; the record's error says why
};

[[nodiscard]] std::string_view word(Role role);
[[nodiscard]] std::string_view word(Stage stage);

// Inner messages to the peer, in order.
using Messages = std::vector<json::SortedValue>;

// How long a code stays valid.
inline constexpr std::int64_t kCodeLifetimeMs = 300'000;

// The card under "peer" of a message; all five fields empty when there is
// none or it does not read (which the identity check then refuses).
[[nodiscard]] PeerInfo peer_of(const json::Value& message);
// The card as messages carry it (keys in ascending order).
[[nodiscard]] json::SortedValue card(const PeerInfo& info);

// 16 bytes of the secure random source in base64url (22 characters).
[[nodiscard]] std::string random_token();

}  // namespace pairing

struct Pairing {
  using Role = pairing::Role;
  using Stage = pairing::Stage;
  using Messages = pairing::Messages;

  // Stage "starting", a fresh nonce, the code valid for 5 minutes from now.
  Pairing(Role role, std::optional<rt::Sender<std::string>> link);

  // Fails with `code` unless already done or failed (the first failure
  // wins). No message: it serves as a step.
  Messages fail(std::string_view code);
  [[nodiscard]] bool final() const { return stage == Stage::done || stage == Stage::failed; }
  [[nodiscard]] PairingView view() const;

  // Accepts the peer's card (and, on the joiner, the creator's commitment):
  // the key must name the card's device id, not this device's, and the one a
  // scanned link or a chosen device expects. The joiner answers "nonce".
  Messages on_peer(const Identity& me, PeerInfo card, std::string peer_commit);
  // One inner message from the peer.
  Messages on_message(const Identity& me, const json::Value& data);
  // The peer's signature over the pairing text; done once both accepted.
  void check_accept(std::string_view own_id, std::string_view sig);
  // The local user's answer to the short authentication string.
  Messages confirm(const Identity& me, bool yes);

  // Distinguishes this pairing from any other of the process, so that work
  // started for one never lands on a later one in the same slot.
  std::uint64_t serial;

  std::string code;
  std::string qr;
  std::string nonce;
  std::string peer_nonce;
  std::string commit;  // joiner: the creator's commitment
  std::string sas;
  std::string error;  // while failed
  std::optional<PeerInfo> peer;
  std::optional<std::string> qr_key;
  std::optional<std::string> expected_id;  // joiner: the creator it must be
  std::optional<std::string> pending_sig;  // an acceptance that came before the string
  Role role;
  Stage stage = Stage::starting;
  std::int64_t expires_at;
  std::optional<rt::Sender<std::string>> link;  // the LAN link it runs over
  std::uint32_t wrong_knocks = 0;
  bool qr_verified = false;
  bool we_confirmed = false;
  bool peer_confirmed = false;
  bool missed = false;
  // The peer's nonce ("nonce" on the creator, "reveal" on the joiner) was
  // taken. Only one is ever acted on: an empty or repeated one must not make
  // the creator reveal its nonce and then accept a nonce chosen after seeing
  // it, which would let a party in the path steer the string.
  bool peer_nonce_taken = false;
};

}  // namespace korvexa
