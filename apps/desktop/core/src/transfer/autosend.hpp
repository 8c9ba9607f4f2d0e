#pragma once
// Automatic-send rules: a watched folder of this device whose new files go
// to one trusted device. The list is stored as one JSON array under the
// settings key "auto-send".

#include <memory>
#include <string>
#include <string_view>
#include <unordered_set>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "base/result.hpp"

namespace korvexa {
struct Inner;
class Db;
}  // namespace korvexa

namespace korvexa::transfer {

struct Rule {
  std::string id;      // 32 lowercase hex characters
  std::string folder;  // as the user chose it
  std::string device;  // the receiving trusted device
  bool on = true;
  std::string error;                     // "", "folder-missing" or "send-failed"
  std::unordered_set<std::string> seen;  // signatures "name|size|mtime" already handled
  bool operator==(const Rule&) const = default;
};

// The stored list; a missing row, a storage error or an unreadable list give
// an empty list.
[[nodiscard]] std::vector<Rule> load_rules(Db& db);
// The stored form: a compact JSON array, keys id, folder, device, on, error, seen.
[[nodiscard]] std::string rules_text(const std::vector<Rule>& rules);
[[nodiscard]] Result<std::vector<Rule>> rules_from_text(std::string_view text);

}  // namespace korvexa::transfer

namespace korvexa::autosend {

// The background task that runs the folder rules.
[[nodiscard]] boost::asio::awaitable<void> run(std::shared_ptr<Inner> engine);

}  // namespace korvexa::autosend
