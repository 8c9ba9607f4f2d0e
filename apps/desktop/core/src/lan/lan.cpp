#include "lan/lan.hpp"

#include "engine/inner.hpp"

namespace korvexa::lan {

boost::asio::awaitable<void> run(std::shared_ptr<Inner> engine) {
  // No discovery yet: follow the network-settings changes and stay "off".
  auto changes = engine->net_changes.subscribe();
  while (co_await changes.changed()) {
  }
}

}  // namespace korvexa::lan
