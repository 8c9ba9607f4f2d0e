/*
 * Turns an event kind with its two texts into a localized title, a body and an optional sound.
 * notification_for decides and composes without side effects, using the kKinds table for the
 * preference, the titles and the sound, and a chain of branches for the body. notify_event then
 * carries the result out through the App.
 */
#include "notify.hpp"

#include "base/log.hpp"

namespace korvexa::shell::notify {
namespace {

// One table row. The pointer to member says which preference switches the kind on or off, so
// several kinds can share one switch. The sound is the payload of the page's `sound` event: true,
// false, or none for a silent kind.
struct Kind {
  std::string_view kind;
  bool Notify::*preference;
  std::string_view title_id;
  std::string_view title_en;
  std::optional<bool> sound;
};

// Each kind appears once. A new row also needs its own branch in notification_for, whose last else
// treats whatever remains as pairRequest.
constexpr Kind kKinds[] = {
    {"sent", &Notify::completed, "File terkirim", "File sent", true},
    {"received", &Notify::completed, "File diterima", "File received", true},
    {"incomingAuto", &Notify::incoming, "Menerima file", "Receiving files", std::nullopt},
    {"incoming", &Notify::incoming, "Persetujuan diperlukan", "Approval needed", true},
    {"started", &Notify::started, "Transfer dimulai", "Transfer started", std::nullopt},
    {"failed", &Notify::failed, "Transfer gagal", "Transfer failed", false},
    {"interrupted", &Notify::failed, "Transfer terputus", "Transfer interrupted", std::nullopt},
    {"noSpace", &Notify::failed, "Ruang tidak cukup", "Not enough space", std::nullopt},
    {"newDevice", &Notify::new_device, "Perangkat baru terlihat", "New device in sight",
     std::nullopt},
    {"pairRequest", &Notify::incoming, "Permintaan pemasangan", "Pairing request", true},
};

// String views have no operator+, so the parts are appended to an owned string. An empty b is
// allowed, as the "incoming" text uses it.
std::string join(std::string_view a, std::string_view sep, std::string_view b) {
  std::string out(a);
  out += sep;
  out += b;
  return out;
}

}  // namespace

// For example, "sent" with subject "a.pdf" and detail "Laptop" in English gives the title "File
// sent" and the body "a.pdf to Laptop"; with hide_names on, the body is "File to Laptop".
std::optional<Notification> notification_for(const Settings& settings, std::string_view kind,
                                             std::string_view subject, std::string_view detail) {
  const Kind* k = nullptr;
  for (const Kind& entry : kKinds)
    if (entry.kind == kind) k = &entry;
  // Kinds the table does not know are governed by `failed` and show nothing.
  if (k == nullptr) return std::nullopt;
  const Notify& prefs = settings.notify;
  if (!(prefs.*(k->preference))) return std::nullopt;

  const bool id = settings.language == "id";
  const bool hide = prefs.hide_names;
  // The view points at a literal or at the caller's subject, both of which outlive this function;
  // the body copies it.
  const std::string_view name = hide || subject.empty() ? std::string_view("File") : subject;
  const std::string_view to = id ? " ke " : " to ";
  const std::string_view from = id ? " dari " : " from ";

  Notification n;
  n.title = id ? k->title_id : k->title_en;
  if (kind == "sent" || kind == "started") {
    n.body = join(name, to, detail);
  } else if (kind == "received" || kind == "incomingAuto") {
    n.body = join(name, from, detail);
  } else if (kind == "incoming") {
    n.body = join(detail, id ? " ingin mengirim file" : " wants to send files", "");
  } else if (kind == "failed") {
    n.body = join(name, ", ", detail);
  } else if (kind == "interrupted") {
    n.body = join(join(name, ", ", detail), ". ",
                  id ? "Dilanjutkan saat tersambung lagi." : "Continues when reconnected.");
  } else if (kind == "noSpace") {
    n.body = id ? "File masuk ditolak karena penyimpanan penuh"
                : "Incoming files were refused because storage is full";
  } else if (kind == "newDevice") {
    n.body = hide ? (id ? "Ada perangkat KORVEXA lain di jaringan ini"
                        : "Another KORVEXA device is on this network")
                  : std::string(subject);
  } else {  // pairRequest
    n.body = hide ? (id ? "Buka KORVEXA untuk memeriksa kodenya" : "Open KORVEXA to check the code")
                  : std::string(subject);
  }
  // With the sound preference off the field stays empty, so notify_event emits nothing, even for
  // kinds that have a sound.
  if (prefs.sound) n.sound = k->sound;
  return n;
}

void notify_event(App& app, const Settings& settings, std::string_view kind,
                  std::string_view subject, std::string_view detail) {
  std::optional<Notification> n = notification_for(settings, kind, subject, detail);
  if (!n) return;
  // Tests whether a sound is present, not its value: "failed" carries false and still emits the
  // event. It goes out before the notification is shown, so a failure there does not hold it back.
  if (n->sound) app.emit("sound", json::Value(*n->sound));
  if (Result<> shown = app.notify(n->title, n->body); !shown)
    log::target("korvexa::notify").info("notification: {}", shown.error().code);
}

}  // namespace korvexa::shell::notify
