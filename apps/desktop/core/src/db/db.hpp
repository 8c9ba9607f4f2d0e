#pragma once
// The store: korvexa.db in the data directory, one SQLite connection brought
// to the current schema on open. Every read and write of settings rows,
// devices, trust, transfers with their files, verified chunk digests,
// connection records, received files and history goes through Db.
//
// Not safe for concurrent use: the connection runs without SQLite's own
// mutex and the owner keeps the one Db behind a mutex. Every method is
// synchronous; errors are SQLite's message or a conversion error naming the
// column. Every outside value is a bound parameter.

#include <array>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "base/result.hpp"
#include "identity/peer_info.hpp"
#include "protocol/control.hpp"
#include "views.hpp"

namespace korvexa {

// A transfers row as read back.
struct StoredTransfer {
  TransferView view;
  std::string manifest_hash;
  std::string dest_dir;
  std::string conflict;  // conflict-policy word
  bool user_paused = false;

  bool operator==(const StoredTransfer&) const = default;
};

// A transfer_files row.
struct StoredFile {
  protocol::ManifestItem item;
  std::string local;   // the entry's path on this device
  std::string status;  // "pending", "done" or "skipped"
  std::optional<std::string> final_path;
  std::uint32_t idx = 0;

  bool operator==(const StoredFile&) const = default;
};

using ChunkDigest = std::array<std::uint8_t, 32>;  // SHA-256

// A chunk of a partially received file whose digest was verified.
struct VerifiedChunk {
  std::uint32_t chunk = 0;
  ChunkDigest hash{};

  bool operator==(const VerifiedChunk&) const = default;
};

// A trusted device joined with its device row.
struct Trusted {
  std::string id;
  std::string public_key;
  std::string name;  // the alias when one is set, else the device's own name
  std::string type;
  std::string os;
  std::int64_t last_seen = 0;
  bool auto_receive = true;
  std::string verified;

  bool operator==(const Trusted&) const = default;
};

class Db {
 public:
  // Opens (creating when missing) and migrates the file. WAL journal, foreign
  // keys on, a busy timeout of 5000 ms.
  [[nodiscard]] static Result<Db> open(const std::filesystem::path& file);

  Db(Db&&) noexcept;
  Db& operator=(Db&&) noexcept;
  ~Db();

  // ---- settings rows ("settings", "auto-send")
  [[nodiscard]] Result<std::optional<std::string>> setting(std::string_view key);
  [[nodiscard]] Result<> set_setting(std::string_view key, std::string_view value);

  // ---- devices and trust
  // Upserts the device row and the trust row; a device paired again keeps its
  // auto-receive flag and alias.
  [[nodiscard]] Result<> trust(const PeerInfo& info, std::string_view verified);
  // Oldest pairing first.
  [[nodiscard]] Result<std::vector<Trusted>> trusted();
  [[nodiscard]] Result<> touch(std::string_view id);
  [[nodiscard]] Result<> set_auto(std::string_view id, bool on);
  [[nodiscard]] Result<> set_alias(std::string_view id, std::optional<std::string_view> alias);
  // Removes the trust row only; the device row stays.
  [[nodiscard]] Result<> forget(std::string_view id);

  // Runs the calls of `body` in one transaction: all of them are committed,
  // or none when one fails (its error is returned).
  [[nodiscard]] Result<> transaction(const std::function<Result<>()>& body);

  // ---- transfers, files, chunks, sessions
  [[nodiscard]] Result<> insert_transfer(const StoredTransfer& transfer,
                                         std::span<const StoredFile> files);
  // Several transfers that share one file list, all or none.
  [[nodiscard]] Result<> insert_transfers(std::span<const StoredTransfer> transfers,
                                          std::span<const StoredFile> files);
  [[nodiscard]] Result<std::optional<StoredTransfer>> transfer(std::string_view id);
  // Every row not completed, failed or cancelled, oldest first.
  [[nodiscard]] Result<std::vector<StoredTransfer>> unfinished();
  [[nodiscard]] Result<> save_view(const TransferView& view, bool user_paused);
  [[nodiscard]] Result<std::vector<StoredFile>> files(std::string_view transfer_id);
  // Records a finished file and drops its chunk digests.
  [[nodiscard]] Result<> file_done(std::string_view transfer_id, std::uint32_t idx,
                                   std::string_view status,
                                   std::optional<std::string_view> final_path);
  // In chunk order; digests of a length other than 32 bytes are left out.
  [[nodiscard]] Result<std::vector<VerifiedChunk>> chunks(std::string_view transfer_id,
                                                          std::uint32_t file_idx);
  [[nodiscard]] Result<> add_chunk(std::string_view transfer_id, std::uint32_t file_idx,
                                   std::uint32_t chunk, const ChunkDigest& digest);
  [[nodiscard]] Result<> del_chunks(std::string_view transfer_id, std::uint32_t file_idx,
                                    std::span<const std::uint32_t> chunks);
  // Every chunk digest of a transfer whose partial data is discarded.
  [[nodiscard]] Result<> discard_chunks(std::string_view transfer_id);
  [[nodiscard]] Result<> session_start(std::string_view session_id, std::string_view transfer_id,
                                       bool relay);
  [[nodiscard]] Result<> session_end(std::string_view session_id, std::string_view transfer_id,
                                     std::string_view reason);

  // ---- received files and history
  // Newest first, at most 5000; exists is left false.
  [[nodiscard]] Result<std::vector<ReceivedView>> received();
  // id: transfer id, ":", file index. No colon gives none; so does a file
  // that was deleted (hidden), so a stale id never acts on whatever now sits
  // at its old path.
  [[nodiscard]] Result<std::optional<std::string>> received_path(std::string_view id);
  // A path replaces the final path and shows the file; none hides it.
  [[nodiscard]] Result<> set_received_path(std::string_view id,
                                           std::optional<std::string_view> path);
  // direction: "all", "send" or "receive"; status: "all" or a status word
  // ("failed" also selects cancelled). Newest first, at most 5000.
  [[nodiscard]] Result<std::vector<TransferView>> history(std::string_view search,
                                                          std::string_view direction,
                                                          std::string_view status);
  // Hides the finished transfer with that id (every finished one for none or
  // ""), then deletes hidden rows except received transfers that still show a
  // done file.
  [[nodiscard]] Result<> delete_history(std::optional<std::string_view> id);

 private:
  struct Impl;
  explicit Db(std::unique_ptr<Impl> impl);
  std::unique_ptr<Impl> impl_;
};

}  // namespace korvexa
