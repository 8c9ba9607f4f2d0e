#pragma once
// Engines whose signaling client talks to a test service from the start.

#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "identity/peer_info.hpp"
#include "settings/settings.hpp"
#include "support/engine_fixture.hpp"

namespace korvexa::test {

// Holds an engine whose signaling client runs; when the test is over it
// turns internetTransfer off, so that the client, which lives on with the
// engine's other tasks, never reaches a later test's service.
template <class E>
class OnService {
 public:
  explicit OnService(std::unique_ptr<E> engine) : engine_(std::move(engine)) {}
  ~OnService() {
    if (!engine_) return;  // moved from
    json::Value off = json::Value::object();
    off["internetTransfer"] = false;
    (void)engine_->engine().update_settings(off);
  }
  OnService(OnService&&) noexcept = default;
  E& operator*() const { return *engine_; }
  E* operator->() const { return engine_.get(); }

 private:
  std::unique_ptr<E> engine_;
};

// An engine with signalingUrl = url stored before it starts, trusting the
// devices given; `edit` may change the stored settings, `configure` the
// start parameters.
[[nodiscard]] OnService<TestEngine> signaling_engine(
    const std::string& url, std::string_view name = "Alpha",
    const std::vector<PeerInfo>& trusted = {}, const std::function<void(Settings&)>& edit = {},
    const std::function<void(EngineConfig&)>& configure = {});

// An engine whose only background task is the signaling client, for tests
// on the manual clock: the transfer scheduler takes a jump of the clock by
// more than 20 s for the machine waking from sleep and restarts the client.
[[nodiscard]] OnService<BareEngine> bare_signaling_engine(
    const std::string& url, std::string_view name = "Alpha",
    const std::vector<PeerInfo>& trusted = {});

}  // namespace korvexa::test
