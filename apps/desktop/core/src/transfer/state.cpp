#include "transfer/state.hpp"

#include <array>

namespace korvexa::transfer {
namespace {

constexpr std::array<std::string_view, 11> kWords{
    "pending",  "connecting", "waitingApproval", "transferring", "paused",    "interrupted",
    "resuming", "verifying",  "completed",       "failed",       "cancelled",
};

}  // namespace

std::optional<Status> Status::parse(std::string_view word) {
  for (std::size_t i = 0; i < kWords.size(); ++i)
    if (kWords[i] == word) return Status(static_cast<Value>(i));
  return std::nullopt;
}

std::string_view Status::word() const {
  return kWords[v_];
}

}  // namespace korvexa::transfer
