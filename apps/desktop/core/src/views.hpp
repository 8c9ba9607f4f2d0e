#pragma once
// The records the interface sees, each with its JSON form. Every key is
// always written, in the order of declaration; an absent optional value is
// null. Reals are written with a fraction part ("0.0") and as null when they
// are not finite. Times are milliseconds since the Unix epoch.
//
// `to_value()` builds the JSON value (the snapshot event), `to_text()` the
// compact text of the same value (command replies).

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "settings/settings.hpp"
#include "transfer/state.hpp"

namespace korvexa {

// How a device is reachable now.
enum class Via : std::uint8_t { lan, internet };
// The state of the peer connection to a device.
enum class LinkWord : std::uint8_t { none, connecting, direct, relay };

[[nodiscard]] std::string_view word(Via via) noexcept;        // "lan", "internet"
[[nodiscard]] std::string_view word(LinkWord link) noexcept;  // "none", ... "relay"

// One row of the snapshot's devices and nearby lists.
struct DeviceView {
  std::string id;
  std::string name;
  std::string type;
  std::string os;
  bool online = false;
  std::optional<Via> via;
  std::int64_t last_seen = 0;
  bool trusted = false;
  bool auto_receive = false;
  std::optional<std::string> verified;  // as stored with the trusted device
  LinkWord link = LinkWord::none;

  bool operator==(const DeviceView&) const = default;
  [[nodiscard]] nlohmann::ordered_json to_value() const;
  [[nodiscard]] std::string to_text() const;
};

// One transfer as shown and as stored in the transfers table.
struct TransferView {
  std::string id;
  std::string direction;  // "send" or "receive"
  std::string peer_id;
  std::string peer_name;
  std::string name;
  std::string kind;
  std::string mime;
  std::uint64_t total_size = 0;
  std::uint32_t file_count = 0;
  std::uint64_t done_bytes = 0;
  std::uint32_t done_files = 0;
  std::string current_file;
  std::uint32_t chunk_size = 0;
  std::uint64_t chunk_count = 0;
  double speed = 0;           // bytes per second
  std::optional<double> eta;  // seconds
  transfer::Status status;
  std::string verification = "none";
  std::optional<std::string> error;
  bool relay = false;
  std::int64_t created_at = 0;
  std::optional<std::int64_t> started_at;
  std::optional<std::int64_t> completed_at;
  double avg_speed = 0;  // bytes per second of active time
  std::optional<std::string> path;
  std::optional<std::int64_t> scheduled_at;

  bool operator==(const TransferView&) const = default;
  [[nodiscard]] nlohmann::ordered_json to_value() const;
  [[nodiscard]] std::string to_text() const;
};

// An incoming transfer waiting for the user's answer.
struct ApprovalView {
  std::string transfer_id;
  std::string peer_id;
  std::string peer_name;
  std::string name;
  std::uint32_t file_count = 0;
  std::uint64_t total_size = 0;
  std::vector<std::string> conflicts;  // names already present at the destination
  std::vector<std::string> files;
  std::optional<std::uint64_t> free_space;  // bytes; none when unknown
  std::optional<std::int64_t> expires_at;   // none: waits without limit

  bool operator==(const ApprovalView&) const = default;
  [[nodiscard]] nlohmann::ordered_json to_value() const;
  [[nodiscard]] std::string to_text() const;
};

// One staged item.
struct StagedView {
  std::string id;
  std::string name;
  std::uint64_t size = 0;
  std::uint32_t files = 0;
  bool folder = false;

  bool operator==(const StagedView&) const = default;
  [[nodiscard]] nlohmann::ordered_json to_value() const;
  [[nodiscard]] std::string to_text() const;
};

// One automatic-send rule.
struct RuleView {
  std::string id;
  std::string folder;
  std::string device;  // device id
  bool on = false;
  std::string error;  // empty while the rule is healthy

  bool operator==(const RuleView&) const = default;
  [[nodiscard]] nlohmann::ordered_json to_value() const;
  [[nodiscard]] std::string to_text() const;
};

// The other side of a pairing, once known.
struct PeerView {
  std::string name;
  std::string type;
  std::string os;

  bool operator==(const PeerView&) const = default;
};

// The pairing in progress.
struct PairingView {
  std::string role;   // "creator" or "joiner"
  std::string stage;  // "starting", "code", ... "failed"
  std::string code;
  std::string qr;
  std::int64_t expires_at = 0;
  std::optional<PeerView> peer;
  std::string sas;
  bool qr_verified = false;
  std::string error;  // empty while nothing failed

  bool operator==(const PairingView&) const = default;
  [[nodiscard]] nlohmann::ordered_json to_value() const;
  [[nodiscard]] std::string to_text() const;
};

// One address the share page is reachable at.
struct ShareAddress {
  std::string label;
  std::string url;

  bool operator==(const ShareAddress&) const = default;
};

// The running local share.
struct ShareView {
  std::vector<ShareAddress> addresses;
  std::string name;
  std::uint32_t files = 0;
  std::uint64_t total = 0;  // bytes
  bool upload = false;
  std::int64_t expires_at = 0;
  std::uint32_t downloads = 0;
  std::uint32_t uploads = 0;
  std::uint32_t active = 0;

  bool operator==(const ShareView&) const = default;
  [[nodiscard]] nlohmann::ordered_json to_value() const;
  [[nodiscard]] std::string to_text() const;
};

// This device.
struct SelfView {
  std::string id;
  std::string name;
  std::string type;
  std::string os;
  std::string version = "1.4.1";

  bool operator==(const SelfView&) const = default;
};

// What this build offers; everything in the desktop build.
struct CapsView {
  bool auto_send = true;
  bool folder_picker = true;
  bool receive_folder = true;
  bool open_files = true;
  bool lan = true;
  bool startup = true;
  bool share = true;
  bool schedule = true;

  bool operator==(const CapsView&) const = default;
};

// The complete snapshot, always sent whole. "ready" (true) and "platform"
// ("desktop") are constants of this build and written without a member.
struct StateView {
  std::vector<RuleView> auto_send;
  std::optional<ShareView> share;
  SelfView self;
  Settings settings;
  std::string signaling = "off";  // the signaling client's status word
  std::string lan = "off";        // the LAN task's status word
  std::vector<DeviceView> devices;
  std::vector<DeviceView> nearby;
  std::vector<StagedView> staged;
  std::vector<TransferView> transfers;
  std::vector<ApprovalView> approvals;
  std::optional<PairingView> pairing;
  std::uint64_t history_rev = 0;
  CapsView caps;

  bool operator==(const StateView&) const = default;
  [[nodiscard]] nlohmann::ordered_json to_value() const;
  [[nodiscard]] std::string to_text() const;
};

// One row of the received-files list.
struct ReceivedView {
  std::string id;  // transfer id, ":", file index in decimal
  std::string transfer_id;
  std::string name;
  std::string path;
  std::uint64_t size = 0;
  std::string mime;
  std::int64_t received_at = 0;
  std::string peer_name;
  bool exists = false;

  bool operator==(const ReceivedView&) const = default;
  [[nodiscard]] nlohmann::ordered_json to_value() const;
  [[nodiscard]] std::string to_text() const;
};

// Storage figures of the receive side.
struct StorageView {
  std::optional<std::uint64_t> free;  // bytes; none when unknown
  std::string location;
  std::uint64_t partial_bytes = 0;
  std::uint64_t received_bytes = 0;

  bool operator==(const StorageView&) const = default;
  [[nodiscard]] nlohmann::ordered_json to_value() const;
  [[nodiscard]] std::string to_text() const;
};

// One check of the diagnostics list.
struct DiagnosticRow {
  std::string id;          // the check's name
  std::optional<bool> ok;  // none: the check could not decide
  std::string detail;

  bool operator==(const DiagnosticRow&) const = default;
  [[nodiscard]] nlohmann::ordered_json to_value() const;
  [[nodiscard]] std::string to_text() const;
};

// A list of rows as one JSON array (command replies).
template <class View>
[[nodiscard]] nlohmann::ordered_json list_value(const std::vector<View>& rows);
template <class View>
[[nodiscard]] std::string list_text(const std::vector<View>& rows);

}  // namespace korvexa
