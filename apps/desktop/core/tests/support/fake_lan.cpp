/*
 * Simulates service discovery between engines in memory. Each started daemon has an entry holding
 * its browse channels and its registered services; daemons report to the shared FakeLan, which
 * passes discoveries on to the channels of all entries. The entries are guarded by one mutex,
 * since engines may call from different threads.
 */
#include "support/fake_lan.hpp"

#include <algorithm>

#include <boost/asio/ip/address.hpp>

namespace korvexa::test {

// Owns a share of the network, so gone() can still run in the destructor. The network keeps only a
// raw pointer back, which avoids a cycle and is dropped in gone().
struct FakeLan::Daemon final : lan::Daemon {
  explicit Daemon(std::shared_ptr<FakeLan> lan) : lan(std::move(lan)) {}
  ~Daemon() override { lan->gone(this); }
  Result<rt::Receiver<lan::Discovery>> browse(std::string) override {
    auto [tx, rx] = rt::unbounded_channel<lan::Discovery>();
    lan->browsing(this, std::move(tx));
    return std::move(rx);
  }
  Result<> register_service(lan::Service s) override {
    lan->registered(this, s);
    return {};
  }
  std::shared_ptr<FakeLan> lan;
};

std::shared_ptr<FakeLan> FakeLan::make() {
  return std::make_shared<FakeLan>();
}

LanDaemonStart FakeLan::starter() {
  // Weak, so a stored starter does not keep the network alive. This needs an object owned by a
  // shared_ptr, as make() returns.
  std::weak_ptr<FakeLan> weak = weak_from_this();
  return [weak](const boost::asio::any_io_executor&) -> Result<std::unique_ptr<lan::Daemon>> {
    std::shared_ptr<FakeLan> lan = weak.lock();
    if (!lan) return fail("fake mdns: gone");
    {
      std::lock_guard lock(lan->mutex_);
      // Counted before the failure check, so starts() includes refused attempts.
      ++lan->starts_;
      if (lan->fail_) return fail("fake mdns: cannot start");
    }
    auto d = std::make_unique<Daemon>(lan);
    {
      std::lock_guard lock(lan->mutex_);
      // Listed before the daemon is handed out, because browsing() and registered() find its entry
      // by this pointer.
      lan->daemons_.push_back(Entry{d.get(), {}, {}});
    }
    return std::unique_ptr<lan::Daemon>(std::move(d));
  };
}

void FakeLan::fail_starts(bool f) {
  std::lock_guard lock(mutex_);
  fail_ = f;
}

int FakeLan::starts() const {
  std::lock_guard lock(mutex_);
  return starts_;
}

// Announces without storing: later browsers and registrations() do not see this service.
void FakeLan::resolved(const lan::Service& s) {
  std::lock_guard lock(mutex_);
  for (Entry& e : daemons_)
    for (auto& tx : e.browsers)
      (void)tx.try_send(lan::Discovery{lan::Discovery::Kind::resolved, s});
}

void FakeLan::removed(const std::string& instance) {
  std::lock_guard lock(mutex_);
  for (Entry& e : daemons_)
    for (auto& tx : e.browsers)
      (void)tx.try_send(
          lan::Discovery{lan::Discovery::Kind::removed, lan::Service{.instance = instance}});
}

std::vector<lan::Service> FakeLan::registrations() const {
  std::lock_guard lock(mutex_);
  std::vector<lan::Service> out;
  for (const Entry& e : daemons_)
    out.insert(out.end(), e.services.begin(), e.services.end());
  return out;
}

std::size_t FakeLan::browsers() const {
  std::lock_guard lock(mutex_);
  std::size_t n = 0;
  for (const Entry& e : daemons_)
    n += e.browsers.size();
  return n;
}

void FakeLan::registered(Daemon* d, const lan::Service& s) {
  lan::Service seen = s;
  // Replaces the given addresses with loopback.
  seen.addresses = {boost::asio::ip::make_address("127.0.0.1")};
  std::lock_guard lock(mutex_);
  for (Entry& e : daemons_) {
    // The registering daemon's own browsers hear of the service too.
    if (e.daemon == d) e.services.push_back(seen);
    for (auto& tx : e.browsers)
      (void)tx.try_send(lan::Discovery{lan::Discovery::Kind::resolved, seen});
  }
}

void FakeLan::browsing(Daemon* d, rt::Sender<lan::Discovery> tx) {
  std::lock_guard lock(mutex_);
  for (Entry& e : daemons_) {
    if (e.daemon != d) continue;
    // What is registered already is found at once.
    for (const Entry& other : daemons_)
      for (const lan::Service& s : other.services)
        (void)tx.try_send(lan::Discovery{lan::Discovery::Kind::resolved, s});
    // Added after the replay under the same lock, so a registration is neither missed nor
    // delivered twice.
    e.browsers.push_back(std::move(tx));
  }
}

void FakeLan::gone(Daemon* d) {
  std::lock_guard lock(mutex_);
  auto it =
      std::find_if(daemons_.begin(), daemons_.end(), [&](const Entry& e) { return e.daemon == d; });
  if (it == daemons_.end()) return;
  // Taken out before the erase destroys the entry. With two services here and one browser
  // elsewhere, that browser gets two removals.
  std::vector<lan::Service> services = std::move(it->services);
  daemons_.erase(it);
  // The goodbyes of the stopped daemon.
  for (Entry& e : daemons_)
    for (auto& tx : e.browsers)
      for (const lan::Service& s : services)
        (void)tx.try_send(
            lan::Discovery{lan::Discovery::Kind::removed, lan::Service{.instance = s.instance}});
}

}  // namespace korvexa::test
