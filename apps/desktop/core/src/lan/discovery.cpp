// The LAN task: discovery by multicast DNS into the nearby map, the
// advertisement of this device and the listener for LAN links.

#include <algorithm>
#include <cctype>
#include <chrono>
#include <variant>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "base/log.hpp"
#include "base/unicode.hpp"
#include "engine/inner.hpp"
#include "lan/daemon.hpp"
#include "lan/lan.hpp"
#include "rt/time.hpp"
#include "validation/validation.hpp"

namespace korvexa::lan {

namespace asio = boost::asio;
using asio::ip::tcp;
using namespace std::chrono_literals;

namespace {

constexpr std::size_t kMaxNearby = 200;
constexpr int kMaxLiveLinks = 32;
// Wait after a failed run; a settings change cuts it short.
constexpr auto kRetryAfterError = 15s;
constexpr auto kAcceptPause = 100ms;

spdlog::logger& lan_log() {
  return log::target("korvexa_core::lan");
}

// The first entry whose key matches decides. A missing key and a key without a value both give "",
// so callers cannot tell them apart.
std::string txt_value(const Service& s, std::string_view key) {
  for (const auto& [k, v] : s.txt)
    if (net::mdns::same_name(k, key)) return v.value_or("");
  return "";
}

// Exactly 32 hex digits, upper or lower case. The cast matters because isxdigit is undefined for
// negative char values.
bool device_id_like(std::string_view id) {
  return id.size() == 32 && std::all_of(id.begin(), id.end(), [](char c) {
           return std::isxdigit(static_cast<unsigned char>(c));
         });
}

// Algorithm of a resolved service: validated, listed, announced.
void resolved(const std::shared_ptr<Inner>& engine, const Service& r) {
  std::string id = txt_value(r, "id");
  if (!unicode::is_valid_utf8(id)) id.clear();
  // The browse covers the type this device itself advertises, so its own service can come back and
  // must not be listed.
  if (id == engine->identity.device_id() || !device_id_like(id)) return;
  if (txt_value(r, "v") != "1") return;

  std::vector<std::string> addresses, loopback;
  for (const asio::ip::address& a : r.addresses) {
    // IPv4 only, matching the listener, which binds 0.0.0.0.
    if (!a.is_v4()) continue;
    std::string text = a.to_string() + ":" + std::to_string(r.port);
    (a.is_loopback() ? loopback : addresses).push_back(std::move(text));
  }
  if (addresses.empty() && loopback.empty()) return;
  addresses.insert(addresses.end(), loopback.begin(), loopback.end());

  Nearby n{id,
           validation::clean_display_name(txt_value(r, "name"), "KORVEXA"),
           txt_value(r, "type"),
           validation::clean_display_name(txt_value(r, "os"), "?"),
           std::move(addresses),
           r.instance};
  // Copied now because n is moved into the map before the notification needs the name.
  const std::string name = n.name;
  const bool trusted = engine->trusted.lock()->contains(id);
  const bool listed = engine->nearby.with([&](IdMap<Nearby>& m) {
    // A full map turns away new ids only; a device already listed is still refreshed, so its
    // addresses stay current.
    if (m.size() >= kMaxNearby && !m.contains(id)) return false;
    m.insert_or_assign(id, std::move(n));
    return true;
  });
  if (!listed) return;
  if (trusted) {
    engine->seen_now(id);
    // An untrusted device is notified once per id while the id stays in announced; removed()
    // leaves that set alone, so a device that comes and goes does not notify again.
    engine->peer_available(id);
  } else if (engine->announced.lock()->insert(id)) {
    engine->emit(Event::notify("newDevice", name, ""));
  }
  engine->changed();
}

// Matches on the instance name stored by resolved(), not on the device id.
void removed(const std::shared_ptr<Inner>& engine, const std::string& instance) {
  engine->nearby.with([&](IdMap<Nearby>& m) {
    std::erase_if(m, [&](const auto& e) { return e.second.service == instance; });
  });
  engine->changed();
}

// Hands accepted connections to the run one at a time; ends when the
// listener closes or the run stops taking them.
asio::awaitable<void> accept_loop(std::shared_ptr<tcp::acceptor> listener,
                                  rt::Sender<tcp::socket> out) {
  while (listener->is_open()) {
    auto [ec, socket] = co_await listener->async_accept(asio::as_tuple(asio::use_awaitable));
    // Closing the listener completes the pending accept with an error; this check ends the loop
    // then instead of treating it as a passing failure.
    if (!listener->is_open()) co_return;
    if (ec) {
      // Without the pause, an error that persists, such as running out of file descriptors, would
      // make this loop spin.
      co_await rt::sleep(kAcceptPause);
      continue;
    }
    if (!co_await out.send(std::move(socket))) co_return;
  }
}

// Closes the listener however once() is left, including when run() abandons it. Dropping the
// pointer would not do, since accept_loop holds its own reference.
struct CloseOnExit {
  std::shared_ptr<tcp::acceptor> listener;
  ~CloseOnExit() {
    if (!listener) return;
    boost::system::error_code ec;
    listener->close(ec);
  }
};

asio::awaitable<Result<std::shared_ptr<tcp::acceptor>>> listen(std::uint16_t port) {
  auto ex = co_await asio::this_coro::executor;
  tcp::resolver resolver(ex);
  auto [rec, found] = co_await resolver.async_resolve(
      "0.0.0.0", std::to_string(port), tcp::resolver::numeric_host | tcp::resolver::numeric_service,
      asio::as_tuple(asio::use_awaitable));
  if (rec) co_return fail(rec.message());
  std::optional<Error> last;
  for (const auto& entry : found) {
    auto listener = std::make_shared<tcp::acceptor>(ex);
    boost::system::error_code ec;
    listener->open(entry.endpoint().protocol(), ec);
    // Each step runs only if the ones before it succeeded, so ec keeps the first failure.
    // reuse_address has to be set before bind to take effect.
    if (!ec) listener->set_option(tcp::acceptor::reuse_address(true), ec);
    if (!ec) listener->bind(entry.endpoint(), ec);
    if (!ec) listener->listen(asio::socket_base::max_listen_connections, ec);
    if (!ec) co_return listener;
    last = Error{ec.message()};
  }
  co_return fail(last.value_or(Error{"could not resolve to any address"}));
}

}  // namespace

asio::awaitable<Error> once(std::shared_ptr<Inner> engine, bool visible) {
  auto ex = co_await asio::this_coro::executor;
  const LanDaemonStart& start = engine->config.lan_daemon;
  Result<std::unique_ptr<Daemon>> daemon = start ? start(ex) : start_mdns(ex);
  if (!daemon) co_return daemon.error();
  Result<rt::Receiver<Discovery>> events = (*daemon)->browse(std::string(kServiceType));
  if (!events) co_return events.error();

  // Locals are destroyed in reverse order: the receiver goes first, then this guard closes the
  // listener, and the daemon goes last.
  CloseOnExit guard;
  rt::Receiver<tcp::socket> accepted;
  if (visible) {
    Result<std::shared_ptr<tcp::acceptor>> listener = co_await listen(engine->config.lan_port);
    if (!listener) co_return listener.error();
    guard.listener = *listener;
    PeerInfo me = engine->my_info();
    const std::string instance = "korvexa-" + me.device_id.substr(0, 12);
    boost::system::error_code ec;
    // The port actually bound is what gets advertised; with lan_port 0 the system picks it.
    tcp::endpoint local = (*listener)->local_endpoint(ec);
    if (ec) co_return Error{ec.message()};
    // An id starting 0123456789ab gives the instance "korvexa-0123456789ab._korvexa._tcp.local."
    // and the host "korvexa-0123456789ab.local.".
    Service service{
        .instance = instance + "." + std::string(kServiceType),
        .host = instance + ".local.",
        .port = local.port(),
        .txt = {
            {"v", "1"}, {"id", me.device_id}, {"name", me.name}, {"type", me.type}, {"os", me.os}}};
    Result<> registered = (*daemon)->register_service(std::move(service));
    if (!registered) co_return registered.error();
    auto [tx, rx] = rt::channel<tcp::socket>(1);
    accepted = std::move(rx);
    asio::co_spawn(ex, accept_loop(*listener, std::move(tx)), asio::detached);
  }

  engine->set_lan("on");
  // Shared with the link tasks, which count themselves down when they end, so the counter must not
  // depend on this frame. Each run starts a new count.
  LiveLinks live = std::make_shared<std::atomic<int>>(0);
  for (;;) {
    std::variant<std::optional<Discovery>, std::optional<tcp::socket>> next;
    if (visible) {
      next = co_await rt::first_of(events->recv(), accepted.recv());
    } else {
      // Index 0 keeps the dispatch below the same for both cases; with no listener, accepted has
      // no sender to wait for.
      next.emplace<0>(co_await events->recv());
    }
    if (next.index() == 1) {
      std::optional<tcp::socket>& socket = std::get<1>(next);
      if (!socket) co_return Error{"listener closed"};
      // With 31 links live one more is taken; with 32 the new connection is dropped.
      if (live->load() > kMaxLiveLinks - 1) continue;  // closed as it goes out of scope
      boost::system::error_code ec;
      tcp::endpoint from = socket->remote_endpoint(ec);
      if (ec) continue;
      // Keyed by address without the port, so reconnecting from another port draws on the same
      // allowance.
      bool allowed =
          engine->lan_accepts.with([&](Rate& r) { return r.take(from.address().to_string()); });
      if (!allowed) continue;
      // Counted before the task is spawned, so the next connection already sees it; accept_link
      // takes it off again.
      live->fetch_add(1);
      rt::spawn(accept_link(std::move(*socket), engine, live));
      continue;
    }
    std::optional<Discovery>& event = std::get<0>(next);
    if (!event) co_return Error{"mdns daemon stopped"};
    if (event->kind == Discovery::Kind::resolved)
      resolved(engine, event->service);
    else
      removed(engine, event->service.instance);
  }
}

asio::awaitable<void> run(std::shared_ptr<Inner> engine) {
  auto changes = engine->net_changes.subscribe();
  for (;;) {
    (void)changes.get_and_mark_seen();
    // Read after the mark: a change that arrives later stays unseen and makes the changed() below
    // finish, so no setting is missed.
    Settings settings = engine->settings();
    if (!settings.lan_discovery) {
      // Already "off" (as at start): nothing for the interface to redraw.
      if (engine->lan_state() != "off") engine->set_lan("off");
      if (!co_await changes.changed()) co_return;
      continue;
    }
    // once() returns only on failure, so index 0 is an error and index 1 a settings change, which
    // abandons the run.
    auto outcome = co_await rt::first_of(once(engine, settings.visible), changes.changed());
    if (outcome.index() == 0) {
      lan_log().warn("lan: {}", std::get<0>(outcome).code);
      engine->set_lan("error");
    }
    // The browse that would report removals is gone, so its entries would otherwise stay listed;
    // the next run finds devices afresh.
    engine->nearby.with([](IdMap<Nearby>& m) { m.clear(); });
    engine->changed();
    // changed() yielding false means no more changes will come, and the task ends.
    if (outcome.index() == 1 && !std::get<1>(outcome)) co_return;
    if (outcome.index() == 1) continue;  // the change is already seen: restart at once
    if (engine->lan_state() == "error")
      (void)co_await rt::first_of(rt::sleep(kRetryAfterError), changes.changed());
  }
}

}  // namespace korvexa::lan
