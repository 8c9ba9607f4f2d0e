#pragma once
// Where the data channel of a peer session comes from. The WebRTC layer
// builds a peer connection and exchanges session descriptions; the memory
// exchange hands out the two ends of an in-memory pair, so that two engines
// in one process can be joined without a network.

#include <memory>
#include <mutex>
#include <string>
#include <unordered_map>
#include <vector>

#include "base/json.hpp"
#include "base/result.hpp"
#include "rt/runtime.hpp"
#include "session/data_channel.hpp"
#include "session/memory_channel.hpp"

namespace korvexa::session {

class ChannelSession;

struct OfferedChannel {
  std::shared_ptr<DataChannel> channel;
  json::Value body;  // of the "offer" signal
};

class Connector {
 public:
  virtual ~Connector() = default;
  // The data channel "korvexa/1" of a new offered session and the body of
  // the "offer" signal that announces it.
  [[nodiscard]] virtual rt::awaitable<Result<OfferedChannel>> offer(
      std::shared_ptr<ChannelSession> session) = 0;
  // Whether the body of a peer's offer can be read, before any session is
  // made for it. Errors: the reader's.
  [[nodiscard]] virtual Result<> check_offer(const json::Value& /*body*/) const { return {}; }
  // The channel of an answered session, from the body of the peer's offer.
  [[nodiscard]] virtual rt::awaitable<Result<std::shared_ptr<DataChannel>>> answer(
      std::shared_ptr<ChannelSession> session, json::Value body) = 0;
  // The session's "offer" has been handed over; what the connector held
  // back until then (its local candidates) may follow it now.
  virtual void offer_sent(const std::shared_ptr<ChannelSession>& /*session*/) {}
  // A later signal of the peer for a session of this connector: "answer"
  // (to an offered session) or "ice". Errors: the body's.
  [[nodiscard]] virtual rt::awaitable<Result<>> signal(std::shared_ptr<ChannelSession> /*session*/,
                                                       std::string /*kind*/, json::Value /*body*/) {
    co_return Result<>{};
  }
};

// In-memory channels shared by the engines of one process: an offer keeps
// the far end under the session id until the peer answers it, which opens
// both ends.
class MemoryExchange final : public Connector {
 public:
  explicit MemoryExchange(MemoryChannelOptions options = {});

  rt::awaitable<Result<OfferedChannel>> offer(std::shared_ptr<ChannelSession> session) override;
  rt::awaitable<Result<std::shared_ptr<DataChannel>>> answer(
      std::shared_ptr<ChannelSession> session, json::Value body) override;

  // Fails every link made so far, as a lost connection does.
  void drop_all();
  // While set, offers are made but never answered (the peer stays silent).
  void set_mute(bool mute);

 private:
  struct Waiting {
    std::shared_ptr<DataChannel> far;
    MemoryLink link;
  };
  const MemoryChannelOptions options_;
  std::mutex mutex_;
  std::unordered_map<std::string, Waiting> waiting_;
  std::vector<MemoryLink> links_;
  std::vector<std::shared_ptr<DataChannel>> unanswered_;
  bool mute_ = false;
};

}  // namespace korvexa::session
