/*
 * Converts a status to its word and back and decides which moves between statuses are allowed.
 * Both jobs rest on constant tables indexed by the enum's number, so the word table, the rows of
 * the move table and the enum must keep one order. Nothing here changes a status; callers ask
 * may_become before they assign.
 */
#include "transfer/state.hpp"

#include <array>
#include <cstdint>
#include <initializer_list>

namespace korvexa::transfer {
namespace {

constexpr std::array<std::string_view, 11> kWords{
    "pending",  "connecting", "waitingApproval", "transferring", "paused",    "interrupted",
    "resuming", "verifying",  "completed",       "failed",       "cancelled",
};

// Bit n of a row: the move to status n is allowed.
constexpr std::uint16_t bits(std::initializer_list<Status::Value> to) {
  // Eleven statuses use bits 0 to 10, which fit in 16 bits.
  std::uint16_t b = 0;
  for (Status::Value v : to)
    b |= static_cast<std::uint16_t>(1u << v);
  return b;
}

using S = Status;
// The row is the status being left. No row holds its own bit, so asking about the same status
// gives false.
constexpr std::array<std::uint16_t, 11> kAllowed{
    /* pending */ bits({S::Connecting, S::WaitingApproval, S::Transferring, S::Interrupted,
                        S::Failed, S::Cancelled}),
    /* connecting */
    bits({S::Pending, S::WaitingApproval, S::Transferring, S::Resuming, S::Interrupted, S::Failed,
          S::Cancelled}),
    /* waitingApproval */
    bits({S::Transferring, S::Resuming, S::Interrupted, S::Failed, S::Cancelled}),
    /* transferring */ bits({S::Paused, S::Interrupted, S::Verifying, S::Failed, S::Cancelled}),
    /* paused */ bits({S::Transferring, S::Resuming, S::Interrupted, S::Failed, S::Cancelled}),
    /* interrupted */
    bits({S::Connecting, S::WaitingApproval, S::Resuming, S::Failed, S::Cancelled}),
    /* resuming */
    bits({S::Transferring, S::WaitingApproval, S::Interrupted, S::Failed, S::Cancelled}),
    /* verifying */
    bits({S::Transferring, S::Completed, S::Interrupted, S::Failed, S::Cancelled}),
    /* completed */ 0,
    /* failed: a failed transfer may be retried */ bits({S::Connecting, S::Resuming}),
    /* cancelled */ 0,
};

}  // namespace

bool Status::may_become(Status to) const {
  // Paused allows 3, 5, 6, 9 and 10, so its row is 1640: shifted by 3 (transferring) it is 205,
  // odd, hence allowed; shifted by 7 (verifying) it is 12, even, hence refused.
  return (kAllowed[v_] >> static_cast<unsigned>(to.v_) & 1u) != 0;
}

std::optional<Status> Status::parse(std::string_view word) {
  for (std::size_t i = 0; i < kWords.size(); ++i)
    if (kWords[i] == word) return Status(static_cast<Value>(i));
  return std::nullopt;
}

std::string_view Status::word() const {
  return kWords[v_];
}

}  // namespace korvexa::transfer
