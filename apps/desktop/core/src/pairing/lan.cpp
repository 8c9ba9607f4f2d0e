// Pairing over LAN links: the joiner's knocks, the creator's answers, the
// nearby request, and pairings bound to the link they run over.

#include <chrono>

#include "base/clock.hpp"
#include "engine/inner.hpp"
#include "lan/lan.hpp"
#include "pairing/knock.hpp"
#include "protocol/pairing.hpp"
#include "rt/runtime.hpp"
#include "rt/time.hpp"
#include "validation/validation.hpp"

namespace korvexa {
namespace {

using pairing::Role;
using pairing::Stage;

constexpr auto kKnockCheck = std::chrono::milliseconds(50);
constexpr int kKnockChecks = 60;
// More refused code knocks than this end the creator's pairing: a code of
// six digits must not be open to guessing.
constexpr std::uint32_t kWrongKnocks = 4;
// A codeless knock is refused while more approvals than this wait.
constexpr std::size_t kMaxPendingApprovals = 20;

bool is(const std::optional<LinkQueue>& bound, const LinkQueue& link) {
  return bound && bound->same_channel(link);
}

void push(const LinkQueue& link, const json::SortedValue& message) {
  (void)link.try_send(json::dump(message));
}

// inner_message("miss") gives {"data":{"k":"miss"},"t":"pair-msg"}, the envelope that on_pair_lan
// unwraps on the other side.
json::SortedValue inner_message(std::string_view kind) {
  return json::SortedValue{{"data", json::SortedValue{{"k", kind}}}, {"t", "pair-msg"}};
}

// A joiner that has not found its creator yet.
bool looks_for_creator(const Pairing& p) {
  return p.role == Role::joiner && p.stage == Stage::starting && !p.peer;
}

// A snapshot: the lock is released on return, so code that goes on to change the slot must compare
// the serial again under the lock.
bool awaiting(Inner& e, std::uint64_t serial) {
  return e.pairing.with(
      [&](std::optional<Pairing>& p) { return p && p->serial == serial && looks_for_creator(*p); });
}

// Answers an accepted knock: the creator's card and commitment, and the
// notification that someone asks to pair.
void answer_knock(Inner& e, const json::Value& knock, const LinkQueue& link, std::uint64_t serial,
                  const std::string& commit) {
  PeerInfo card = pairing::peer_of(knock);
  // Copied now because the step below moves the card away, and the notification still needs the
  // name.
  const std::string name = card.name;
  // The card is stored before "pair-found" goes out, since the joiner replies to that with its
  // nonce and on_message drops whatever arrives while peer is unset. The commitment stays empty
  // here because only the joiner checks one.
  e.pairing_step([&](Pairing& p) {
    if (p.serial != serial) return pairing::Messages{};
    return p.on_peer(e.identity, std::move(card), "");
  });
  push(link, json::SortedValue{
                 {"commit", commit}, {"peer", pairing::card(e.my_info())}, {"t", "pair-found"}});
  e.emit(Event::notify("pairRequest", validation::clean_display_name(name, "KORVEXA"), ""));
}

void code_knock(Inner& e, const json::Value& knock, const std::string& code,
                const LinkQueue& link) {
  struct Accepted {
    std::uint64_t serial;
    std::string commit;
  };
  const std::int64_t now = now_ms();
  std::optional<Accepted> accepted = e.pairing.with([&](std::optional<Pairing>& p) {
    if (!p || p->role != Role::creator || p->stage != Stage::code) return std::optional<Accepted>();
    if (code == p->code && now < p->expires_at) {
      p->link = link;
      return std::optional<Accepted>(
          Accepted{p->serial, protocol::commitment(p->nonce, e.identity.public_key())});
    }
    // The right code after its expiry counts as wrong too. The count rises before the comparison,
    // so four misses are tolerated and the fifth (5 > 4) fails the pairing; knocks after that are
    // refused by the stage check above without counting.
    if (++p->wrong_knocks > kWrongKnocks) p->fail("expired");
    return std::optional<Accepted>();
  });
  if (!accepted) {
    push(link, inner_message("miss"));
    e.changed();
    return;
  }
  // The code is taken here: the service must not hand it to anyone else.
  (void)e.server_send(json::SortedValue{{"t", "pair-cancel"}});
  answer_knock(e, knock, link, accepted->serial, accepted->commit);
}

void codeless_knock(Inner& e, const json::Value& knock, const LinkQueue& link) {
  // A finished pairing may still sit in the slot and does not block a new request.
  const bool busy = e.pairing.with([](std::optional<Pairing>& p) { return p && !p->final(); });
  if (busy || e.approvals.lock()->size() > kMaxPendingApprovals) {
    push(link, inner_message("reject"));
    return;
  }
  Pairing p(Role::creator, link);
  // serial and commit are taken before begin moves the pairing into the slot; answer_knock then
  // uses the serial to tell whether the slot still holds this one.
  const std::uint64_t serial = p.serial;
  const std::string commit = protocol::commitment(p.nonce, e.identity.public_key());
  e.begin(std::move(p));
  answer_knock(e, knock, link, serial, commit);
}

}  // namespace

namespace pairing {

boost::asio::awaitable<void> knock_task(std::shared_ptr<Inner> engine, std::string code,
                                        std::uint64_t serial) {
  // Copies the ids so that the map's lock is not held across the connects and sleeps below;
  // devices that appear later are not knocked on.
  std::vector<std::string> ids = engine->nearby.with([](IdMap<Nearby>& m) {
    std::vector<std::string> out;
    out.reserve(m.size());
    for (auto& [id, n] : m)
      out.push_back(id);
    return out;
  });
  const json::SortedValue knock{
      {"code", code}, {"peer", card(engine->my_info())}, {"t", "pair-knock"}};

  for (std::string& id : ids) {
    std::optional<LinkQueue> link = co_await lan::connect(engine, std::move(id));
    if (!link) continue;
    if (!awaiting(*engine, serial)) co_return;
    // Bound and cleared before the knock is sent: an answer over an unbound link would be dropped,
    // and a miss left from the previous device would end this wait at once.
    engine->pairing.with([&](std::optional<Pairing>& p) {
      if (!p || p->serial != serial) return;
      p->link = *link;
      p->missed = false;
    });
    push(*link, knock);
    for (int i = 0; i < kKnockChecks; ++i) {
      co_await rt::sleep(kKnockCheck);
      if (!awaiting(*engine, serial)) co_return;
      if (engine->pairing.with([](std::optional<Pairing>& p) { return p && p->missed; })) break;
    }
  }
  if (!awaiting(*engine, serial)) co_return;
  // Judged by the map as it is now, not by the ids copied at the start.
  const bool nobody = engine->nearby.lock()->empty();
  engine->pairing_step([&](Pairing& p) {
    if (p.serial != serial) return Messages{};
    return p.fail(nobody ? "offline" : "pair-invalid");
  });
}

}  // namespace pairing

bool Inner::awaiting_knock() {
  return pairing.with([](std::optional<Pairing>& p) { return p && looks_for_creator(*p); });
}

void Inner::knock_nearby(std::string code) {
  // The task belongs to the pairing that asked for it, not to whatever the
  // slot holds later: a newer join must not get an older code's links.
  std::optional<std::uint64_t> serial = pairing.with([](std::optional<Pairing>& p) {
    return p ? std::optional<std::uint64_t>(p->serial) : std::nullopt;
  });
  if (!serial) return;
  rt::spawn(pairing::knock_task(shared_from_this(), std::move(code), *serial));
}

void Inner::on_pair_lan(json::Value msg, LinkQueue link) {
  const bool bound =
      pairing.with([&](std::optional<Pairing>& p) { return p && is(p->link, link); });
  const json::Value* t = json::member(msg, "t");
  if (!t || !t->is_string()) return;
  const std::string& kind = t->get_ref<const std::string&>();

  if (kind == "pair-knock") {
    const json::Value* code = json::member(msg, "code");
    // A knock whose code is missing or not a string counts as a request without a code.
    if (code && code->is_string())
      code_knock(*this, msg, code->get_ref<const std::string&>(), link);
    else
      codeless_knock(*this, msg, link);
    return;
  }
  // Knocks may come over any link, but the answers below count only from the link the current
  // pairing is bound to. The steps compare again because the slot can change once the lock is
  // released.
  if (!bound) return;

  if (kind == "pair-found") {
    PeerInfo card = pairing::peer_of(msg);
    const std::string commit = json::text_field(msg, "commit");
    pairing_step([&](Pairing& p) {
      if (!is(p.link, link) || p.role != Role::joiner || p.peer) return pairing::Messages{};
      return p.on_peer(identity, std::move(card), commit);
    });
  } else if (kind == "pair-msg") {
    const json::Value* found = json::member(msg, "data");
    const json::Value data = found ? *found : json::Value(nullptr);
    const std::string k = json::text_field(data, "k");
    if (k == "miss") {
      pairing.with([&](std::optional<Pairing>& p) {
        if (p && is(p->link, link)) p->missed = true;
      });
      return;
    }
    pairing_step([&](Pairing& p) {
      if (!is(p.link, link)) return pairing::Messages{};
      // A refused knock: the device knocked on will not pair now.
      if (k == "reject" && !p.peer) return p.fail("rejected");
      // After the card is accepted, "reject" is handled in on_message, which ignores messages
      // while peer is unset.
      return p.on_message(identity, data);
    });
  }
}

// fail leaves a finished pairing as it is, so a link closing after success does not turn it into
// an error.
void Inner::pairing_link_closed(const LinkQueue& link) {
  pairing_step([&](Pairing& p) {
    if (!is(p.link, link)) return pairing::Messages{};
    return p.fail("connection");
  });
}

boost::asio::awaitable<void> Inner::pair_nearby(std::string id) {
  close_pairing();
  std::optional<LinkQueue> link = co_await lan::connect(shared_from_this(), id);
  Pairing p(Role::joiner, link);
  p.expected_id = id;
  // Begun even without a link, so that there is a pairing to carry the "unreachable" error.
  begin(std::move(p));
  if (link) {
    // Sent after begin, because the reply is accepted only once the slot holds a pairing bound to
    // this link.
    push(*link, json::SortedValue{{"peer", pairing::card(my_info())}, {"t", "pair-knock"}});
  } else {
    pairing_step([](Pairing& p) { return p.fail("unreachable"); });
  }
}

}  // namespace korvexa
