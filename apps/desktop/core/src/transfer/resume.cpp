// Partial data of interrupted receives.

#include <filesystem>
#include <system_error>

#include "engine/inner.hpp"
#include "rt/runtime.hpp"

namespace korvexa {

void Inner::discard_partial(std::string_view transfer_id) {
  Result<std::optional<StoredTransfer>> row =
      db.with([&](Db& d) { return d.transfer(transfer_id); });
  (void)db.with([&](Db& d) { return d.discard_chunks(transfer_id); });
  if (!row || !*row) return;
  const StoredTransfer& t = **row;
  if (t.view.direction != "receive" || t.dest_dir.empty()) return;
  std::filesystem::path partial = std::filesystem::path(t.dest_dir) / ".korvexa-partial";
  std::filesystem::path folder = partial / std::string(transfer_id);
  // Not waited for: the folder may be large.
  boost::asio::post(rt::current_runtime().blocking_pool(), [partial, folder] {
    std::error_code ec;
    std::filesystem::remove_all(folder, ec);
    std::filesystem::remove(partial, ec);  // only when empty
  });
}

}  // namespace korvexa
