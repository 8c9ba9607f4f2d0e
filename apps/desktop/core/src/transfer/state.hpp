#pragma once
// The status of a transfer, written everywhere (rows, views, logs) as its
// word. The numbering is the order below.

#include <cstdint>
#include <optional>
#include <string_view>

namespace korvexa::transfer {

class Status {
 public:
  enum Value : std::uint8_t {
    Pending,
    Connecting,
    WaitingApproval,
    Transferring,
    Paused,
    Interrupted,
    Resuming,
    Verifying,
    Completed,
    Failed,
    Cancelled,
  };

  constexpr Status(Value v = Pending) : v_(v) {}  // NOLINT: a Status is its value
  constexpr operator Value() const { return v_; }

  // Exact, case-sensitive; any other text gives none.
  [[nodiscard]] static std::optional<Status> parse(std::string_view word);
  [[nodiscard]] std::string_view word() const;
  // Completed, failed and cancelled: the transfer belongs to the history.
  [[nodiscard]] constexpr bool finished() const {
    return v_ == Completed || v_ == Failed || v_ == Cancelled;
  }
  // Whether a transfer in this status may move to `to`. Staying in the same
  // status is not a transition and is not covered here.
  [[nodiscard]] bool may_become(Status to) const;

 private:
  Value v_;
};

}  // namespace korvexa::transfer
