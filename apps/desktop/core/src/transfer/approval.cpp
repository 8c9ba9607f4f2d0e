// The user's answers to incoming transfers that wait for approval.

#include "engine/inner.hpp"

namespace korvexa {
namespace {

void answer(Inner& e, std::string_view id, transfer::ApprovalAnswer a) {
  e.approvals.with([&](IdMap<transfer::Approval>& m) {
    auto it = m.find(std::string(id));
    if (it == m.end()) return;
    (void)it->second.answer.try_send(std::move(a));  // a receiver already gone is fine
    m.erase(it);
  });
  e.changed();
}

}  // namespace

void Inner::approve(std::string_view id, std::optional<std::string> conflict) {
  answer(*this, id, transfer::ApprovalAnswer{true, std::move(conflict)});
}

void Inner::decline(std::string_view id) {
  answer(*this, id, transfer::ApprovalAnswer{false, std::nullopt});
}

}  // namespace korvexa
