#pragma once
// Our multicast DNS responder and service browser (RFC 6762, DNS-SD of
// RFC 6763) over one UDP socket on 0.0.0.0:5353, shared with any other
// responder of the host. It joins 224.0.0.251 on each IPv4 interface that
// is up and does multicast, probes and announces what it publishes, answers
// each query with the address of the interface it was asked on, and says
// goodbye (records with TTL 0) when it is dropped. Packets that do not read
// as DNS, or come from outside the link they arrived on, are dropped.

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include <boost/asio/ip/address.hpp>

#include "base/result.hpp"
#include "net/mdns_wire.hpp"
#include "rt/channel.hpp"
#include "rt/runtime.hpp"

namespace korvexa::net::mdns {

// A service instance, as published or as resolved.
struct Service {
  std::string instance{};  // full instance name: "label._type._tcp.local."
  std::string host{};      // "name.local."
  std::uint16_t port = 0;
  std::vector<boost::asio::ip::address> addresses{};  // resolved services only
  TxtEntries txt{};
};

struct Event {
  enum class Kind : std::uint8_t {
    resolved,  // first seen, or its port, addresses or TXT changed
    removed,   // said goodbye or expired
  };
  Kind kind = Kind::resolved;
  Service service;  // for removed: only the instance name
};

class Responder {
 public:
  // Binds the port (5353 outside tests) with address reuse and joins the
  // group on every suitable interface. Errors: the socket's.
  [[nodiscard]] static Result<std::unique_ptr<Responder>> start(const rt::Executor& ex,
                                                                std::uint16_t port = 5353);
  // Asks for shutdown: goodbyes go out and the socket closes on the
  // responder's own strand; does not wait. Every browse stream then ends.
  ~Responder();
  Responder(const Responder&) = delete;
  Responder& operator=(const Responder&) = delete;

  // Browses a service type ("_korvexa._tcp.local."): resolved and removed
  // events until the responder stops.
  [[nodiscard]] Result<rt::Receiver<Event>> browse(std::string service_type);
  // Probes the instance and host names, then announces the service with the
  // addresses of each interface. A name that another host already answers
  // for is logged and not announced.
  [[nodiscard]] Result<> publish(Service service);

  struct State;

 private:
  explicit Responder(std::shared_ptr<State> state);
  std::shared_ptr<State> state_;
};

// Whether a packet from `source` that arrived on an interface with this
// address and netmask comes from that interface's link (RFC 6762 §11).
[[nodiscard]] bool on_link(const boost::asio::ip::address_v4& source,
                           const boost::asio::ip::address_v4& interface_address,
                           const boost::asio::ip::address_v4& netmask) noexcept;

}  // namespace korvexa::net::mdns
