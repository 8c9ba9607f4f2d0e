#pragma once
// The engine's shared state. Every map, set, list and slot has its own lock;
// the settings sit behind a reader-writer lock and are handed out as copies.
// No blocking lock is held across a suspension point.
//
// Lock order where locks nest: online_peers before nearby; rules before
// signaling_status before lan_status; the transfer map before a transfer's
// own lock, never the reverse; a transfer's lock is released before db is
// taken. Code that shuts sessions copies their handles out of `sessions`
// first, since Session::shut takes that lock itself.

#include <atomic>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <shared_mutex>
#include <string>
#include <string_view>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "base/json.hpp"
#include "base/result.hpp"
#include "db/db.hpp"
#include "engine/engine.hpp"
#include "engine/event.hpp"
#include "engine/guarded.hpp"
#include "engine/seams.hpp"
#include "engine/staged.hpp"
#include "identity/identity.hpp"
#include "identity/peer_info.hpp"
#include "pairing/pairing.hpp"
#include "protocol/envelope.hpp"
#include "rt/broadcast.hpp"
#include "rt/mutex.hpp"
#include "rt/notify.hpp"
#include "rt/watch.hpp"
#include "settings/settings.hpp"
#include "transfer/approval.hpp"
#include "transfer/autosend.hpp"
#include "transfer/chunk_budget.hpp"
#include "transfer/manager.hpp"

namespace korvexa {

namespace session {
class Connector;  // makes the data channels of peer sessions (session/connector.hpp)
}

template <class V>
using IdMap = std::unordered_map<std::string, V>;
using IdSet = std::unordered_set<std::string>;
using TransferPtr = std::shared_ptr<transfer::Transfer>;
using SessionPtr = std::shared_ptr<session::Session>;

struct Inner : std::enable_shared_from_this<Inner> {
  // What Engine::start loaded.
  struct Loaded {
    Db db;
    Settings settings;
    IdMap<Trusted> trusted;
    std::vector<transfer::Rule> rules;
    IdMap<TransferPtr> transfers;
  };
  Inner(EngineConfig config, Identity identity, Loaded loaded);
  Inner(const Inner&) = delete;
  Inner& operator=(const Inner&) = delete;

  const EngineConfig config;
  const Identity identity;
  rt::ChangeCounter net_changes;  // network settings changed: LAN and signaling restart
  rt::ChangeCounter changes;      // something the interface shows changed
  rt::Broadcast<Event> event_sender{256};
  Guarded<Db> db;

 private:
  mutable std::shared_mutex settings_lock_;
  Settings settings_;
  // Serialises Engine::update_settings from its read to its publication.
  std::mutex settings_update_;
  friend class Engine;

 public:
  Guarded<IdMap<Trusted>> trusted;
  // Devices the signaling service reports online (signaling/client.cpp).
  Guarded<IdSet> online_peers;
  Guarded<IdMap<Nearby>> nearby;
  Guarded<IdMap<LinkQueue>> links;
  Guarded<lan::Rate> lan_accepts;
  Guarded<lan::Announced> announced;
  rt::AsyncMutex dial_lock;  // one LAN dial at a time (lan::connect)
  // The outgoing queue of the welcomed signaling connection, as compact
  // JSON texts; empty while there is none.
  Guarded<std::optional<rt::Sender<std::string>>> server_tx;
  // The ICE servers of the last "welcome"; kept when the connection ends.
  Guarded<std::vector<IceServer>> ice_list;
  Guarded<IdMap<SessionPtr>> sessions;
  Guarded<IdMap<std::shared_ptr<rt::AsyncMutex>>> connect_guards;
  // The pairing in progress (pairing/pairing.hpp); the snapshot only asks
  // for its view. Never held together with another engine lock.
  Guarded<std::optional<Pairing>> pairing;
  Guarded<IdMap<TransferPtr>> transfers;
  Guarded<IdMap<transfer::Approval>> approvals;
  Guarded<IdSet> approved_senders;
  Guarded<std::vector<StagedItem>> staged;
  Guarded<std::shared_ptr<Share>> share;
  // Ids of browser uploads in progress through the share: their partial
  // folders are in use although no transfer of that id exists yet.
  Guarded<IdSet> share_uploads;
  Guarded<std::vector<transfer::Rule>> rules;
  // Chunk buffers in flight, sends and receives (transfer/chunk_budget.hpp).
  transfer::ChunkBudget chunk_budget;
  rt::AsyncMutex send_pace_lock;
  std::optional<MonoClock::time_point> send_pace;  // under send_pace_lock
  rt::Notify wake;                                 // the scheduler looks at its queue at once
  rt::AsyncMutex send_staged_lock;                 // one Engine::send_staged at a time
  Guarded<std::string_view> signaling_status{"offline"};
  Guarded<std::string_view> lan_status{"off"};
  std::atomic<std::uint64_t> history_rev{0};
  // Opens new LAN links; set by the LAN module, empty until then.
  Guarded<std::shared_ptr<LanDialer>> lan_dialer;
  // Starts the sender task of an outgoing transfer at most once: swaps
  // `started`, sets connecting and spawns the task. Set by the transfer
  // layer; empty until then (nothing is started; the scheduler is woken).
  Guarded<std::function<void(const std::shared_ptr<Inner>&, const TransferPtr&)>> start_sender;

  // ---- peer sessions (session/)
  // Makes the data channel of each new session; empty until the WebRTC
  // layer (or a test) sets it, and connecting fails until then.
  Guarded<std::shared_ptr<session::Connector>> connector;

  // ---- the running share (engine/state.cpp, engine/share_slot.cpp)
  [[nodiscard]] std::optional<ShareView> share_view();
  // Takes the running share out of the slot and raises its stop; then
  // signals a change, also when no share ran.
  void stop_share();

  // ---- settings
  [[nodiscard]] Settings settings() const;

  // ---- change signals, events, status words
  void changed();
  void history_changed();
  void emit(Event event);
  void toast(std::string_view level, std::string_view code);
  void set_signaling(std::string_view word);  // a static word
  void set_lan(std::string_view word);        // a static word
  [[nodiscard]] std::string_view lan_state();
  [[nodiscard]] std::string_view signaling_state();

  // ---- trust, presence, signals
  // Stores the device as trusted, reloads the map and raises the "paired"
  // toast. A store failure is logged and returned; nothing else happens.
  [[nodiscard]] Result<> add_trusted(const PeerInfo& info, std::string_view verified);
  void reload_trusted();
  // Removes the trust row, then everything the engine holds for the device.
  // When the row cannot be deleted, the store's error is returned and
  // nothing in memory changes.
  [[nodiscard]] Result<> forget(std::string_view id);
  void drop_sessions();
  [[nodiscard]] PeerInfo my_info() const;
  void seen_now(std::string_view id);
  [[nodiscard]] bool reachable(std::string_view id);
  // The envelope when it is addressed to this device and signed by a trusted
  // device; none for anything else, without a reason.
  [[nodiscard]] std::optional<protocol::Envelope> open_signal(std::string_view text);
  // Seals the signal and hands it to the LAN (lan::deliver), else to the
  // signaling service; false when neither took it. Never logs.
  [[nodiscard]] boost::asio::awaitable<bool> send_signal(std::string peer, std::string sid,
                                                         std::string kind, json::Value body);
  // The one place a received signal's payload is opened and dispatched: too
  // long or not opening, it is dropped; a link it came on is registered
  // under its sender; "poke" and "unpair" are handled here, every other kind
  // by the session layer. Both carriers await it before reading on.
  [[nodiscard]] boost::asio::awaitable<void> incoming_signal(std::string payload,
                                                             std::optional<LinkQueue> link);
  // Queues a message on the welcomed signaling connection; with `to`, only
  // while the service reports that device online. Never waits.
  bool server_send(const json::SortedValue& message,
                   std::optional<std::string_view> to = std::nullopt);
  // Tells the signaling service which devices this device trusts.
  void send_presence();

  // ---- pairing (pairing/)
  using PairingStep = std::function<pairing::Messages(Pairing&)>;
  // Puts the pairing in the slot, dropping whatever was there; signals.
  void begin(Pairing p);
  // Rejects a live pairing's known peer, empties the slot, tells the
  // signaling service to forget a code it runs; signals.
  void close_pairing();
  // Applies the step to the current pairing under the slot's lock, then
  // delivers what it returned to the peer (over the pairing's LAN link, else
  // through the signaling service), stores the peer when the step completed
  // the pairing, and signals. Nothing at all with an empty slot.
  void pairing_step(const PairingStep& step);
  // The user's answer to the short authentication string.
  void confirm_pairing(bool yes);
  // A new creator pairing: a code from the signaling service, else a code
  // made here for LAN knocks when this device is on the LAN and visible,
  // else "offline".
  void start_pairing();
  // A new joiner pairing from a typed code or a scanned pairing link, joined
  // through the service, else by knocking on the nearby devices.
  void join_pairing(std::string_view input);
  // Knocks on each nearby device with the code, for the current pairing
  // (pairing/lan.cpp), in a task of its own.
  void knock_nearby(std::string code);
  // The current pairing is a joiner that still looks for its creator.
  [[nodiscard]] bool awaiting_knock();
  // Pairs with the chosen nearby device: a codeless knock on its LAN link;
  // "unreachable" without one.
  [[nodiscard]] boost::asio::awaitable<void> pair_nearby(std::string id);
  // What the carriers hand to pairing.
  // A pairing message, or an "error" after "welcome", from the service.
  void on_pair_server(json::Value msg);
  // The signaling connection ended.
  void pairing_lost();
  // A pairing message that arrived on a LAN link.
  void on_pair_lan(json::Value msg, LinkQueue link);
  // A LAN link ended.
  void pairing_link_closed(const LinkQueue& link);

  // ---- transfers (transfer/manager.cpp)
  [[nodiscard]] TransferPtr transfer(std::string_view id);
  // Applies a status change allowed by the transition table (or an error on
  // the same status), saves the row, raises the notification and signals.
  // False when the transition was refused.
  bool set_status(transfer::Transfer& t, transfer::Status status,
                  std::optional<std::string> error = std::nullopt);
  void save(transfer::Transfer& t);
  void pause(std::string_view id);
  void cancel(std::string_view id);
  void resume(std::string_view id);

  // ---- approvals (transfer/approval.cpp)
  void approve(std::string_view id, std::optional<std::string> conflict);
  void decline(std::string_view id);

  // ---- automatic-send rules (transfer/autosend.cpp)
  void save_auto();
  void drop_auto_for(std::string_view device);

  // ---- partial data of receives (transfer/resume.cpp)
  void discard_partial(std::string_view transfer_id);

  // ==== outgoing transfers, retry timing and folder rules
  // (transfer/outgoing.cpp, transfer/resume.cpp, transfer/autosend.cpp)

  // Scans the sources together and stores one pending send of them per
  // device, then wakes the scheduler. Every device is checked first, so a
  // call that fails on a device makes nothing. The new ids; errors: the
  // scan's code, "nothing-staged", "untrusted", the store's.
  [[nodiscard]] boost::asio::awaitable<Result<std::vector<std::string>>> send_paths(
      std::vector<std::filesystem::path> paths, std::vector<std::string> devices,
      std::optional<std::int64_t> start_at);
  // Sets the transfer interrupted with the reason and pushes its next try
  // back by the retry delay of its attempts so far.
  bool interrupted(transfer::Transfer& t, std::string reason);
  // A trusted device was seen online: its waiting retries become due soon.
  void peer_available(std::string_view peer);
  // The receiver asks for a retry of this outgoing transfer now.
  void poked(std::string_view from, std::string_view transfer_id);
  // A new rule for a trusted device; what the folder holds now counts as
  // handled. Errors: "untrusted", "auto-receive-folder", "auto-exists",
  // "auto-too-many", the file system's.
  [[nodiscard]] Result<> add_auto(std::string_view device, const std::filesystem::path& folder);
  // Switching on marks what the folder holds now as handled.
  void set_auto(std::string_view id, bool on);
  void remove_auto(std::string_view id);
};

}  // namespace korvexa
