#pragma once
// Checks of what a peer offers before anything is stored or created, and
// the destination folder of an incoming transfer. Pure functions.

#include <filesystem>
#include <span>
#include <string_view>

#include "protocol/control.hpp"

namespace korvexa::receiver {

// An offer worth reading the manifest of: a 32-character hexadecimal id, a
// chunk size from 65536 to 8388608, 1 to 200000 files, kind "file", "files"
// or "folder".
[[nodiscard]] bool check_offer(const protocol::Control::Offer& offer) noexcept;

// The collected manifest matches the offer: as many items as announced,
// the announced hash, sizes that sum to the offer's size (below 2^63), and
// every item a valid relative path, unique, of at most 4294967294 chunks,
// size 0 for a folder, and outside the folder of partial files. A false
// result is answered with the reject reason "invalid".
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
