// Signal routing: the one outgoing and the one incoming path of the sealed
// signals between paired devices, shared by the LAN and the signaling
// service as carriers.

#include "base/log.hpp"
#include "engine/inner.hpp"
#include "lan/lan.hpp"
#include "session/session.hpp"

namespace korvexa {
namespace {

// Well above any offer, answer or candidate; the signaling service's frames
// and LAN messages are larger still, so the limit is this one.
constexpr std::size_t kMaxSignalPayload = 65536;

}  // namespace

boost::asio::awaitable<bool> Inner::send_signal(std::string peer, std::string sid, std::string kind,
                                                json::Value body) {
  std::string sealed = protocol::seal_signal(identity, peer, sid, kind, body);
  if (co_await lan::deliver(shared_from_this(), peer, sealed)) co_return true;
  json::SortedValue message{{"payload", std::move(sealed)}, {"t", "signal"}, {"to", peer}};
  co_return server_send(message, peer);
}

boost::asio::awaitable<void> Inner::incoming_signal(std::string payload,
                                                    std::optional<LinkQueue> link) {
  if (payload.size() > kMaxSignalPayload) co_return;
  std::optional<protocol::Envelope> env = open_signal(payload);
  if (!env) co_return;

  if (link) {
    // An accepted link becomes known under its peer here, so that replies
    // (the answer to an offer, say) go back on the same link.
    LinkQueue replaced;  // released after the lock: it may close that link's queue
    links.with([&](IdMap<LinkQueue>& m) {
      auto [it, inserted] = m.try_emplace(env->from, *link);
      if (!inserted) {
        replaced = std::move(it->second);
        it->second = *link;
      }
    });
  }

  if (env->kind == "poke") {
    Result<json::Value> body = json::parse(env->body);
    if (body && body->is_object()) {
      const json::Value* id = json::member(*body, "id");
      if (id != nullptr && id->is_string()) poked(env->from, id->get_ref<const std::string&>());
    }
    co_return;
  }
  if (env->kind == "unpair") {
    Result<> forgotten = forget(env->from);
    if (!forgotten) {
      log::target("korvexa_core::engine").warn("unpair: {}", forgotten.error().code);
      co_return;
    }
    toast("info", "unpaired");
    co_return;
  }
  Result<> handled = co_await session::on_signal(shared_from_this(), std::move(*env));
  if (!handled) log::target("korvexa_core::engine").info("signal: {}", handled.error().code);
}

}  // namespace korvexa
