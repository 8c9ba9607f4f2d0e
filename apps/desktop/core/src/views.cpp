/*
 * Turns the view records into JSON for the interface. Each json_fields table binds the key names
 * of one record to its members, json::to_value walks that table, and to_text() prints what
 * to_value() built. Lists pass through list_value, which calls the to_value() of each row, so the
 * special handling of reals in TransferView also reaches lists and the snapshot. StateView has no
 * table: its to_value() puts the snapshot together from the results of the others. The codecs and
 * tables must stand above the functions that use them.
 */
#include "views.hpp"

#include <cmath>

#include "base/json.hpp"

namespace korvexa {

// The test is for lan alone, so a value other than Via::lan reads as "internet". The view points
// at a string literal and stays valid after the call.
std::string_view word(Via via) noexcept {
  return via == Via::lan ? "lan" : "internet";
}

// There is no default label, so a compiler that checks switches over enums can report a new
// enumerator that has no word here.
std::string_view word(LinkWord link) noexcept {
  switch (link) {
    case LinkWord::connecting:
      return "connecting";
    case LinkWord::direct:
      return "direct";
    case LinkWord::relay:
      return "relay";
    // Leaves the switch for the final return, which also answers for a value outside the
    // enumerators; no path runs off the end of the function.
    case LinkWord::none:
      break;
  }
  return "none";
}

}  // namespace korvexa

namespace korvexa::json {

// The static texts are written as their words. The views are never read back,
// so reading them is refused.
template <class T>
struct WordCodec {
  // Fails without touching the output argument, so a caller that ignores the result keeps the old
  // value.
  static Result<> read(const Value&, T&) { return fail("views are not read"); }
  // The copy into std::string turns the view into text that the JSON value can own; Via::lan
  // becomes the string "lan".
  static Value write(const T& in) { return std::string(word(in)); }
};

// An explicit specialisation must be declared before the first use that would instantiate the
// general template, so these stay ahead of the tables and of to_value().
template <>
struct Codec<Via> : WordCodec<Via> {};
template <>
struct Codec<LinkWord> : WordCodec<LinkWord> {};

// Does not derive from WordCodec, because a status gives its text through its own member word()
// and not through a free function word(in).
template <>
struct Codec<transfer::Status> {
  static Result<> read(const Value&, transfer::Status&) { return fail("views are not read"); }
  static Value write(transfer::Status in) { return std::string(in.word()); }
};

}  // namespace korvexa::json

namespace korvexa {
namespace {

// Marks an optional member whose key must still appear when it is empty, as in "via":null. An
// optional field without this mark is left out of the object instead, so a new optional member in
// a table below needs it too.
constexpr auto kNull = json::Presence::null_when_absent;

// JSON has no number for NaN or infinity, so both become null, while 1.5 stays 1.5. Both branches
// name json::Value to give the conditional a single type.
json::Value real(double v) {
  return std::isfinite(v) ? json::Value(v) : json::Value(nullptr);
}

}  // namespace

// Field tables, found by argument-dependent lookup from base/json.

static auto json_fields(std::type_identity<DeviceView>) {
  using V = DeviceView;
  // The order of the entries is the order of the keys in the output. The two optional members, via
  // and verified, carry kNull; via and link are written as words through the codecs above.
  return json::fields(json::field("id", &V::id), json::field("name", &V::name),
                      json::field("type", &V::type), json::field("os", &V::os),
                      json::field("online", &V::online), json::field("via", &V::via, kNull),
                      json::field("lastSeen", &V::last_seen), json::field("trusted", &V::trusted),
                      json::field("autoReceive", &V::auto_receive),
                      json::field("verified", &V::verified, kNull), json::field("link", &V::link));
}

// The parameter only carries the type that selects this overload; no record is needed to fetch the
// table.
static auto json_fields(std::type_identity<TransferView>) {
  using V = TransferView;
  // The six optional members carry kNull. The entries for speed, eta and avgSpeed fix the place of
  // these keys, and TransferView::to_value() then replaces their values, so a renamed key must be
  // changed in both places.
  return json::fields(
      json::field("id", &V::id), json::field("direction", &V::direction),
      json::field("peerId", &V::peer_id), json::field("peerName", &V::peer_name),
      json::field("name", &V::name), json::field("kind", &V::kind), json::field("mime", &V::mime),
      json::field("totalSize", &V::total_size), json::field("fileCount", &V::file_count),
      json::field("doneBytes", &V::done_bytes), json::field("doneFiles", &V::done_files),
      json::field("currentFile", &V::current_file), json::field("chunkSize", &V::chunk_size),
      json::field("chunkCount", &V::chunk_count), json::field("speed", &V::speed),
      json::field("eta", &V::eta, kNull), json::field("status", &V::status),
      json::field("verification", &V::verification), json::field("error", &V::error, kNull),
      json::field("relay", &V::relay), json::field("createdAt", &V::created_at),
      json::field("startedAt", &V::started_at, kNull),
      json::field("completedAt", &V::completed_at, kNull), json::field("avgSpeed", &V::avg_speed),
      json::field("path", &V::path, kNull), json::field("scheduledAt", &V::scheduled_at, kNull));
}

// freeSpace and expiresAt keep null apart from 0: null says there is no figure, 0 is a figure.
static auto json_fields(std::type_identity<ApprovalView>) {
  using V = ApprovalView;
  return json::fields(json::field("transferId", &V::transfer_id),
                      json::field("peerId", &V::peer_id), json::field("peerName", &V::peer_name),
                      json::field("name", &V::name), json::field("fileCount", &V::file_count),
                      json::field("totalSize", &V::total_size),
                      json::field("conflicts", &V::conflicts), json::field("files", &V::files),
                      json::field("freeSpace", &V::free_space, kNull),
                      json::field("expiresAt", &V::expires_at, kNull));
}

static auto json_fields(std::type_identity<StagedView>) {
  using V = StagedView;
  return json::fields(json::field("id", &V::id), json::field("name", &V::name),
                      json::field("size", &V::size), json::field("files", &V::files),
                      json::field("folder", &V::folder));
}

// The error is a plain string, so a rule without one writes "" and not null.
static auto json_fields(std::type_identity<RuleView>) {
  using V = RuleView;
  return json::fields(json::field("id", &V::id), json::field("folder", &V::folder),
                      json::field("device", &V::device), json::field("on", &V::on),
                      json::field("error", &V::error));
}

// PeerView has no to_value() of its own; this table is used when the peer inside a PairingView is
// converted.
static auto json_fields(std::type_identity<PeerView>) {
  using V = PeerView;
  return json::fields(json::field("name", &V::name), json::field("type", &V::type),
                      json::field("os", &V::os));
}

// Only peer can be null here. The remaining texts are plain strings and are written even when
// empty.
static auto json_fields(std::type_identity<PairingView>) {
  using V = PairingView;
  return json::fields(json::field("role", &V::role), json::field("stage", &V::stage),
                      json::field("code", &V::code), json::field("qr", &V::qr),
                      json::field("expiresAt", &V::expires_at),
                      json::field("peer", &V::peer, kNull), json::field("sas", &V::sas),
                      json::field("qrVerified", &V::qr_verified), json::field("error", &V::error));
}

// Used for the elements of ShareView::addresses, which have no to_value() of their own.
static auto json_fields(std::type_identity<ShareAddress>) {
  using V = ShareAddress;
  return json::fields(json::field("label", &V::label), json::field("url", &V::url));
}

static auto json_fields(std::type_identity<ShareView>) {
  using V = ShareView;
  return json::fields(json::field("addresses", &V::addresses), json::field("name", &V::name),
                      json::field("files", &V::files), json::field("total", &V::total),
                      json::field("upload", &V::upload), json::field("expiresAt", &V::expires_at),
                      json::field("downloads", &V::downloads), json::field("uploads", &V::uploads),
                      json::field("active", &V::active));
}

// SelfView and CapsView have no to_value() member, so StateView::to_value() hands them to
// json::to_value directly.
static auto json_fields(std::type_identity<SelfView>) {
  using V = SelfView;
  return json::fields(json::field("id", &V::id), json::field("name", &V::name),
                      json::field("type", &V::type), json::field("os", &V::os),
                      json::field("version", &V::version));
}

static auto json_fields(std::type_identity<CapsView>) {
  using V = CapsView;
  return json::fields(
      json::field("autoSend", &V::auto_send), json::field("folderPicker", &V::folder_picker),
      json::field("receiveFolder", &V::receive_folder), json::field("openFiles", &V::open_files),
      json::field("lan", &V::lan), json::field("startup", &V::startup),
      json::field("share", &V::share), json::field("schedule", &V::schedule));
}

static auto json_fields(std::type_identity<ReceivedView>) {
  using V = ReceivedView;
  return json::fields(json::field("id", &V::id), json::field("transferId", &V::transfer_id),
                      json::field("name", &V::name), json::field("path", &V::path),
                      json::field("size", &V::size), json::field("mime", &V::mime),
                      json::field("receivedAt", &V::received_at),
                      json::field("peerName", &V::peer_name), json::field("exists", &V::exists));
}

static auto json_fields(std::type_identity<StorageView>) {
  using V = StorageView;
  return json::fields(json::field("free", &V::free, kNull), json::field("location", &V::location),
                      json::field("partialBytes", &V::partial_bytes),
                      json::field("receivedBytes", &V::received_bytes));
}

// ok has three outcomes in the output: true, false, and null when the optional is empty.
static auto json_fields(std::type_identity<DiagnosticRow>) {
  using V = DiagnosticRow;
  return json::fields(json::field("id", &V::id), json::field("ok", &V::ok, kNull),
                      json::field("detail", &V::detail));
}

// Rows are built by their own to_value() so that every view obeys the rules
// for reals in one place.
template <class View>
json::Value list_value(const std::vector<View>& rows) {
  // Starting from an explicit array makes an empty list come out as []; a default-constructed
  // value would be null.
  json::Value out = json::Value::array();
  for (const View& row : rows)
    out.push_back(row.to_value());
  return out;
}

template <class View>
std::string list_text(const std::vector<View>& rows) {
  return json::dump(list_value(rows));
}

// The header only declares these templates, so other source files link against the instantiations
// listed here. A list of a new row type needs its own line, or the link fails.
template json::Value list_value(const std::vector<DeviceView>&);
template json::Value list_value(const std::vector<TransferView>&);
template json::Value list_value(const std::vector<ApprovalView>&);
template json::Value list_value(const std::vector<StagedView>&);
template json::Value list_value(const std::vector<RuleView>&);
template json::Value list_value(const std::vector<ReceivedView>&);
template json::Value list_value(const std::vector<DiagnosticRow>&);
// list_text needs its own lines, since instantiating list_value for a row type does not provide
// the text form.
template std::string list_text(const std::vector<DeviceView>&);
template std::string list_text(const std::vector<TransferView>&);
template std::string list_text(const std::vector<ApprovalView>&);
template std::string list_text(const std::vector<StagedView>&);
template std::string list_text(const std::vector<RuleView>&);
template std::string list_text(const std::vector<ReceivedView>&);
template std::string list_text(const std::vector<DiagnosticRow>&);

// The json:: prefix matters: inside the class a bare to_value would name this member and not the
// free function that walks the table.
json::Value DeviceView::to_value() const {
  return json::to_value(*this);
}
std::string DeviceView::to_text() const {
  return json::dump(to_value());
}

// Converts by the table first and then overwrites the three reals through real(), so the value
// itself holds null for a non-finite number and not only its printed text.
json::Value TransferView::to_value() const {
  json::Value out = json::to_value(*this);
  // Assigning to a key that exists keeps its position in the ordered object. A key spelled
  // differently from the table would be added at the end as an extra one.
  out["speed"] = real(speed);
  // An empty eta and a non-finite one both end as null, so a reader of the output cannot tell them
  // apart.
  out["eta"] = eta ? real(*eta) : json::Value(nullptr);
  out["avgSpeed"] = real(avg_speed);
  return out;
}
std::string TransferView::to_text() const {
  return json::dump(to_value());
}

json::Value ApprovalView::to_value() const {
  return json::to_value(*this);
}
std::string ApprovalView::to_text() const {
  return json::dump(to_value());
}

json::Value StagedView::to_value() const {
  return json::to_value(*this);
}
std::string StagedView::to_text() const {
  return json::dump(to_value());
}

json::Value RuleView::to_value() const {
  return json::to_value(*this);
}
std::string RuleView::to_text() const {
  return json::dump(to_value());
}

json::Value PairingView::to_value() const {
  return json::to_value(*this);
}
std::string PairingView::to_text() const {
  return json::dump(to_value());
}

json::Value ShareView::to_value() const {
  return json::to_value(*this);
}
std::string ShareView::to_text() const {
  return json::dump(to_value());
}

json::Value ReceivedView::to_value() const {
  return json::to_value(*this);
}
std::string ReceivedView::to_text() const {
  return json::dump(to_value());
}

json::Value StorageView::to_value() const {
  return json::to_value(*this);
}
std::string StorageView::to_text() const {
  return json::dump(to_value());
}

json::Value DiagnosticRow::to_value() const {
  return json::to_value(*this);
}
std::string DiagnosticRow::to_text() const {
  return json::dump(to_value());
}

// The object keeps insertion order, so the order of these assignments is the order of the keys in
// the snapshot.
json::Value StateView::to_value() const {
  json::Value out = json::Value::object();
  out["ready"] = true;
  out["autoSend"] = list_value(auto_send);
  // The optional must be tested before the arrow is used; without a running share the key stays,
  // with null as its value.
  out["share"] = share ? share->to_value() : json::Value(nullptr);
  out["platform"] = "desktop";
  out["self"] = json::to_value(self);
  out["settings"] = settings.to_value();
  out["signaling"] = signaling;
  out["lan"] = lan;
  out["devices"] = list_value(devices);
  out["nearby"] = list_value(nearby);
  out["staged"] = list_value(staged);
  // Going through list_value is what applies real() to the speeds of each transfer; converting the
  // vector by the field table alone would bypass it.
  out["transfers"] = list_value(transfers);
  out["approvals"] = list_value(approvals);
  out["pairing"] = pairing ? pairing->to_value() : json::Value(nullptr);
  out["historyRev"] = history_rev;
  out["caps"] = json::to_value(caps);
  return out;
}
std::string StateView::to_text() const {
  return json::dump(to_value());
}

}  // namespace korvexa
