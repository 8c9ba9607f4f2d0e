// Starting and joining pairings, and running them through the signaling
// service: the creator's code and link, the introductions, the relayed inner
// messages, expiry and errors.

#include "base/clock.hpp"
#include "engine/inner.hpp"
#include "protocol/pairing.hpp"
#include "validation/validation.hpp"

namespace korvexa {
namespace {

using pairing::Role;
using pairing::Stage;

// A step for a pairing that runs through the service: the slot may have
// been refilled with a LAN pairing, or the pairing ended, since the look.
template <class F>
auto through_service(F step) {
  return [step = std::move(step)](Pairing& p) mutable {
    if (p.link || p.final()) return pairing::Messages{};
    return step(p);
  };
}

std::string lower(std::string text) {
  for (char& c : text)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  return text;
}

}  // namespace

void Inner::start_pairing() {
  close_pairing();
  Pairing p(Role::creator, std::nullopt);
  p.qr_key = pairing::random_token();
  // Sent, not kept: the creator checks nothing against it.
  const std::string commitment = protocol::commitment(p.nonce, identity.public_key());
  begin(std::move(p));
  if (server_send(json::SortedValue{{"commit", commitment}, {"t", "pair-create"}})) return;

  const bool local = lan_state() == "on" && settings().visible;
  pairing_step([&](Pairing& p) {
    if (!local) return p.fail("offline");
    p.code = protocol::random_code();
    p.stage = Stage::code;
    return pairing::Messages{};
  });
}

void Inner::join_pairing(std::string_view input) {
  close_pairing();
  Pairing p(Role::joiner, std::nullopt);
  std::optional<protocol::PairInput> parsed = protocol::parse_pair_input(input);
  if (!parsed) {
    p.fail("bad-code");
    begin(std::move(p));
    return;
  }
  p.code = parsed->code;
  // A link may write the id in capitals; cards carry it in lower case.
  if (parsed->id) p.expected_id = lower(*parsed->id);
  p.qr_key = parsed->key;
  const std::string code = p.code;
  begin(std::move(p));
  if (!server_send(json::SortedValue{{"code", code}, {"t", "pair-join"}})) knock_nearby(code);
}

void Inner::on_pair_server(json::Value msg) {
  // A pairing over a LAN link, or one that has ended, takes nothing from
  // the service.
  const bool takes =
      pairing.with([](std::optional<Pairing>& p) { return p && !p->link && !p->final(); });
  if (!takes) return;
  const json::Value* t = json::member(msg, "t");
  if (!t || !t->is_string()) return;
  const std::string& kind = t->get_ref<const std::string&>();

  if (kind == "pair-code") {
    const std::string code = json::text_field(msg, "code");
    pairing_step(through_service([&](Pairing& p) {
      // A code arriving once the peer is known would set a running
      // handshake back.
      if (p.peer) return pairing::Messages{};
      p.code = code;
      p.expires_at = now_ms() + pairing::kCodeLifetimeMs;
      p.qr =
          protocol::encode_qr(config.pair_base, code, identity.device_id(), p.qr_key.value_or(""));
      p.stage = Stage::code;
      return pairing::Messages{};
    }));
  } else if (kind == "pair-found" || kind == "pair-request") {
    const Role wanted = kind == "pair-found" ? Role::joiner : Role::creator;
    PeerInfo card = pairing::peer_of(msg);
    const std::string commit = wanted == Role::joiner ? json::text_field(msg, "commit") : "";
    const std::string name = card.name;
    pairing_step(through_service([&](Pairing& p) {
      // Only the first introduction counts: a second one (another joiner on
      // the same code, say) must not replace the peer of a running handshake.
      if (p.role != wanted || p.peer) return pairing::Messages{};
      return p.on_peer(identity, std::move(card), commit);
    }));
    if (kind == "pair-request")
      emit(Event::notify("pairRequest", validation::clean_display_name(name, "KORVEXA"), ""));
  } else if (kind == "pair-msg") {
    const json::Value* from = json::member(msg, "from");
    const json::Value* found = json::member(msg, "data");
    const json::Value data = found ? *found : json::Value(nullptr);
    pairing_step(through_service([&](Pairing& p) {
      if (!p.peer || !from || !from->is_string() ||
          from->get_ref<const std::string&>() != p.peer->device_id)
        return pairing::Messages{};
      return p.on_message(identity, data);
    }));
  } else if (kind == "pair-expired") {
    pairing_step(through_service([](Pairing& p) { return p.fail("expired"); }));
  } else if (kind == "error") {
    std::string code = json::text_field(msg, "code");
    if (code.empty()) code = "error";
    if (code == "pair-invalid") {
      std::optional<std::string> joiner_code = pairing.with([](std::optional<Pairing>& p) {
        return p && p->role == Role::joiner ? std::optional<std::string>(p->code) : std::nullopt;
      });
      if (joiner_code && !nearby.lock()->empty()) {
        knock_nearby(std::move(*joiner_code));
        return;
      }
    }
    pairing_step(through_service([&](Pairing& p) { return p.fail(code); }));
  }
}

void Inner::pairing_lost() {
  pairing_step([](Pairing& p) {
    if (p.link) return pairing::Messages{};
    return p.fail("connection");
  });
}

}  // namespace korvexa
