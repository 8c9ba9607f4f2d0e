#pragma once
// Resuming an interrupted receive: which recorded chunks its partial files
// still hold intact, and the runs of chunk indexes the "have" answer sends.

#include <array>
#include <cstdint>
#include <filesystem>
#include <map>
#include <span>
#include <string_view>
#include <vector>

#include "db/db.hpp"
#include "engine/guarded.hpp"
#include "transfer/receive_plan.hpp"

namespace korvexa::resume {

// File index -> chunk index -> the chunk's SHA-256. A file is present when
// it had chunk records, with an empty map when none of them was intact.
using HeldChunks = std::map<std::uint32_t, std::map<std::uint32_t, ChunkDigest>>;

// For every pending file entry of non-zero size: re-reads its recorded
// chunks from "<index>.part" in the open folder `partial_folder` (a link or
// anything but a regular file there counts as missing), deletes the records
// of those no longer intact (logged as "discarding N damaged chunk(s)"), cuts
// off bytes past the file's size, and returns what is left. Failures to read
// or delete records count as no records and are not reported. The database
// lock is taken for each storage call, never while a file is read, so other
// transfers go on saving meanwhile. Blocking.
[[nodiscard]] HeldChunks verify_partials(Guarded<Db>& db, std::string_view transfer_id,
                                         int partial_folder, std::uint32_t chunk_size,
                                         std::span<const receiver::PlanEntry> plan);

// Files that were moved into place but not yet recorded when the receive
// broke off (a kill between the two): a pending file entry whose partial
// file is gone, whose chunks are all recorded, and whose planned place holds
// a regular file with exactly those chunks is recorded done there and marked
// so in `plan`, instead of being received again under a numbered name. An
// empty file counts when its place holds an empty file with its
// modification time. `partial_folder` may be -1 (no folder). Blocking.
void recognise_placed(Guarded<Db>& db, std::string_view transfer_id, int partial_folder,
                      const std::filesystem::path& receive_dir, std::uint32_t chunk_size,
                      std::vector<receiver::PlanEntry>& plan);

// Ascending chunk indexes as [first, last] runs: 0 1 2 5 7 8 gives
// [0,2] [5,5] [7,8].
[[nodiscard]] std::vector<std::array<std::uint32_t, 2>> have_ranges(
    std::span<const std::uint32_t> chunks);

}  // namespace korvexa::resume
