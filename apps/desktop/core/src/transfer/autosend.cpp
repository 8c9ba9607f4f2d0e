#include "transfer/autosend.hpp"

#include "base/json.hpp"
#include "db/db.hpp"
#include "engine/inner.hpp"

namespace korvexa::transfer {
namespace {

Result<std::string> text_member(const json::Value& o, std::string_view key) {
  const json::Value* v = json::member(o, key);
  if (v == nullptr) return fail("missing field `" + std::string(key) + "`");
  if (!v->is_string()) return fail("invalid type for `" + std::string(key) + "`");
  return v->get<std::string>();
}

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

std::vector<Rule> load_rules(Db& db) {
  Result<std::optional<std::string>> text = db.setting("auto-send");
  if (!text || !*text) return {};
  Result<std::vector<Rule>> rules = rules_from_text(**text);
  return rules ? std::move(*rules) : std::vector<Rule>{};
}

}  // namespace korvexa::transfer

namespace korvexa {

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

}  // namespace korvexa

namespace korvexa::autosend {

boost::asio::awaitable<void> run(std::shared_ptr<Inner> engine) {
  // The folder rules are not watched yet.
  (void)engine;
  co_return;
}

}  // namespace korvexa::autosend
