#include "transfer/resume.hpp"

#include <cstdint>
#include <filesystem>
#include <limits>
#include <system_error>

#include "base/log.hpp"
#include "engine/inner.hpp"
#include "rt/runtime.hpp"
#include "transfer/verifier.hpp"

namespace korvexa::resume {

HeldChunks verify_partials(Db& db, std::string_view transfer_id,
                           const std::filesystem::path& partial_folder, std::uint32_t chunk_size,
                           std::span<const receiver::PlanEntry> plan) {
  HeldChunks held;
  for (const receiver::PlanEntry& entry : plan) {
    if (entry.state != receiver::FileState::pending || entry.item.is_dir() || entry.item.s == 0)
      continue;
    auto records = db.chunks(transfer_id, entry.index);
    if (!records || records->empty()) continue;

    const std::filesystem::path partial = receiver::partial_file(partial_folder, entry.index);
    // Trailing bytes never count as a chunk; a failure leaves them for the
    // file's final check, which cuts them again.
    (void)verifier::fit_partial(partial, entry.item.s);
    const std::vector<std::uint32_t> damaged =
        verifier::damaged_chunks(partial, entry.item.s, chunk_size, *records);
    if (!damaged.empty()) {
      log::target("korvexa_core::transfer::resume")
          .info("discarding {} damaged chunk(s)", damaged.size());
      (void)db.del_chunks(transfer_id, entry.index, damaged);
    }
    // `damaged` follows the records' order, so one pass skips it.
    auto& file = held[entry.index];
    std::size_t next_damaged = 0;
    for (const VerifiedChunk& r : *records) {
      if (next_damaged < damaged.size() && damaged[next_damaged] == r.chunk) {
        ++next_damaged;
        continue;
      }
      file.emplace(r.chunk, r.hash);
    }
  }
  return held;
}

std::vector<std::array<std::uint32_t, 2>> have_ranges(std::span<const std::uint32_t> chunks) {
  std::vector<std::array<std::uint32_t, 2>> runs;
  for (const std::uint32_t c : chunks) {
    if (!runs.empty() && runs.back()[1] != std::numeric_limits<std::uint32_t>::max() &&
        c == runs.back()[1] + 1) {
      runs.back()[1] = c;
    } else {
      runs.push_back({c, c});
    }
  }
  return runs;
}

}  // namespace korvexa::resume

// ---- partial data of interrupted receives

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
