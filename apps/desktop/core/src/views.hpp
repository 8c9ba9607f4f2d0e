#pragma once
// The records the interface sees. Key order of their JSON form is the order
// of declaration.

#include <cstdint>
#include <optional>
#include <string>

#include "transfer/state.hpp"

namespace korvexa {

// One transfer as shown and as stored in the transfers table.
struct TransferView {
  std::string id;
  std::string direction;  // "send" or "receive"
  std::string peer_id;
  std::string peer_name;
  std::string name;
  std::string kind;
  std::string mime;
  std::uint64_t total_size = 0;
  std::uint32_t file_count = 0;
  std::uint64_t done_bytes = 0;
  std::uint32_t done_files = 0;
  std::string current_file;
  std::uint32_t chunk_size = 0;
  std::uint64_t chunk_count = 0;
  double speed = 0;           // bytes per second
  std::optional<double> eta;  // seconds
  transfer::Status status;
  std::string verification = "none";
  std::optional<std::string> error;
  bool relay = false;
  std::int64_t created_at = 0;  // ms since the Unix epoch, like every time below
  std::optional<std::int64_t> started_at;
  std::optional<std::int64_t> completed_at;
  double avg_speed = 0;
  std::optional<std::string> path;
  std::optional<std::int64_t> scheduled_at;

  bool operator==(const TransferView&) const = default;
};

// One row of the received-files list.
struct ReceivedView {
  std::string id;  // transfer id, ":", file index in decimal
  std::string transfer_id;
  std::string name;
  std::string path;
  std::uint64_t size = 0;
  std::string mime;
  std::int64_t received_at = 0;
  std::string peer_name;
  bool exists = false;

  bool operator==(const ReceivedView&) const = default;
};

}  // namespace korvexa
