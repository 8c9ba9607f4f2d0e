/*
 * Adapts the multicast DNS responder to the Daemon interface: start_mdns starts a responder,
 * passes on its error or wraps it, and the wrapper forwards browsing and registration to it.
 */
#include "lan/daemon.hpp"

namespace korvexa::lan {
namespace {

class MdnsDaemon final : public Daemon {
 public:
  explicit MdnsDaemon(std::unique_ptr<net::mdns::Responder> r) : responder_(std::move(r)) {}
  Result<rt::Receiver<Discovery>> browse(std::string type) override {
    return responder_->browse(std::move(type));
  }
  Result<> register_service(Service service) override {
    return responder_->publish(std::move(service));
  }

 private:
  // Sole owner, so dropping the daemon destroys the responder with it.
  std::unique_ptr<net::mdns::Responder> responder_;
};

}  // namespace

Result<std::unique_ptr<Daemon>> start_mdns(const boost::asio::any_io_executor& ex,
                                           std::uint16_t port) {
  Result<std::unique_ptr<net::mdns::Responder>> r = net::mdns::Responder::start(ex, port);
  if (!r) return fail(r.error());
  return std::unique_ptr<Daemon>(std::make_unique<MdnsDaemon>(std::move(*r)));
}

}  // namespace korvexa::lan
