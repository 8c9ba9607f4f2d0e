#pragma once
// A multicast DNS daemon that finds nothing and accepts any registration:
// what engines of tests and benchmarks that do not look at discovery run, so
// that none of them sends multicast on the machine's interfaces.
// Header-only: benchmarks, which do not link the test support library, use
// it too.

#include <memory>
#include <string>
#include <vector>

#include "engine/engine.hpp"
#include "lan/daemon.hpp"

namespace korvexa::test {

class QuietDaemon final : public lan::Daemon {
 public:
  Result<rt::Receiver<lan::Discovery>> browse(std::string) override {
    auto [tx, rx] = rt::unbounded_channel<lan::Discovery>();
    open_.push_back(std::move(tx));  // the stream stays open, empty
    return std::move(rx);
  }
  Result<> register_service(lan::Service) override { return {}; }

 private:
  std::vector<rt::Sender<lan::Discovery>> open_;
};

[[nodiscard]] inline LanDaemonStart quiet_lan() {
  return [](const boost::asio::any_io_executor&) -> Result<std::unique_ptr<lan::Daemon>> {
    return std::unique_ptr<lan::Daemon>(std::make_unique<QuietDaemon>());
  };
}

}  // namespace korvexa::test
