/*
 * Sends files that newly appear in watched folders to paired devices. The rules live in the
 * engine's list and are stored as JSON under the "auto-send" setting after a change. About every
 * three seconds a pass lists the folder of each enabled rule and sends the files whose signature
 * was also in the previous listing and is not yet among the rule's handled ones. Passes work on a
 * copy of the rules and write results back by id, so a rule removed in the meantime is simply not
 * found. Disk reads and sends happen outside the lock on the list.
 */
#include "transfer/autosend.hpp"

#include <dirent.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <exception>
#include <system_error>

#include "base/json.hpp"
#include "base/log.hpp"
#include "base/unicode.hpp"
#include "db/db.hpp"
#include "engine/inner.hpp"
#include "platform/file_tree.hpp"
#include "protocol/pairing.hpp"
#include "rt/blocking_result.hpp"
#include "rt/time.hpp"
#include "transfer/chunker.hpp"

namespace korvexa::transfer {
namespace {

Result<std::string> text_member(const json::Value& o, std::string_view key) {
  const json::Value* v = json::member(o, key);
  if (v == nullptr) return fail("missing field `" + std::string(key) + "`");
  if (!v->is_string()) return fail("invalid type for `" + std::string(key) + "`");
  return v->get<std::string>();
}

// The first missing or mistyped member fails the whole rule. Only "seen" may be absent, which
// leaves the set empty.
Result<Rule> rule_from_value(const json::Value& o) {
  if (!o.is_object()) return fail("invalid rule");
  Rule r;
  r.id = KX_TRY(text_member(o, "id"));
  r.folder = KX_TRY(text_member(o, "folder"));
  r.device = KX_TRY(text_member(o, "device"));
  const json::Value* on = json::member(o, "on");
  if (on == nullptr) return fail("missing field `on`");
  if (!on->is_boolean()) return fail("invalid type for `on`");
  r.on = on->get<bool>();
  // "error" is not read: every rule starts healthy after a restart.
  if (const json::Value* seen = json::member(o, "seen")) {
    if (!seen->is_array()) return fail("invalid type for `seen`");
    for (const json::Value& s : *seen) {
      if (!s.is_string()) return fail("invalid type for `seen`");
      r.seen.insert(s.get<std::string>());
    }
  }
  return r;
}

}  // namespace

// All or nothing: one invalid rule fails the whole text, and load_rules then returns no rules.
Result<std::vector<Rule>> rules_from_text(std::string_view text) {
  json::Value value = KX_TRY(json::parse(text));
  if (!value.is_array()) return fail("invalid rules");
  std::vector<Rule> rules;
  for (const json::Value& item : value)
    rules.push_back(KX_TRY(rule_from_value(item)));
  return rules;
}

std::string rules_text(const std::vector<Rule>& rules) {
  json::Value list = json::Value::array();
  for (const Rule& r : rules) {
    // Made an array explicitly: a default value would stay null for an empty set, and
    // rule_from_value refuses a "seen" that is not an array.
    json::Value seen = json::Value::array();
    for (const std::string& s : r.seen)
      seen.push_back(s);
    list.push_back(json::Value{{"id", r.id},
                               {"folder", r.folder},
                               {"device", r.device},
                               {"on", r.on},
                               {"error", r.error},
                               {"seen", std::move(seen)}});
  }
  return json::dump(list);
}

// A database error, an absent setting and unreadable text all give an empty list, so starting up
// never fails here.
std::vector<Rule> load_rules(Db& db) {
  Result<std::optional<std::string>> text = db.setting("auto-send");
  if (!text || !*text) return {};
  Result<std::vector<Rule>> rules = rules_from_text(**text);
  return rules ? std::move(*rules) : std::vector<Rule>{};
}

}  // namespace korvexa::transfer

namespace korvexa {

// Locks the list itself, so callers change the rules first and call this after their own with()
// has returned. The text is built before the database is locked, so the two locks are not held
// together.
void Inner::save_auto() {
  std::string text =
      rules.with([](std::vector<transfer::Rule>& r) { return transfer::rules_text(r); });
  (void)db.with([&](Db& d) { return d.set_setting("auto-send", text); });
  changed();
}

void Inner::drop_auto_for(std::string_view device) {
  rules.with([&](std::vector<transfer::Rule>& r) {
    std::erase_if(r, [&](const transfer::Rule& rule) { return rule.device == device; });
  });
  save_auto();
}

namespace {

// Counts the rules of all devices together, switched off or not.
constexpr std::size_t kMaxRules = 20;

std::unexpected<Error> os_error(const std::error_code& ec) {
  return fail(ec.message());
}

// `inner` equals `outer` or lies below it, compared by whole components.
bool within(const std::filesystem::path& inner, const std::filesystem::path& outer) {
  // Comparing components keeps "/a/bc" out of "/a/b", where a plain text prefix would match. An
  // inner path that runs out first, such as "/a" against "/a/b", is not within.
  auto o = outer.begin();
  for (auto i = inner.begin(); o != outer.end(); ++i, ++o) {
    if (o->empty()) return true;  // a trailing separator
    if (i == inner.end() || *i != *o) return false;
  }
  return true;
}

std::unordered_set<std::string> signatures(const autosend::Listing& listing) {
  std::unordered_set<std::string> out;
  for (const auto& [sig, path] : listing)
    out.insert(sig);
  return out;
}

}  // namespace

// Checks trust, then the folder, then duplicates and the limit; the list is changed only when all
// of them pass.
Result<> Inner::add_auto(std::string_view device, const std::filesystem::path& folder) {
  if (!trusted.with([&](IdMap<Trusted>& m) { return m.contains(std::string(device)); }))
    return fail("untrusted");
  std::error_code ec;
  // Resolves symbolic links, so a link that leads to the receive folder is recognised as that
  // folder.
  std::filesystem::path canonical = std::filesystem::canonical(folder, ec);
  if (ec) return os_error(ec);
  // Watching the receive folder would send every received file back out.
  std::filesystem::path receive = std::filesystem::canonical(settings().receive_dir, ec);
  // Refused in both directions: a folder inside the receive folder, and one that contains it.
  if (!ec && (within(canonical, receive) || within(receive, canonical)))
    return fail("auto-receive-folder");
  // Listed before the list is locked, so a slow disk does not hold up others who need the rules. A
  // folder that cannot be read ends here with its error.
  autosend::Listing listing = KX_TRY(autosend::list(folder));
  std::string text = unicode::from_bytes_lossy(folder.native());

  // The checks and the insert share one lock, so two calls at the same time cannot both add the
  // same pair or go past the limit.
  Result<> added = rules.with([&](std::vector<transfer::Rule>& r) -> Result<> {
    for (const transfer::Rule& rule : r)
      if (rule.folder == text && rule.device == device) return fail("auto-exists");
    if (r.size() >= kMaxRules) return fail("auto-too-many");
    transfer::Rule rule;
    rule.id = protocol::random_id();
    rule.folder = text;
    rule.device = std::string(device);
    rule.on = true;
    // Files already there count as handled, so a new rule sends only what appears or changes
    // later.
    rule.seen = signatures(listing);
    r.push_back(std::move(rule));
    return {};
  });
  KX_TRY(added);
  save_auto();
  return {};
}

void Inner::set_auto(std::string_view id, bool on) {
  // Only the folder is copied out here; the listing then runs without the lock. The rule can
  // vanish in between, which is why it is looked up again below.
  std::optional<std::string> folder = rules.with([&](std::vector<transfer::Rule>& r) {
    auto it = std::find_if(r.begin(), r.end(), [&](const auto& rule) { return rule.id == id; });
    return it == r.end() ? std::nullopt : std::optional<std::string>(it->folder);
  });
  if (!folder) return;
  Result<autosend::Listing> listing = autosend::list(*folder);
  std::unordered_set<std::string> present = listing ? signatures(*listing) : decltype(present){};
  bool found = rules.with([&](std::vector<transfer::Rule>& r) {
    auto it = std::find_if(r.begin(), r.end(), [&](const auto& rule) { return rule.id == id; });
    if (it == r.end()) return false;
    it->on = on;
    // Switching on marks what is there now as handled: only later files go.
    if (on) it->seen.insert(present.begin(), present.end());
    return true;
  });
  if (found) save_auto();
}

void Inner::remove_auto(std::string_view id) {
  rules.with([&](std::vector<transfer::Rule>& r) {
    std::erase_if(r, [&](const transfer::Rule& rule) { return rule.id == id; });
  });
  save_auto();
}

}  // namespace korvexa

namespace korvexa::autosend {
namespace {

using transfer::Rule;

constexpr auto kPassEvery = std::chrono::seconds(3);

spdlog::logger& autosend_log() {
  return log::target("korvexa_core::transfer::autosend");
}

// Files that are hidden, office lock files or downloads still in progress.
bool ignored(std::string_view name) {
  if (name.starts_with('.') || name.starts_with("~$")) return true;
  // Compared in lower case, so "Film.PART" is skipped like "film.part".
  std::string lower = unicode::to_lower(name);
  for (std::string_view suffix : {".part", ".tmp", ".crdownload", ".download", ".partial"})
    if (lower.ends_with(suffix)) return true;
  return false;
}

// Applies fn to the first rule with this id, then writes the list.
template <class F>
void update(Inner& e, std::string_view id, F fn) {
  // fn runs while the list is locked, so it must not use engine.rules itself. Saving waits until
  // the lock is released, and an unknown id writes nothing.
  bool found = e.rules.with([&](std::vector<Rule>& r) {
    auto it = std::find_if(r.begin(), r.end(), [&](const Rule& rule) { return rule.id == id; });
    if (it == r.end()) return false;
    fn(*it);
    return true;
  });
  if (found) e.save_auto();
}

boost::asio::awaitable<Result<Listing>> list_on_pool(std::string folder) {
  // Named, not a temporary: GCC 12 destroys a lambda temporary inside a
  // co_await expression twice.
  auto job = [folder = std::move(folder)] { return list(folder); };
  // Two layers: the outer result says whether the job ran, the inner one whether the folder could
  // be listed. Both failures reach the caller as one error.
  Result<Result<Listing>> task = co_await rt::blocking_result("list", std::move(job));
  if (!task) co_return fail(task.error());
  co_return std::move(*task);
}

}  // namespace

// Lists only regular files directly in the folder, without going into subfolders, and maps each
// signature to its path.
Result<Listing> list(const std::filesystem::path& folder) {
  DIR* dir = ::opendir(folder.c_str());
  if (dir == nullptr) return os_error(std::error_code(errno, std::system_category()));
  Listing out;
  while (const dirent* entry = ::readdir(dir)) {
    std::string_view raw = entry->d_name;
    if (raw == "." || raw == "..") continue;
    std::string name = unicode::from_bytes_lossy(raw);
    if (ignored(name)) continue;
    // Built from the raw bytes, not from the converted name, so a file whose name is not valid
    // UTF-8 can still be opened.
    std::filesystem::path path = folder / std::string(raw);
    Result<platform::FileMeta> meta = platform::read_meta(path, false);
    // A file that vanished since readdir gave its name has no metadata and is skipped.
    if (!meta || meta->kind != platform::FileKind::regular) continue;
    // The signature is name, size and modification time, as in "a.txt|12|1700000000000". An edit
    // that changes size or time makes a new signature, so the file is sent again.
    out.insert_or_assign(
        name + "|" + std::to_string(meta->size) + "|" + std::to_string(chunker::mtime_ms(*meta)),
        std::move(path));
  }
  ::closedir(dir);
  return out;
}

void mark_missing(Inner& engine, std::string_view id) {
  update(engine, id, [](Rule& r) { r.error = "folder-missing"; });
}

void mark_failed(Inner& engine, std::string_view id) {
  update(engine, id, [](Rule& r) { r.error = "send-failed"; });
}

void mark_seen(Inner& engine, std::string_view id, const std::vector<std::string>& sent,
               const std::unordered_set<std::string>& current) {
  update(engine, id, [&](Rule& r) {
    r.error.clear();
    // Forgets files that are gone or changed, which keeps the stored set no larger than the folder
    // needs. A file removed and later put back therefore counts as new.
    std::erase_if(r.seen, [&](const std::string& sig) { return !current.contains(sig); });
    r.seen.insert(sent.begin(), sent.end());
  });
}

boost::asio::awaitable<void> pass(std::shared_ptr<Inner> engine, Previous& previous) {
  // A copy, so the lock is not held across the awaits below. A rule switched off during the pass
  // is still handled in this one.
  std::vector<Rule> rules = engine->rules.with([](std::vector<Rule>& r) {
    std::vector<Rule> on;
    for (const Rule& rule : r)
      if (rule.on) on.push_back(rule);
    return on;
  });
  for (const Rule& rule : rules) {
    Result<Listing> listing = co_await list_on_pool(rule.folder);
    if (!listing) {
      mark_missing(*engine, rule.id);
      continue;
    }
    std::unordered_set<std::string> current = signatures(*listing);
    // Stays empty the first time a rule is seen, so its first pass sends nothing and only records
    // what is there.
    std::unordered_set<std::string> before;
    if (auto it = previous.find(rule.id); it != previous.end()) before = std::move(it->second);
    previous.insert_or_assign(rule.id, current);

    // Found unchanged in two passes in a row: a file still being written
    // waits until it stops changing.
    std::vector<std::string> candidates;
    std::vector<std::filesystem::path> paths;
    for (const auto& [sig, path] : *listing) {
      // A growing file might give "a|10|1000", then "a|20|4000", then "a|20|4000" again: only the
      // third pass finds it in the listing before and sends it.
      if (before.contains(sig) && !rule.seen.contains(sig)) {
        candidates.push_back(sig);
        paths.push_back(path);
      }
    }
    if (candidates.empty()) {
      // With nothing to send, the rule is written only to clear an error or to forget vanished
      // files; otherwise an idle folder would cause a database write every pass.
      bool gone = std::any_of(rule.seen.begin(), rule.seen.end(),
                              [&](const std::string& sig) { return !current.contains(sig); });
      if (!rule.error.empty() || gone) mark_seen(*engine, rule.id, {}, current);
      continue;
    }
    std::vector<std::string> devices(1, rule.device);
    Result<std::vector<std::string>> sent =
        co_await engine->send_paths(std::move(paths), std::move(devices), std::nullopt);
    if (sent) {
      // Marked only after send_paths succeeded, and with the signatures of this listing: a file
      // changed since then gets a new one and is sent again.
      mark_seen(*engine, rule.id, candidates, current);
    } else {
      autosend_log().warn("auto send: {}", sent.error().code);
      // Not marked as handled: tried again next pass while unchanged.
      mark_failed(*engine, rule.id);
    }
  }
}

boost::asio::awaitable<void> run(std::shared_ptr<Inner> engine) {
  // Kept in memory only. After a restart each rule needs two passes again, while the stored "seen"
  // set keeps handled files from being sent twice.
  Previous previous;
  for (;;) {
    // The pause starts when a pass ends, so passes never overlap, however long a send takes.
    co_await rt::sleep(kPassEvery);
    co_await pass(engine, previous);
  }
}

}  // namespace korvexa::autosend
