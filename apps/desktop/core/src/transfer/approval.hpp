#pragma once
// An incoming transfer that waits for the user's answer, kept in the
// engine's approvals map under the transfer id.

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "rt/channel.hpp"

namespace korvexa::transfer {

// The user's answer: approved (with an optional conflict choice) or declined.
struct ApprovalAnswer {
  bool approved = false;
  std::optional<std::string> conflict;  // "rename", "skip" or "overwrite"
};

struct Approval {
  std::optional<std::uint64_t> free_space;  // bytes free at the destination
  std::optional<std::int64_t> expires_at;   // ms; none: waits without limit
  std::string transfer_id;
  std::string peer_id;
  std::string peer_name;
  std::string name;
  std::vector<std::string> conflicts;
  std::vector<std::string> files;  // the first 50 manifest paths
  std::uint64_t total_size = 0;
  std::uint32_t file_count = 0;
  rt::Sender<ApprovalAnswer> answer;  // one-shot: room for one answer
};

}  // namespace korvexa::transfer
