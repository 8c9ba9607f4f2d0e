/*
 * Decides whether an incoming offer and its manifest are acceptable, and where the received files
 * go. check_offer looks at the offer's own fields; check_manifest then holds the full item list
 * against that offer, using check_item for the single entries. The checks only answer yes or no
 * and change nothing.
 */
#include "transfer/receive_checks.hpp"

#include <cstdint>
#include <limits>
#include <string>
#include <unordered_set>

#include "transfer/chunker.hpp"
#include "transfer/receive_plan.hpp"
#include "validation/validation.hpp"

namespace korvexa::receiver {

namespace {

constexpr std::size_t kIdLength = 32;
constexpr std::uint32_t kMinChunk = 65536;
constexpr std::uint32_t kMaxChunk = 8388608;
constexpr std::uint32_t kMaxFiles = 200000;
// One below the largest u32, which stands for "no chunk" on the receiving side.
constexpr std::uint32_t kMaxChunksPerFile = 4294967294U;
constexpr std::uint64_t kMaxTotalSize = std::uint64_t{1} << 63;

bool is_hex(char c) {
  return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
}

}  // namespace

// The bounds are inclusive: a chunk size of 65536 passes, 65535 does not.
bool check_offer(const protocol::Control::Offer& offer) noexcept {
  if (offer.id.size() != kIdLength) return false;
  for (const char c : offer.id)
    if (!is_hex(c)) return false;
  if (offer.chunk < kMinChunk || offer.chunk > kMaxChunk) return false;
  if (offer.files < 1 || offer.files > kMaxFiles) return false;
  return offer.kind == "file" || offer.kind == "files" || offer.kind == "folder";
}

std::size_t held_bytes(const protocol::ManifestItem& item) noexcept {
  return kItemCost + item.p.size() + (item.t ? item.t->size() : 0);
}

bool check_item(const protocol::ManifestItem& item, std::uint32_t chunk) {
  // A zero chunk size must not reach chunk_count, which divides by it. A saturated count of
  // 4294967295 is over the limit and is refused below.
  if (chunk == 0) return false;
  if (!validation::parse_relative_path(item.p)) return false;
  if (item.t && item.t->size() > kMaxMimeBytes) return false;
  if (item.is_dir() && item.s != 0) return false;
  return chunker::chunk_count(item.s, chunk) <= kMaxChunksPerFile;
}

bool check_manifest(const protocol::Control::Offer& offer,
                    std::span<const protocol::ManifestItem> items,
                    std::string_view announced_hash) {
  if (offer.chunk == 0 || items.size() != offer.files) return false;
  if (protocol::manifest_hash(items) != announced_hash) return false;
  std::uint64_t total = 0;
  std::unordered_set<std::string_view> paths;
  std::unordered_set<std::string_view> files;
  paths.reserve(items.size());
  for (const protocol::ManifestItem& item : items) {
    // Tested before adding, since a sum that wrapped around could match the announced size.
    if (item.s > std::numeric_limits<std::uint64_t>::max() - total) return false;
    total += item.s;
    if (!check_item(item, offer.chunk)) return false;
    if (!paths.insert(item.p).second) return false;
    if (!item.is_dir()) files.insert(item.p);
  }
  // A file whose path is the folder of another item could not be placed
  // once that item's folder exists (or the reverse): refused before any data.
  for (const protocol::ManifestItem& item : items) {
    const std::string_view p = item.p;
    // Tries each parent folder: for a/b/c it looks up a, then a/b. Listed folders are not in the
    // set, so a folder a beside a/b is fine.
    for (std::size_t slash = p.find('/'); slash != std::string_view::npos;
         slash = p.find('/', slash + 1))
      if (files.contains(p.substr(0, slash))) return false;
  }
  return total == offer.size && total < kMaxTotalSize;
}

std::filesystem::path destination(const std::filesystem::path& receive_dir, bool sender_folders,
                                  std::string_view device_name) {
  if (!sender_folders) return receive_dir;
  std::string name(device_name);
  // Separators are replaced first, so that a device called a/b gives the single folder a_b and not
  // two levels.
  for (char& c : name)
    if (c == '/' || c == '\\') c = '_';
  name = validation::sanitize_segment(name, true);
  // Keeps a device's folder from taking a name that is read as a partial folder.
  if (is_partial_folder_name(name)) name = "_" + name;
  return receive_dir / name;
}

}  // namespace korvexa::receiver
