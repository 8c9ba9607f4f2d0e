// Messages to the signaling service from any task: queued on the welcomed
// connection, never waiting for the network.

#include <algorithm>
#include <optional>
#include <string>
#include <vector>

#include "engine/inner.hpp"

namespace korvexa {

bool Inner::server_send(const json::SortedValue& message, std::optional<std::string_view> to) {
  if (to && !online_peers.lock()->contains(std::string(*to))) return false;
  std::optional<rt::Sender<std::string>> tx = server_tx.copy();
  // A closed queue refuses: its connection has ended.
  return tx && tx->try_send(json::dump(message));
}

void Inner::send_presence() {
  std::vector<std::string> ids = trusted.with([](IdMap<Trusted>& m) {
    std::vector<std::string> out;
    out.reserve(m.size());
    for (auto& [id, t] : m)
      out.push_back(id);
    return out;
  });
  std::sort(ids.begin(), ids.end());  // the same list reads the same on the wire
  (void)server_send(json::SortedValue{{"ids", ids}, {"t", "presence"}});
}

}  // namespace korvexa
