#pragma once
// Automatic-send rules: a watched folder of this device whose new files go
// to one trusted device. The list is stored as one JSON array under the
// settings key "auto-send".

#include <filesystem>
#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <unordered_map>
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

// File signature "name|size|mtime ms" to the file's path.
using Listing = std::map<std::string, std::filesystem::path>;
// Rule id to the signatures its folder held in the previous pass.
using Previous = std::unordered_map<std::string, std::unordered_set<std::string>>;

// The regular files directly in the folder, without hidden ("."), office
// lock ("~$") and unfinished download files (.part, .tmp, .crdownload,
// .download, .partial in any case); links and subfolders are left out.
// Error: the system's, when the folder cannot be opened. Blocking.
[[nodiscard]] Result<Listing> list(const std::filesystem::path& folder);

// Updates of one rule by id, each written and signalled; an unknown id does
// nothing.
void mark_missing(Inner& engine, std::string_view id);
void mark_failed(Inner& engine, std::string_view id);
// Clears the error, forgets signatures not in `current` and adds `sent`.
void mark_seen(Inner& engine, std::string_view id, const std::vector<std::string>& sent,
               const std::unordered_set<std::string>& current);

// One look at every enabled rule, one after another: a file is sent once it
// was found unchanged in this pass and the previous one and is not handled
// yet.
[[nodiscard]] boost::asio::awaitable<void> pass(std::shared_ptr<Inner> engine, Previous& previous);

// A pass every 3 seconds, for the life of the process.
[[nodiscard]] boost::asio::awaitable<void> run(std::shared_ptr<Inner> engine);

}  // namespace korvexa::autosend
