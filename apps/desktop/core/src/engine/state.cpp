// The complete snapshot that the interface shows.

#include <algorithm>

#include "base/clock.hpp"
#include "base/unicode.hpp"
#include "engine/inner.hpp"

namespace korvexa {
namespace {

// Device id to the link word of its sessions: an open session's word wins
// over a connecting one; otherwise the first found stays.
IdMap<LinkWord> link_map(Inner& e) {
  IdMap<LinkWord> links;
  e.sessions.with([&](IdMap<SessionPtr>& m) {
    for (auto& [sid, s] : m) {
      session::Link link = s->link();
      // A device whose sessions are all closed gets no entry, and trusted_rows() then shows its
      // link as none.
      if (link == session::Link::closed) continue;
      LinkWord word = link == session::Link::connecting ? LinkWord::connecting
                      : s->relay()                      ? LinkWord::relay
                                                        : LinkWord::direct;
      auto [it, inserted] = links.try_emplace(s->peer_id(), word);
      // Found in the order connecting, direct, the word ends as direct; in the order direct,
      // relay, it stays direct.
      if (!inserted && it->second == LinkWord::connecting) it->second = word;
    }
  });
  return links;
}

// Builds one row per trusted device by looking its id up in the presence sets and the link map,
// then sorts on a lower-cased key kept beside each row, so the case conversion runs once per
// device and not in each comparison.
std::vector<DeviceView> trusted_rows(const IdMap<Trusted>& trusted, const IdSet& online,
                                     const IdMap<Nearby>& nearby, const IdMap<LinkWord>& links) {
  struct Row {
    std::string key;  // lower-cased name
    DeviceView view;
  };
  std::vector<Row> rows;
  rows.reserve(trusted.size());
  for (const auto& [id, t] : trusted) {
    DeviceView d;
    d.id = t.id;
    d.name = t.name;
    d.type = t.type;
    d.os = t.os;
    // The local network wins: a device that is both nearby and online is shown as lan.
    if (nearby.contains(id))
      d.via = Via::lan;
    else if (online.contains(id))
      d.via = Via::internet;
    auto link = links.find(id);
    d.link = link == links.end() ? LinkWord::none : link->second;
    // A session alone is enough. A device in neither presence set but with a connecting link has
    // no via and still counts as online.
    d.online = d.via.has_value() || link != links.end();
    d.last_seen = t.last_seen;
    d.trusted = true;
    d.auto_receive = t.auto_receive;
    d.verified = t.verified;
    rows.push_back(Row{unicode::to_lower(t.name), std::move(d)});
  }
  // Online devices come first, then names without regard to case; equal rows keep the order of the
  // map.
  std::stable_sort(rows.begin(), rows.end(), [](const Row& a, const Row& b) {
    if (a.view.online != b.view.online) return a.view.online;
    return a.key < b.key;
  });
  std::vector<DeviceView> out;
  out.reserve(rows.size());
  for (Row& r : rows)
    out.push_back(std::move(r.view));
  return out;
}

std::vector<DeviceView> nearby_rows(const IdMap<Trusted>& trusted, const IdMap<Nearby>& nearby) {
  std::vector<DeviceView> out;
  std::int64_t now = now_ms();
  for (const auto& [id, n] : nearby) {
    // Trusted devices already have their row from trusted_rows(), so a device appears in just one
    // of the two lists.
    if (trusted.contains(id)) continue;
    DeviceView d;
    d.id = id;
    d.name = n.name;
    d.type = n.type;
    d.os = n.os;
    d.online = true;
    d.via = Via::lan;
    d.last_seen = now;
    d.link = LinkWord::none;  // even while a session exists: it is not paired
    out.push_back(std::move(d));
  }
  // Unlike trusted_rows(), names compare with case here, and the id settles equal names so that
  // rows don't swap places between snapshots.
  std::stable_sort(out.begin(), out.end(), [](const DeviceView& a, const DeviceView& b) {
    if (a.name != b.name) return a.name < b.name;
    return a.id < b.id;
  });
  return out;
}

// Filled by position: the order of the arguments has to follow the fields of ApprovalView.
ApprovalView approval_view(const transfer::Approval& a) {
  return ApprovalView{a.transfer_id, a.peer_id,   a.peer_name, a.name,       a.file_count,
                      a.total_size,  a.conflicts, a.files,     a.free_space, a.expires_at};
}

}  // namespace

std::optional<ShareView> Inner::share_view() {
  // The copied pointer keeps the share alive while its view is built, even if stop_share() empties
  // the slot meanwhile.
  std::shared_ptr<Share> running = share.copy();
  if (!running) return std::nullopt;
  return running->view();
}

// Copies each part under its own lock, not all under one, so parts may stem from slightly
// different moments; a change in between raises its own signal and leads to a newer snapshot.
StateView Engine::state() const {
  Inner& e = *inner_;
  StateView v;
  v.settings = e.settings();

  IdSet online;
  IdMap<Nearby> nearby;
  // Both sets are copied inside one call, so that trusted_rows() judges presence from a matching
  // pair.
  e.online_peers.with([&](IdSet& o) {
    online = o;
    nearby = e.nearby.copy();  // online_peers before nearby
  });
  IdMap<LinkWord> links = link_map(e);
  IdMap<Trusted> trusted = e.trusted.copy();
  v.devices = trusted_rows(trusted, online, nearby, links);
  v.nearby = nearby_rows(trusted, nearby);

  // Only the pointers are collected inside the call; each view() runs after it, so the transfer
  // map isn't held while the views are built.
  std::vector<TransferPtr> transfers = e.transfers.with([](IdMap<TransferPtr>& m) {
    std::vector<TransferPtr> out;
    out.reserve(m.size());
    for (auto& [id, t] : m)
      out.push_back(t);
    return out;
  });
  v.transfers.reserve(transfers.size());
  for (const TransferPtr& t : transfers)
    v.transfers.push_back(t->view());
  // Newest first.
  std::stable_sort(
      v.transfers.begin(), v.transfers.end(),
      [](const TransferView& a, const TransferView& b) { return a.created_at > b.created_at; });

  e.approvals.with([&](IdMap<transfer::Approval>& m) {
    for (auto& [id, a] : m)
      v.approvals.push_back(approval_view(a));
  });
  e.pairing.with([&](std::optional<Pairing>& p) {
    if (p) v.pairing = p->view();
  });
  e.staged.with([&](std::vector<StagedItem>& items) {
    for (const StagedItem& s : items)
      v.staged.push_back(StagedView{s.id, s.name, s.size, s.files, s.folder});
  });
  v.share = e.share_view();

  // rules before signaling_status before lan_status
  e.rules.with([&](std::vector<transfer::Rule>& rules) {
    for (const transfer::Rule& r : rules)
      v.auto_send.push_back(RuleView{r.id, r.folder, r.device, r.on, r.error});
    e.signaling_status.with([&](std::string_view& signaling) {
      e.lan_status.with([&](std::string_view& lan) {
        v.signaling = std::string(signaling);
        v.lan = std::string(lan);
        v.history_rev = e.history_rev.load();
      });
    });
  });

  // The name comes from the settings copied at the top, so both places in the snapshot show the
  // same one even if an update lands meanwhile.
  v.self =
      SelfView{e.identity.device_id(), v.settings.device_name, e.config.device_type, e.config.os};
  return v;
}

}  // namespace korvexa
