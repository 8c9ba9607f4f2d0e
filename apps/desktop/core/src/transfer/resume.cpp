/*
 * Decides what an interrupted receive can keep, and when an interrupted transfer is tried again.
 * The functions in the resume namespace work on a receive plan and the chunk records in the
 * database: recorded digests are compared with what is on disk, either in the partial files or in
 * files already at their planned place. The Inner methods remove the partial data of a transfer
 * and move its next_try_at, which lives under the transfer's own mutex. Two of them,
 * peer_available and poked, then signal wake so that the new time is noticed at once.
 */
#include "transfer/resume.hpp"

#include <fcntl.h>
#include <sys/stat.h>

#include <algorithm>
#include <array>
#include <cstdint>
#include <filesystem>
#include <limits>
#include <system_error>

#include "base/log.hpp"
#include "engine/inner.hpp"
#include "rt/runtime.hpp"
#include "transfer/chunker.hpp"
#include "transfer/verifier.hpp"

namespace korvexa::resume {

HeldChunks verify_partials(Guarded<Db>& db, std::string_view transfer_id, int partial_folder,
                           std::uint32_t chunk_size, std::span<const receiver::PlanEntry> plan) {
  HeldChunks held;
  for (const receiver::PlanEntry& entry : plan) {
    if (entry.state != receiver::FileState::pending || entry.item.is_dir() || entry.item.s == 0)
      continue;
    auto records = db.with([&](Db& d) { return d.chunks(transfer_id, entry.index); });
    // A file without records gets no entry in the result, unlike one whose records all turn out
    // damaged.
    if (!records || records->empty()) continue;

    // Opened for writing as well, because fit_partial may have to shorten the file.
    Result<receiver::UniqueFd> part = receiver::open_part(partial_folder, entry.index, O_RDWR);
    // Trailing bytes never count as a chunk; a failure leaves them for the
    // file's final check, which cuts them again.
    if (part) (void)verifier::fit_partial(part->get(), entry.item.s);
    // Without an open file the descriptor is -1 and no recorded chunk can be read back.
    const std::vector<std::uint32_t> damaged =
        verifier::damaged_chunks(part ? part->get() : -1, entry.item.s, chunk_size, *records);
    if (!damaged.empty()) {
      log::target("korvexa_core::transfer::resume")
          .info("discarding {} damaged chunk(s)", damaged.size());
      (void)db.with([&](Db& d) { return d.del_chunks(transfer_id, entry.index, damaged); });
    }
    // `damaged` follows the records' order, so one pass skips it.
    auto& file = held[entry.index];
    // With records 0 1 2 5 and damaged 1 5, the pass keeps 0 and 2. Damaged chunks are left out
    // here even when deleting their records failed.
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

void recognise_placed(Guarded<Db>& db, std::string_view transfer_id, int partial_folder,
                      const std::filesystem::path& receive_dir, std::uint32_t chunk_size,
                      std::vector<receiver::PlanEntry>& plan) {
  for (receiver::PlanEntry& entry : plan) {
    if (entry.state != receiver::FileState::pending || entry.item.is_dir()) continue;
    struct stat st {};
    if (partial_folder >= 0 && ::fstatat(partial_folder, receiver::part_name(entry.index).c_str(),
                                         &st, AT_SYMLINK_NOFOLLOW) == 0)
      continue;  // still partial: received as usual
    const std::filesystem::path target = receive_dir / std::filesystem::path(entry.dest);
    // The cheap checks come first: a link, a folder or a file of another size is ruled out before
    // anything is hashed.
    if (::lstat(target.c_str(), &st) != 0 || !S_ISREG(st.st_mode) ||
        static_cast<std::uint64_t>(st.st_size) != entry.item.s)
      continue;
    bool ours = false;
    if (entry.item.s == 0) {
      // Whole milliseconds, the fraction cut off: 1700000000 s and 250999999 ns give
      // 1700000000250.
      const std::int64_t mtime =
          static_cast<std::int64_t>(st.st_mtim.tv_sec) * 1000 + st.st_mtim.tv_nsec / 1'000'000;
      ours = mtime == entry.item.m;
    } else {
      auto records = db.with([&](Db& d) { return d.chunks(transfer_id, entry.index); });
      // Only recorded chunks are compared, so a shorter list would leave part of the file
      // unchecked: 2 records for 3 chunks are not enough.
      if (!records || records->size() != chunker::chunk_count(entry.item.s, chunk_size)) continue;
      receiver::UniqueFd fd(::open(target.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC));
      ours = fd && verifier::damaged_chunks(fd.get(), entry.item.s, chunk_size, *records).empty();
    }
    if (!ours) continue;
    const std::string final_path = target.string();
    // The database is written first. If that fails, the entry stays pending and the plan still
    // agrees with what is stored.
    Result<> r =
        db.with([&](Db& d) { return d.file_done(transfer_id, entry.index, "done", final_path); });
    if (!r) continue;
    entry.state = receiver::FileState::done;
    entry.final_path = final_path;
  }
}

std::vector<std::array<std::uint32_t, 2>> have_ranges(std::span<const std::uint32_t> chunks) {
  std::vector<std::array<std::uint32_t, 2>> runs;
  for (const std::uint32_t c : chunks) {
    // At the highest index, adding 1 would wrap to 0 and a following 0 would be taken for the next
    // chunk of the run.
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

// The transfer's row only tells where the folder is; the chunk records are dropped even when the
// row cannot be read. Sends, and rows without a destination, have no folder to remove here.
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

// Seconds to the next try after the n-th interruption since the last resume.
constexpr std::array<std::int64_t, 6> kRetryDelays = {1, 2, 5, 10, 20, 30};

// The delay follows the attempts made so far: the first interruption waits 1 s, the fourth 10 s,
// the sixth and later ones 30 s. The mutex is released before set_status is called.
bool Inner::interrupted(transfer::Transfer& t, std::string reason) {
  {
    std::lock_guard lock(t.mutex);
    std::size_t step = std::min<std::size_t>(t.state.attempts, kRetryDelays.size() - 1);
    t.state.next_try_at = now_ms() + 1000 * kRetryDelays[step];
    t.state.attempts += 1;
  }
  return set_status(t, transfer::Status::Interrupted, std::move(reason));
}

void Inner::peer_available(std::string_view peer) {
  std::int64_t now = now_ms();
  transfers.with([&](IdMap<TransferPtr>& m) {
    for (auto& [id, t] : m) {
      if (t->peer_id != peer) continue;
      std::lock_guard lock(t->mutex);
      // A start time the user chose still holds.
      if (t->state.view.scheduled_at && *t->state.view.scheduled_at > now) continue;
      // Only ever brings the try forward: one due in 20 s moves to 300 ms from now, one due in 100
      // ms stays.
      t->state.next_try_at = std::min(t->state.next_try_at, now + 300);
    }
  });
  wake.notify_one();
}

// Lets the receiving peer restart a send that is waiting. Only the transfer's own peer may do so,
// and only while it is pending or interrupted; a user pause is lifted and the try is due at once.
void Inner::poked(std::string_view from, std::string_view transfer_id) {
  TransferPtr t = transfer(transfer_id);
  if (!t || !t->is_send || t->peer_id != from) return;
  {
    std::lock_guard lock(t->mutex);
    transfer::Status s = t->state.view.status;
    if (s != transfer::Status::Pending && s != transfer::Status::Interrupted) return;
    t->state.user_paused = false;
    t->state.next_try_at = 0;
  }
  t->ctl.set(transfer::Ctl::Go);
  wake.notify_one();
}

}  // namespace korvexa
