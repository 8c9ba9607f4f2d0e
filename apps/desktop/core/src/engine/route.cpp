// The outgoing path of signals and of messages to the signaling service.

#include <algorithm>

#include "engine/inner.hpp"

namespace korvexa {
namespace {

bool push(const LinkQueue& queue, std::string text) {
  return queue.try_send(std::move(text));
}

}  // namespace

boost::asio::awaitable<bool> Inner::send_signal(std::string peer, std::string sid, std::string kind,
                                                json::Value body) {
  std::string sealed = protocol::seal_signal(identity, peer, sid, kind, body);
  json::SortedValue lan_message{{"payload", sealed}, {"t", "signal"}};

  std::optional<LinkQueue> link = links.with([&](IdMap<LinkQueue>& m) {
    auto it = m.find(peer);
    if (it == m.end() || it->second.is_closed()) return std::optional<LinkQueue>();
    return std::optional<LinkQueue>(it->second);
  });
  if (!link) {
    std::shared_ptr<LanDialer> dialer = lan_dialer.copy();
    if (dialer) link = co_await dialer->connect(shared_from_this(), peer);
  }
  if (link && push(*link, json::dump(lan_message))) co_return true;

  json::SortedValue server_message{{"payload", sealed}, {"t", "signal"}, {"to", peer}};
  co_return server_send(server_message, peer);
}

bool Inner::server_send(const json::SortedValue& message, std::string_view peer) {
  if (!online.lock()->contains(std::string(peer))) return false;
  std::optional<rt::Sender<std::string>> tx = server_tx.copy();
  return tx && tx->try_send(json::dump(message));
}

void Inner::send_presence() {
  std::optional<rt::Sender<std::string>> tx = server_tx.copy();
  if (!tx || tx->is_closed()) return;
  std::vector<std::string> ids = trusted.with([](IdMap<Trusted>& m) {
    std::vector<std::string> out;
    out.reserve(m.size());
    for (auto& [id, t] : m)
      out.push_back(id);
    return out;
  });
  std::sort(ids.begin(), ids.end());
  json::SortedValue message{{"ids", ids}, {"t", "presence"}};
  (void)tx->try_send(json::dump(message));
}

}  // namespace korvexa
