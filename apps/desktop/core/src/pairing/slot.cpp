// The engine's pairing slot: beginning, stepping, confirming and closing the
// one pairing in progress, and delivering what its steps produce.

#include "base/log.hpp"
#include "engine/inner.hpp"

namespace korvexa {

void Inner::begin(Pairing p) {
  std::optional<Pairing> dropped = pairing.with([&](std::optional<Pairing>& slot) {
    return std::exchange(slot, std::optional<Pairing>(std::move(p)));
  });
  dropped.reset();  // outside the lock: it may release a link's queue
  changed();
}

void Inner::pairing_step(const PairingStep& step) {
  struct Outcome {
    pairing::Messages messages;
    std::optional<LinkQueue> link;
    std::optional<PeerInfo> peer;
    std::string_view trust;  // empty: nothing to store
    std::uint64_t serial = 0;
  };
  std::optional<Outcome> out = pairing.with([&](std::optional<Pairing>& p) {
    if (!p) return std::optional<Outcome>();
    const bool was_done = p->stage == pairing::Stage::done;
    Outcome o{step(*p), p->link, p->peer, {}, p->serial};
    if (!was_done && p->stage == pairing::Stage::done) o.trust = p->qr_verified ? "qr" : "code";
    return std::optional<Outcome>(std::move(o));
  });
  if (!out) return;

  // Messages made while the peer is unknown have nowhere to go.
  if (out->peer) {
    for (json::SortedValue& m : out->messages) {
      if (out->link) {
        json::SortedValue wrapped{{"data", std::move(m)}, {"t", "pair-msg"}};
        (void)out->link->try_send(json::dump(wrapped));
      } else {
        json::SortedValue wrapped{
            {"data", std::move(m)}, {"t", "pair-msg"}, {"to", out->peer->device_id}};
        (void)server_send(wrapped);
      }
    }
  }

  if (!out->trust.empty()) {
    if (!add_trusted(*out->peer, out->trust)) {
      // Nothing was stored: showing "done" would tell the user a device is
      // trusted that this device will refuse.
      pairing.with([&](std::optional<Pairing>& p) {
        if (p && p->serial == out->serial && p->stage == pairing::Stage::done) {
          p->stage = pairing::Stage::failed;
          p->error = "error";
        }
      });
    }
  }
  changed();
}

void Inner::confirm_pairing(bool yes) {
  pairing_step([&](Pairing& p) { return p.confirm(identity, yes); });
}

void Inner::close_pairing() {
  pairing_step([](Pairing& p) {
    pairing::Messages out;
    if (!p.final() && p.peer) out.push_back(json::SortedValue{{"k", "reject"}});
    return out;
  });
  std::optional<Pairing> taken =
      pairing.with([](std::optional<Pairing>& slot) { return std::exchange(slot, std::nullopt); });
  const bool via_service = taken && !taken->link;
  taken.reset();
  if (via_service) (void)server_send(json::SortedValue{{"t", "pair-cancel"}});
  changed();
}

}  // namespace korvexa
