#pragma once
// Multicast DNS daemons for tests, without any multicast: a FakeLan joins the
// daemons of several engines as one network would, turning each engine's
// registration into a resolved event (with the address 127.0.0.1 and the
// registered port) at every browsing daemon, and its shutdown into a removed
// event. Tests may also hand the browsers events of their own.

#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "engine/engine.hpp"
#include "lan/daemon.hpp"
#include "support/quiet_lan.hpp"

namespace korvexa::test {

class FakeLan : public std::enable_shared_from_this<FakeLan> {
 public:
  [[nodiscard]] static std::shared_ptr<FakeLan> make();

  // The daemon start of an engine on this network.
  [[nodiscard]] LanDaemonStart starter();
  // While set, starting a daemon fails with "fake mdns: cannot start".
  void fail_starts(bool fail);
  [[nodiscard]] int starts() const;

  // Every browsing daemon gets the event.
  void resolved(const lan::Service& service);
  void removed(const std::string& instance);
  // What the running daemons registered.
  [[nodiscard]] std::vector<lan::Service> registrations() const;
  [[nodiscard]] std::size_t browsers() const;

  struct Daemon;
  void registered(Daemon* d, const lan::Service& s);
  void gone(Daemon* d);
  void browsing(Daemon* d, rt::Sender<lan::Discovery> tx);

 private:
  struct Entry {
    Daemon* daemon;
    std::vector<rt::Sender<lan::Discovery>> browsers;
    std::vector<lan::Service> services;
  };
  mutable std::mutex mutex_;
  std::vector<Entry> daemons_;
  bool fail_ = false;
  int starts_ = 0;
};

}  // namespace korvexa::test
