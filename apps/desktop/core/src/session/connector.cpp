/*
 * Joins engines in one process by parking the far end of an offered memory pair under its session
 * id. offer() makes the pair in the connecting state, and answer() takes the far end out and opens
 * both ends. Links are also kept in a list of their own, so drop_all() reaches answered and
 * unanswered ones alike.
 */
#include "session/connector.hpp"

#include "session/session.hpp"

namespace korvexa::session {

MemoryExchange::MemoryExchange(MemoryChannelOptions options) : options_(std::move(options)) {}

rt::awaitable<Result<OfferedChannel>> MemoryExchange::offer(
    std::shared_ptr<ChannelSession> session) {
  MemoryChannelOptions o = options_;
  o.label = std::string(kChannelLabel);
  o.open = false;
  MemoryChannelPair pair = memory_channel_pair(o);
  std::lock_guard lock(mutex_);
  links_.push_back(pair.link);
  if (mute_)
    unanswered_.push_back(pair.b);  // kept open, never answered
  else
    waiting_.insert_or_assign(session->id(), Waiting{pair.b, pair.link});
  json::Value body = json::Value::object();
  body["sdp"] = "memory";
  co_return OfferedChannel{pair.a, std::move(body)};
}

rt::awaitable<Result<std::shared_ptr<DataChannel>>> MemoryExchange::answer(
    std::shared_ptr<ChannelSession> session, json::Value) {
  std::optional<Waiting> w;
  {
    std::lock_guard lock(mutex_);
    auto it = waiting_.find(session->id());
    if (it != waiting_.end()) {
      // Taken out under the lock, so a second answer for the same id fails.
      w.emplace(std::move(it->second));
      waiting_.erase(it);
    }
  }
  if (!w) co_return fail("unknown session");
  w->link.open();
  co_return w->far;
}

void MemoryExchange::drop_all() {
  std::vector<MemoryLink> links;
  {
    std::lock_guard lock(mutex_);
    links = links_;
  }
  for (MemoryLink& l : links)
    l.drop();
}

void MemoryExchange::set_mute(bool mute) {
  std::lock_guard lock(mutex_);
  mute_ = mute;
}

}  // namespace korvexa::session
