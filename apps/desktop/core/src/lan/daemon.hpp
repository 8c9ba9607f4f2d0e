#pragma once
// The multicast DNS service daemon of one LAN run, as discovery uses it:
// browse a service type for resolved and removed services, register one
// service whose addresses the daemon fills in from its interfaces. Dropping
// it asks the daemon to shut down (goodbyes) without waiting.

#include <cstdint>
#include <memory>
#include <string>

#include <boost/asio/any_io_executor.hpp>

#include "base/result.hpp"
#include "net/mdns.hpp"
#include "rt/channel.hpp"

namespace korvexa::lan {

inline constexpr std::string_view kServiceType = "_korvexa._tcp.local.";

using Service = net::mdns::Service;
using Discovery = net::mdns::Event;

class Daemon {
 public:
  virtual ~Daemon() = default;
  // The events of the type until the daemon stops (the stream then ends).
  [[nodiscard]] virtual Result<rt::Receiver<Discovery>> browse(std::string type) = 0;
  // Registers the service (instance, host, port, TXT); addresses automatic.
  [[nodiscard]] virtual Result<> register_service(Service service) = 0;
};

// Our own responder on the UDP port (5353).
[[nodiscard]] Result<std::unique_ptr<Daemon>> start_mdns(const boost::asio::any_io_executor& ex,
                                                         std::uint16_t port = 5353);

}  // namespace korvexa::lan
