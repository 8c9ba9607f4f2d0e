#pragma once
// Checks of what a peer offers before anything is stored or created, and
// the destination folder of an incoming transfer. Pure functions.

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <span>
#include <string_view>

#include "protocol/control.hpp"

namespace korvexa::receiver {

// An offer worth reading the manifest of: a 32-character hexadecimal id, a
// chunk size from 65536 to 8388608, 1 to 200000 files, kind "file", "files"
// or "folder".
[[nodiscard]] bool check_offer(const protocol::Control::Offer& offer) noexcept;

// What a manifest may hold in memory before it is checked and approved:
// paths and MIME texts together, plus a fixed cost per item. 200000 items of
// 100-byte paths take about a third of it.
inline constexpr std::size_t kManifestBytes = 33554432;
inline constexpr std::size_t kItemCost = 64;
inline constexpr std::size_t kMaxMimeBytes = 255;

// The bytes one item counts against kManifestBytes.
[[nodiscard]] std::size_t held_bytes(const protocol::ManifestItem& item) noexcept;

// One item as it arrives, before it is kept: a valid relative path, a MIME
// text of at most 255 bytes, size 0 for a folder, at most 4294967294 chunks.
[[nodiscard]] bool check_item(const protocol::ManifestItem& item, std::uint32_t chunk);

// The collected manifest matches the offer: as many items as announced,
// the announced hash, sizes that sum to the offer's size (below 2^63), every
// item passing check_item, no path twice, and no item below a file ("a" a
// file and "a/b" another item). A false result is answered with the reject
// reason "invalid".
[[nodiscard]] bool check_manifest(const protocol::Control::Offer& offer,
                                  std::span<const protocol::ManifestItem> items,
                                  std::string_view announced_hash);

// The receive folder, or with sender folders on, the folder named after the
// sending device inside it: "/" and "\" become "_", the name is made safe in
// its strict form, and a name that would be the folder of partial files
// gets a leading "_".
[[nodiscard]] std::filesystem::path destination(const std::filesystem::path& receive_dir,
                                                bool sender_folders, std::string_view device_name);

}  // namespace korvexa::receiver
