// The signaling client: one task that keeps one connection to the service
// while internetTransfer is on, and one loop per connection that handles a
// received frame, a queued message or a keep-alive tick, one at a time.

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <variant>

#include "base/log.hpp"
#include "engine/inner.hpp"
#include "net/ws_client.hpp"
#include "rt/time.hpp"
#include "signaling/signaling.hpp"

namespace korvexa::signaling {
namespace {

using namespace std::chrono_literals;

constexpr rt::Duration kConnectTimeout = 15s;
constexpr rt::Duration kKeepAlive = 45s;
constexpr rt::Duration kSilenceLimit = 100s;
constexpr rt::Duration kRefreshAfter = 86400s;
constexpr rt::Duration kReplacedWait = 30s;
constexpr std::uint64_t kMaxBackoff = 30;

// Looked up by name at each call, so the level and sinks set for this target in the log setup
// apply here.
spdlog::logger& logger() {
  return log::target("korvexa_core::signaling");
}

// Builds the answer to a "challenge". The signed text is the fixed prefix line, the nonce and the
// device id, joined by newlines with none at the end. A signature holds for exact bytes, so a
// changed separator or order here makes the service refuse the device.
std::string hello(const Inner& engine, std::string_view nonce) {
  const Identity& me = engine.identity;
  PeerInfo info = engine.my_info();
  std::string text = "korvexa-auth-v1\n";
  text += nonce;
  text += '\n';
  text += me.device_id();
  json::SortedValue message{
      {"deviceId", me.device_id()},
      {"info", {{"name", info.name}, {"os", info.os}, {"type", info.type}}},
      {"publicKey", me.public_key()},
      {"sig", me.sign(text)},
      {"t", "hello"},
      {"v", 1},
  };
  return json::dump(message);
}

void on_welcome(Inner& engine, const json::Value& message, const rt::Sender<std::string>& queue) {
  const json::Value* listed = json::member(message, "iceServers");
  // A "welcome" without "iceServers" passes null, which gives an empty list: servers from an
  // earlier connection are then dropped, not kept.
  std::vector<IceServer> servers = ice_servers(listed != nullptr ? *listed : json::Value());
  engine.ice_list.with([&](std::vector<IceServer>& list) { list.swap(servers); });
  // Must come before send_presence, which sends through server_tx: with no sender there,
  // server_send returns false and the presence list is lost.
  engine.server_tx.with([&](std::optional<rt::Sender<std::string>>& tx) { tx = queue; });
  engine.set_signaling("online");
  engine.send_presence();
}

void on_peer(Inner& engine, const json::Value& message) {
  std::string id = json::text_field(message, "id");
  // Reports about devices that are not paired change nothing, so online_peers gains only trusted
  // ids.
  if (!engine.trusted.lock()->contains(id)) return;
  const json::Value* flag = json::member(message, "online");
  // Only a literal true counts as online; a missing member or another type reads as offline.
  bool online = flag != nullptr && flag->is_boolean() && flag->get<bool>();
  engine.online_peers.with([&](IdSet& peers) {
    if (online)
      peers.insert(id);
    else
      peers.erase(id);
  });
  engine.seen_now(id);
  // Comes after the insert above, because server_send refuses a message addressed to a peer that
  // is not in online_peers.
  if (online) engine.peer_available(id);
  engine.changed();
}

// One connection's state, beside its WebSocket.
struct Connection {
  std::shared_ptr<Inner> engine;
  std::unique_ptr<net::WsClient> ws;
  rt::Sender<std::string> queue;  // a copy goes to server_tx at "welcome"
  MonoClock::time_point connected_at;
  // Refers to a local of run, which reads it after the connection has ended to decide about the
  // backoff.
  bool& welcomed;
};

// Each handler gives the end reason when the connection ends there.
using Step = std::optional<Error>;

boost::asio::awaitable<Step> write(Connection& c, std::string text) {
  Result<> sent = co_await c.ws->write_text(std::move(text));
  if (!sent) co_return sent.error();
  co_return std::nullopt;
}

// Silence is checked only here, so the limit acts at the next tick: if the last frame came right
// at a tick, the ticks 45 s and 90 s later pass and the one at 135 s ends the connection.
boost::asio::awaitable<Step> on_tick(Connection& c) {
  MonoClock::time_point now = MonoClock::now();
  if (now - c.ws->last_frame() > kSilenceLimit) co_return Error{"no reply"};
  bool pairing = static_cast<bool>(*c.engine->pairing.lock());
  // A running pairing puts the refresh off, since a lost connection would end it through
  // pairing_lost; later ticks ask again.
  if (now - c.connected_at > kRefreshAfter && !pairing) co_return Error{"daily refresh"};
  // Before "welcome" a tick only checks the limits and sends nothing.
  if (!c.welcomed) co_return std::nullopt;
  std::string ping = R"({"t":"ping"})";
  co_return co_await write(c, std::move(ping));
}

boost::asio::awaitable<Step> on_message(Connection& c, json::Value message) {
  Inner& engine = *c.engine;
  // A copy of its own, so it stays valid when the message is moved away below.
  const std::string t = json::text_field(message, "t");
  if (t == "error") {
    const json::Value* code = json::member(message, "code");
    // Before "welcome" any error is a refusal and ends the attempt. The code is written as JSON,
    // so a string keeps its quotes in the log.
    if (!c.welcomed) {
      std::string reason = "refused: ";
      reason += code != nullptr ? json::dump(*code) : std::string("null");
      co_return Error{std::move(reason)};
    }
    if (code != nullptr && code->is_string() && code->get_ref<const std::string&>() == "replaced") {
      // Another connection of this device took over: trying again at once
      // would only take it back, so this one waits, handling nothing.
      co_await rt::sleep(kReplacedWait);
      // With welcomed set, run adds a backoff of 1 s, so the next attempt starts about 31 s after
      // the message. A settings change cuts the wait short, as run then abandons this whole
      // connection.
      co_return Error{"replaced"};
    }
    // Any other error after "welcome" goes to the pairing code, and the connection stays up.
    engine.on_pair_server(std::move(message));
    co_return std::nullopt;
  }
  if (t == "welcome") {
    c.welcomed = true;
    on_welcome(engine, message, c.queue);
    co_return std::nullopt;
  }
  if (t == "challenge") {
    std::string answer = hello(engine, json::text_field(message, "nonce"));
    co_return co_await write(c, std::move(answer));
  }
  if (t == "signal") {
    const json::Value* payload = json::member(message, "payload");
    std::string text =
        payload != nullptr && payload->is_string() ? payload->get<std::string>() : std::string();
    co_await engine.incoming_signal(std::move(text), std::nullopt);
    co_return std::nullopt;
  }
  if (t == "peer") {
    on_peer(engine, message);
  } else if (t.starts_with("pair-")) {
    engine.on_pair_server(std::move(message));
  }
  // Types not named above are ignored and leave the connection open.
  co_return std::nullopt;
}

// A failed read or text that is not JSON ends the connection; a binary frame is skipped.
boost::asio::awaitable<Step> on_frame(Connection& c, Result<net::WsMessage> frame) {
  if (!frame) co_return frame.error();
  if (!frame->text) co_return std::nullopt;
  Result<json::Value> parsed = json::parse(frame->data);
  if (!parsed) co_return parsed.error();
  co_return co_await on_message(c, std::move(*parsed));
}

}  // namespace

boost::asio::awaitable<Error> once(std::shared_ptr<Inner> engine, std::string url, bool& welcomed) {
  if (!url_allowed(url)) co_return Error{"refusing insecure address"};
  std::optional<Result<std::unique_ptr<net::WsClient>>> connected =
      co_await rt::timeout(kConnectTimeout, net::ws_connect(url));
  // The outer optional is empty on a timeout; the result inside it holds the connect error.
  if (!connected) co_return Error{"connect: timed out"};
  if (!*connected) co_return connected->error();

  // Nothing outside this function can queue a message until on_welcome copies the sender to
  // server_tx, so the service sees no queued message before its "welcome".
  auto [queue, outgoing] = rt::unbounded_channel<std::string>();
  Connection c{std::move(engine), std::move(**connected), queue, MonoClock::now(), welcomed};
  rt::Interval keep_alive(co_await boost::asio::this_coro::executor, kKeepAlive,
                          rt::MissedTicks::skip);
  Step end;
  while (!end) {
    // The chosen handler is awaited before the next round, so two writes never overlap on the
    // socket.
    auto event = co_await rt::first_of(c.ws->read(), outgoing.recv(), keep_alive.tick());
    if (event.index() == 0) {
      end = co_await on_frame(c, std::move(std::get<0>(event)));
    } else if (event.index() == 1) {
      // The queue cannot end: this connection holds a sending end.
      std::optional<std::string> text = std::move(std::get<1>(event));
      if (text) end = co_await write(c, std::move(*text));
    } else {
      end = co_await on_tick(c);
    }
  }
  co_return std::move(*end);
}

boost::asio::awaitable<void> run(std::shared_ptr<Inner> engine) {
  std::uint64_t backoff = 1;
  auto changes = engine->net_changes.subscribe();
  for (;;) {
    (void)changes.get_and_mark_seen();
    // Read after the change was marked as seen: a change that lands later still wakes changed()
    // below, and is not missed.
    Settings settings = engine->settings();
    if (!settings.internet_transfer) {
      engine->set_signaling("off");
      (void)co_await changes.changed();
      continue;
    }

    engine->set_signaling("connecting");
    bool welcomed = false;
    // Whichever ends first wins: the connection, or a settings change that abandons it and starts
    // over with new settings.
    auto ended =
        co_await rt::first_of(once(engine, settings.signaling_url, welcomed), changes.changed());
    if (ended.index() == 0)
      logger().info("signaling: {}", std::get<0>(ended).code);
    else
      backoff = 1;  // abandoned for new settings: nothing to report

    {
      std::optional<rt::Sender<std::string>> dropped;  // released after the lock
      engine->server_tx.with([&](std::optional<rt::Sender<std::string>>& tx) { tx.swap(dropped); });
    }
    // Presence is known only through the connection, so no peer counts as online without one, and
    // addressed sends are refused at once.
    engine->online_peers.lock()->clear();
    engine->set_signaling("offline");
    engine->pairing_lost();

    // A connection that got as far as "welcome" starts the waits afresh, however it ended.
    if (welcomed) backoff = 1;
    (void)co_await rt::first_of(rt::sleep(std::chrono::seconds(backoff)), changes.changed());
    // Failed attempts in a row wait 1, 2, 4, 8, 16 and then 30 s, since 32 is cut to the maximum.
    backoff = std::min(2 * backoff, kMaxBackoff);
  }
}

}  // namespace korvexa::signaling
