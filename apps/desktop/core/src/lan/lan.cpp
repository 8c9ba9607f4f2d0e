#include "lan/lan.hpp"

#include <optional>

#include "engine/inner.hpp"

namespace korvexa::lan {

boost::asio::awaitable<void> run(std::shared_ptr<Inner> engine) {
  // No discovery yet: follow the network-settings changes and stay "off".
  auto changes = engine->net_changes.subscribe();
  while (co_await changes.changed()) {
  }
}

boost::asio::awaitable<bool> deliver(std::shared_ptr<Inner> engine, std::string peer,
                                     std::string envelope) {
  // Without discovery a link exists only when one was registered (or a
  // dialler was installed): an entry whose loop has ended counts as none.
  std::optional<LinkQueue> link = engine->links.with([&](IdMap<LinkQueue>& m) {
    auto it = m.find(peer);
    if (it == m.end() || it->second.is_closed()) return std::optional<LinkQueue>();
    return std::optional<LinkQueue>(it->second);
  });
  if (!link) {
    std::shared_ptr<LanDialer> dialer = engine->lan_dialer.copy();
    if (dialer) link = co_await dialer->connect(engine, peer);
  }
  if (!link) co_return false;
  json::SortedValue message{{"payload", std::move(envelope)}, {"t", "signal"}};
  co_return link->try_send(json::dump(message));
}

}  // namespace korvexa::lan
