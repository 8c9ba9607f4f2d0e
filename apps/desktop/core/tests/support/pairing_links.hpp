#pragma once
// LAN links for pairing tests within one process. A dial reaches another
// engine over a link carried as the link loops carry it (each "pair-"
// message to the other side's Inner::on_pair_lan with the queue back, and the
// end of the link to Inner::pairing_link_closed on both sides), or a raw end
// that the test reads and answers itself, or nothing.

#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "engine/inner.hpp"
#include "rt/channel.hpp"
#include "rt/runtime.hpp"

namespace korvexa::test {

// The far end of a link from an engine, held by the test.
struct RawEnd {
  std::shared_ptr<Inner> engine;
  rt::Receiver<std::string> from_engine;
  LinkQueue queue;  // the engine's outgoing queue of this link

  // What the engine sent on the link so far.
  std::vector<json::Value> take() {
    std::vector<json::Value> out;
    while (std::optional<std::string> text = from_engine.try_recv())
      out.push_back(json::parse(*text).value());
    return out;
  }
  // A message arriving at the engine on this link.
  void send(const json::Value& message) const { engine->on_pair_lan(message, queue); }
  // The link ends, as its loop would report it.
  void end() {
    from_engine.close();
    engine->pairing_link_closed(queue);
  }
};

// A raw end for an engine, as if a device had connected to it.
inline RawEnd raw_link(const std::shared_ptr<Inner>& engine) {
  auto [tx, rx] = rt::unbounded_channel<std::string>();
  return RawEnd{engine, std::move(rx), std::move(tx)};
}

class FakeLinks final : public LanDialer {
 public:
  // Dials to this engine's id (or to `as`) reach it.
  void reach(const std::shared_ptr<Inner>& engine, std::optional<std::string> as = std::nullopt) {
    std::lock_guard lock(mutex_);
    engines_[as ? *as : engine->identity.device_id()] = engine;
  }
  // Dials to `id` give a link whose other end the test takes with raw().
  void answer_raw(const std::string& id) {
    std::lock_guard lock(mutex_);
    raw_ids_.push_back(id);
  }
  // The raw end of the latest dial to `id`, once it was dialled.
  std::optional<RawEnd> raw(const std::string& id) {
    std::lock_guard lock(mutex_);
    auto it = raw_.find(id);
    if (it == raw_.end()) return std::nullopt;
    RawEnd end = std::move(it->second);
    raw_.erase(it);
    return end;
  }
  [[nodiscard]] int dials() {
    std::lock_guard lock(mutex_);
    return dials_;
  }

  boost::asio::awaitable<std::optional<LinkQueue>> connect(std::shared_ptr<Inner> from,
                                                           std::string peer) override {
    std::lock_guard lock(mutex_);
    ++dials_;
    if (auto it = engines_.find(peer); it != engines_.end()) {
      std::shared_ptr<Inner> to = it->second.lock();
      if (!to) co_return std::nullopt;
      auto [there, there_rx] = rt::unbounded_channel<std::string>();  // from -> to
      auto [back, back_rx] = rt::unbounded_channel<std::string>();    // to -> from
      rt::spawn(carry(std::move(there_rx), to, back));
      rt::spawn(carry(std::move(back_rx), from, there));
      co_return there;
    }
    for (const std::string& id : raw_ids_)
      if (id == peer) {
        auto [tx, rx] = rt::unbounded_channel<std::string>();
        raw_[peer] = RawEnd{from, std::move(rx), tx};
        co_return tx;
      }
    co_return std::nullopt;
  }

 private:
  static rt::awaitable<void> carry(rt::Receiver<std::string> rx, std::weak_ptr<Inner> to,
                                   LinkQueue back) {
    while (std::optional<std::string> text = co_await rx.recv()) {
      std::shared_ptr<Inner> e = to.lock();
      if (!e) co_return;
      Result<json::Value> message = json::parse(*text);
      if (!message) break;
      if (json::text_field(*message, "t").starts_with("pair-"))
        e->on_pair_lan(std::move(*message), back);
    }
    if (std::shared_ptr<Inner> e = to.lock()) e->pairing_link_closed(back);
  }

  std::mutex mutex_;
  std::map<std::string, std::weak_ptr<Inner>> engines_;
  std::vector<std::string> raw_ids_;
  std::map<std::string, RawEnd> raw_;
  int dials_ = 0;
};

}  // namespace korvexa::test
