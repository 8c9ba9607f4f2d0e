// Trusted devices, presence and incoming signals.

#include "base/clock.hpp"
#include "base/log.hpp"
#include "engine/inner.hpp"
#include "protocol/signature.hpp"
#include "validation/validation.hpp"

namespace korvexa {
namespace {

spdlog::logger& engine_log() {
  return log::target("korvexa_core::engine");
}

}  // namespace

// Writes the database row first and reloads the map from it, so a device that couldn't be stored
// is never treated as trusted in memory.
Result<> Inner::add_trusted(const PeerInfo& info, std::string_view verified) {
  Result<> stored = db.with([&](Db& d) { return d.trust(info, verified); });
  if (!stored) {
    // Returned as well as logged, so that the pairing fails on this side
    // instead of completing on the other side only.
    engine_log().error("trust: {}", stored.error().code);
    return stored;
  }
  reload_trusted();
  toast("success", "paired");
  return {};
}

// Rebuilds the in-memory map from the database. Pairing, forgetting, renaming and the auto-receive
// switch all come here after writing their row, so none of them edits the map itself.
void Inner::reload_trusted() {
  Result<std::vector<Trusted>> rows = db.with([](Db& d) { return d.trusted(); });
  IdMap<Trusted> map;
  if (rows) {
    for (Trusted& t : *rows) {
      // The key needs its own copy of the id, because the row that holds it is moved into the map
      // in the same call.
      std::string id = t.id;
      map.insert_or_assign(std::move(id), std::move(t));
    }
  }
  // The old map is dropped outside the lock; send_presence takes it again.
  trusted.with([&](IdMap<Trusted>& m) { m.swap(map); });
  send_presence();
  changed();
}

Result<> Inner::forget(std::string_view id) {
  // The store first: while the row cannot be deleted the device stays
  // trusted, and so nothing is torn down and the caller hears why.
  KX_TRY(db.with([&](Db& d) { return d.forget(id); }));

  // Sessions are collected under the lock and shut after it is released, so shut() never runs with
  // the session map held.
  std::vector<SessionPtr> shut;
  sessions.with([&](IdMap<SessionPtr>& m) {
    for (auto& [sid, s] : m)
      if (s->peer_id() == id) shut.push_back(s);
  });
  for (const SessionPtr& s : shut)
    s->shut();

  std::string key(id);
  online_peers.lock()->erase(key);
  drop_auto_for(id);
  {
    LinkQueue dropped;  // released after the lock: it may close the link's queue
    links.with([&](IdMap<LinkQueue>& m) {
      if (auto it = m.find(key); it != m.end()) {
        dropped = std::move(it->second);
        m.erase(it);
      }
    });
  }
  approved_senders.lock()->erase(key);

  // The ids are gathered first for the same reason: cancel() runs without the transfer map held.
  std::vector<std::string> ids;
  transfers.with([&](IdMap<TransferPtr>& m) {
    for (auto& [tid, t] : m)
      if (t->peer_id == id) ids.push_back(tid);
  });
  for (const std::string& tid : ids)
    cancel(tid);

  // Last, because this removes the device from the trusted map, sends the new presence and signals
  // the change once everything above is torn down.
  reload_trusted();
  return {};
}

// Shuts the sessions of all peers. The map entries are not erased here.
void Inner::drop_sessions() {
  std::vector<SessionPtr> all;
  sessions.with([&](IdMap<SessionPtr>& m) {
    for (auto& [sid, s] : m)
      all.push_back(s);
  });
  for (const SessionPtr& s : all)
    s->shut();
}

// Reads the settings on each call, so a changed device name shows in the next one.
PeerInfo Inner::my_info() const {
  return PeerInfo{identity.device_id(), identity.public_key(), settings().device_name,
                  config.device_type, config.os};
}

// Sets the time in memory directly, without reload_trusted() and so without a presence message or
// change signal. The database write is best effort: its result is dropped.
void Inner::seen_now(std::string_view id) {
  std::int64_t now = now_ms();
  trusted.with([&](IdMap<Trusted>& m) {
    if (auto it = m.find(std::string(id)); it != m.end()) it->second.last_seen = now;
  });
  (void)db.with([&](Db& d) { return d.touch(id); });
}

// Asks three sources in turn, holding one lock at a time. A link queue that is still in the map
// but closed doesn't count.
bool Inner::reachable(std::string_view id) {
  std::string key(id);
  if (online_peers.lock()->contains(key)) return true;
  if (nearby.lock()->contains(key)) return true;
  return links.with([&](IdMap<LinkQueue>& m) {
    auto it = m.find(key);
    return it != m.end() && !it->second.is_closed();
  });
}

// Gives the envelope only when it parses, has version 1, is addressed to this device, comes from a
// trusted device and carries that device's valid signature. Each failure gives the same empty
// result, so the caller can't tell them apart.
std::optional<protocol::Envelope> Inner::open_signal(std::string_view text) {
  Result<protocol::Envelope> env = protocol::Envelope::deserialize(text);
  if (!env) return std::nullopt;
  if (env->v != 1 || env->to != identity.device_id()) return std::nullopt;
  // The key is copied out so that the signature check runs without the trusted map held.
  std::optional<std::string> key = trusted.with([&](IdMap<Trusted>& m) {
    auto it = m.find(env->from);
    return it == m.end() ? std::nullopt : std::optional<std::string>(it->second.public_key);
  });
  if (!key) return std::nullopt;
  std::string signed_text =
      protocol::signal_message(env->from, env->to, env->sid, env->kind, env->body);
  if (!protocol::verify(*key, signed_text, env->sig)) return std::nullopt;
  return std::move(*env);
}

Result<> Engine::rename_device(std::string_view id, std::string_view name) const {
  std::string clean = validation::clean_display_name(name, "");
  // A name with nothing left after cleaning passes no alias at all, not an empty one. The view
  // points into clean, which has to outlive the database call.
  std::optional<std::string_view> alias;
  if (!clean.empty()) alias = clean;
  KX_TRY(inner_->db.with([&](Db& d) { return d.set_alias(id, alias); }));
  inner_->reload_trusted();
  return {};
}

Result<> Engine::set_auto_receive(std::string_view id, bool on) const {
  KX_TRY(inner_->db.with([&](Db& d) { return d.set_auto(id, on); }));
  inner_->reload_trusted();
  return {};
}

}  // namespace korvexa
