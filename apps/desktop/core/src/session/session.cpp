#include "session/session.hpp"

#include <random>

#include "base/crypto.hpp"
#include "base/log.hpp"
#include "rt/mutex.hpp"
#include "rt/time.hpp"
#include "session/connector.hpp"
#include "transfer/receiver.hpp"

namespace korvexa::session {
namespace {

spdlog::logger& session_log() {
  return log::target("korvexa_core::session");
}

}  // namespace

ChannelSession::ChannelSession(std::weak_ptr<Inner> engine, std::string id, std::string peer,
                               bool offered)
    : engine_(std::move(engine)),
      id_(std::move(id)),
      peer_(std::move(peer)),
      offered_(offered),
      last_activity_(MonoClock::now()) {}

ChannelSession::~ChannelSession() {
  if (std::shared_ptr<DataChannel> ch = channel()) ch->close();
}

std::chrono::nanoseconds ChannelSession::idle_for() const {
  std::lock_guard lock(mutex_);
  if (!streams_.empty()) return std::chrono::nanoseconds(0);
  return std::max(MonoClock::now() - last_activity_, std::chrono::nanoseconds(0));
}

std::shared_ptr<DataChannel> ChannelSession::channel() const {
  std::lock_guard lock(mutex_);
  return channel_;
}

std::size_t ChannelSession::stream_count() const {
  std::lock_guard lock(mutex_);
  return streams_.size();
}

void ChannelSession::shut() {
  bool closing = link_.modify([](Link& l) {
    if (l == Link::closed) return false;
    l = Link::closed;
    return true;
  });
  if (!closing) return;
  std::map<std::uint32_t, rt::Sender<Incoming>> ended;
  std::shared_ptr<DataChannel> ch;
  {
    std::lock_guard lock(mutex_);
    ended.swap(streams_);
    ch = channel_;
  }
  ended.clear();
  if (std::shared_ptr<Inner> engine = engine_.lock()) {
    SessionPtr removed;  // released after the lock
    engine->sessions.with([&](IdMap<SessionPtr>& m) {
      auto it = m.find(id_);
      if (it != m.end() && it->second.get() == this) {
        removed = std::move(it->second);
        m.erase(it);
      }
    });
    engine->changed();
  }
  if (ch) ch->close();
}

void ChannelSession::attach(std::shared_ptr<DataChannel> channel) {
  {
    std::lock_guard lock(mutex_);
    if (channel_) return;
    channel_ = channel;
  }
  rt::spawn(pump(std::move(channel)));
}

std::pair<std::uint32_t, rt::Receiver<Incoming>> ChannelSession::open_stream() {
  std::uint32_t s = next_stream_.fetch_add(1);
  auto [tx, rx] = rt::channel<Incoming>(kOfferedStreamRoom);
  rt::Sender<Incoming> replaced;
  {
    std::lock_guard lock(mutex_);
    auto [it, fresh] = streams_.try_emplace(s);
    if (!fresh) replaced = std::move(it->second);
    it->second = std::move(tx);
  }
  if (link() == Link::closed) {
    // A shut that ran between the counter and the registration.
    std::map<std::uint32_t, rt::Sender<Incoming>> ended;
    std::lock_guard lock(mutex_);
    ended.swap(streams_);
  }
  return {s, std::move(rx)};
}

void ChannelSession::close_stream(std::uint32_t s) {
  rt::Sender<Incoming> ended;
  std::lock_guard lock(mutex_);
  if (auto it = streams_.find(s); it != streams_.end()) {
    ended = std::move(it->second);
    streams_.erase(it);
  }
  last_activity_ = MonoClock::now();
}

rt::awaitable<void> ChannelSession::closed() const {
  rt::WatchReceiver<Link> sub = link_.subscribe();
  (void)co_await sub.wait_for([](Link l) { return l == Link::closed; });
}

rt::awaitable<Result<>> ChannelSession::send_control(protocol::Control message) {
  std::shared_ptr<DataChannel> ch = channel();
  if (!ch) co_return fail("not open");
  std::string text = message.serialize();
  // shut() closes the channel, which ends a send still waiting for room:
  // the close needs no race of its own per message.
  if (link() == Link::closed) co_return fail("closed");
  Result<> sent = co_await ch->send_text(std::move(text));
  if (link() == Link::closed) co_return fail("closed");
  co_return sent;
}

rt::awaitable<Result<>> ChannelSession::send_frame(protocol::SharedBytes frame) {
  std::shared_ptr<DataChannel> ch = channel();
  if (!ch) co_return fail("not open");
  while (ch->buffered_amount() > kHighWater) {
    if (link() == Link::closed) co_return fail("closed");
    (void)co_await rt::first_of(ch->wait_low(), rt::sleep(kRecheck), closed());
  }
  if (link() == Link::closed) co_return fail("closed");
  Result<> sent = co_await ch->send_binary(std::move(frame));
  if (link() == Link::closed) co_return fail("closed");
  co_return sent;
}

void ChannelSession::on_offer(std::uint32_t s, protocol::Control::Offer offer) {
  if (offered_) return;
  std::shared_ptr<Inner> engine = engine_.lock();
  if (!engine) return;
  auto [tx, rx] = rt::channel<Incoming>(kAnsweredStreamRoom);
  rt::Sender<Incoming> replaced;
  {
    std::lock_guard lock(mutex_);
    if (streams_.size() >= kMaxAnsweredStreams) return;
    auto [it, fresh] = streams_.try_emplace(s);
    if (!fresh) replaced = std::move(it->second);
    it->second = std::move(tx);
  }
  if (replaced) return;  // the old stream ends; the new one starts nothing
  if (link() == Link::closed) {
    close_stream(s);
    return;
  }
  rt::spawn(receiver::task(std::move(engine), shared_from_this(), std::move(offer), std::move(rx)));
}

rt::awaitable<void> ChannelSession::route(std::uint32_t s, Incoming item) {
  rt::Sender<Incoming> tx;
  {
    std::lock_guard lock(mutex_);
    auto it = streams_.find(s);
    if (it == streams_.end()) co_return;
    tx = it->second;
  }
  // Waits for room: a slow reader holds back the whole channel.
  (void)co_await tx.send(std::move(item));
}

rt::awaitable<void> ChannelSession::deliver(protocol::Control message) {
  if (const auto* offer = message.as<protocol::Control::Offer>()) {
    on_offer(offer->s, *offer);
    co_return;
  }
  std::uint32_t s = message.stream();
  co_await route(s, std::move(message));
}

rt::awaitable<void> ChannelSession::pump(std::shared_ptr<DataChannel> ch) {
  std::shared_ptr<ChannelSession> self = shared_from_this();
  rt::WatchReceiver<ChannelState> state = ch->state();
  std::optional<ChannelState> now =
      co_await state.wait_for([](ChannelState c) { return c != ChannelState::connecting; });
  if (now && *now == ChannelState::open) {
    ch->set_low_threshold(kLowWater);
    link_.modify([](Link& l) {
      if (l != Link::connecting) return false;
      l = Link::up;
      return true;
    });
    if (std::shared_ptr<Inner> engine = engine_.lock()) engine->changed();
    for (;;) {
      std::optional<ChannelMessage> m = co_await ch->receive();
      if (!m) break;
      if (auto* text = std::get_if<std::string>(&*m)) {
        Result<protocol::Control> c = protocol::Control::deserialize(*text);
        if (!c) {
          session_log().warn("ignored malformed control message");
          continue;
        }
        co_await deliver(std::move(*c));
      } else {
        Result<protocol::Frame> f =
            protocol::decode_frame(std::get<protocol::SharedBytes>(std::move(*m)));
        if (!f) {
          session_log().warn("ignored malformed frame");
          continue;
        }
        std::uint32_t s = f->stream();
        co_await route(s, std::move(*f));
      }
    }
  }
  shut();
}

ChannelSessionPtr open(const std::shared_ptr<Inner>& engine, std::string id, std::string peer,
                       bool offered) {
  auto s = std::make_shared<ChannelSession>(engine, id, std::move(peer), offered);
  // A session already under this id keeps its entry: replacing it would
  // leave it running outside the map, unreachable for "bye" and shut-downs.
  bool inserted = engine->sessions.with(
      [&](IdMap<SessionPtr>& m) { return m.try_emplace(std::move(id), s).second; });
  return inserted ? s : nullptr;
}

namespace {

ChannelSessionPtr reusable(Inner& engine, const std::string& peer) {
  return engine.sessions.with([&](IdMap<SessionPtr>& m) -> ChannelSessionPtr {
    for (auto& [sid, s] : m) {
      if (!s->offered() || s->peer_id() != peer || s->link() != Link::up) continue;
      if (auto c = std::dynamic_pointer_cast<ChannelSession>(s)) return c;
    }
    return nullptr;
  });
}

rt::awaitable<Result<ChannelSessionPtr>> set_up(std::shared_ptr<Inner> engine, std::string peer,
                                                ChannelSessionPtr s) {
  std::shared_ptr<Connector> connector = engine->connector.copy();
  if (!connector) co_return fail("connection failed");
  Result<OfferedChannel> offered = co_await connector->offer(s);
  if (!offered) co_return fail(offered.error());
  s->attach(std::move(offered->channel));
  bool handed = co_await engine->send_signal(peer, s->id(), "offer", std::move(offered->body));
  if (!handed) co_return fail("peer unreachable");
  connector->offer_sent(s);
  rt::WatchReceiver<Link> link = s->watch_link();
  std::optional<std::optional<Link>> left = co_await rt::timeout(
      kConnectWait, link.wait_for([](Link l) { return l != Link::connecting; }));
  if (!left) co_return fail("timeout");
  if (!*left || **left != Link::up) co_return fail("connection failed");
  co_return s;
}

}  // namespace

rt::awaitable<Result<ChannelSessionPtr>> connect(std::shared_ptr<Inner> engine, std::string peer) {
  std::shared_ptr<rt::AsyncMutex> guard_lock =
      engine->connect_guards.with([&](IdMap<std::shared_ptr<rt::AsyncMutex>>& m) {
        auto& slot = m[peer];
        if (!slot) slot = std::make_shared<rt::AsyncMutex>();
        return slot;
      });
  rt::AsyncMutex::Guard guard = co_await guard_lock->lock();
  if (ChannelSessionPtr s = reusable(*engine, peer)) co_return s;
  // Without a way to make data channels nothing is set up or announced.
  if (!engine->connector.copy()) co_return fail("peer unreachable");

  ChannelSessionPtr s = open(engine, new_session_id(), peer, true);
  if (!s) co_return fail("connection failed");  // 128 random bits met an id in use
  Result<ChannelSessionPtr> r = co_await set_up(engine, peer, s);
  if (!r) {
    (void)co_await engine->send_signal(peer, s->id(), "bye", json::Value::object());
    s->shut();
  }
  co_return r;
}

std::vector<SessionPtr> idle_sessions(const IdMap<SessionPtr>& sessions) {
  std::vector<SessionPtr> out;
  for (const auto& [sid, s] : sessions)
    if (s->link() == Link::up && s->idle_for() > (s->offered() ? kIdleLimit : kAnsweredIdleLimit))
      out.push_back(s);
  return out;
}

namespace {

// Answered sessions set up at once per peer, at most.
constexpr std::size_t kAnsweredPerPeer = 4;

rt::awaitable<Result<>> answer(std::shared_ptr<Connector> connector, ChannelSessionPtr s,
                               json::Value body) {
  Result<std::shared_ptr<DataChannel>> ch = co_await connector->answer(s, std::move(body));
  if (!ch || (*ch)->label() != kChannelLabel) {
    s->shut();
    if (!ch) co_return fail(ch.error());
    co_return Result<>{};
  }
  s->attach(std::move(*ch));
  co_return Result<>{};
}

// An answered session whose channel has not opened 30 s after its set-up
// is given up.
rt::awaitable<void> watchdog(ChannelSessionPtr s) {
  rt::WatchReceiver<Link> link = s->watch_link();
  std::optional<std::optional<Link>> left = co_await rt::timeout(
      kConnectWait, link.wait_for([](Link l) { return l != Link::connecting; }));
  if (!left) s->shut();
}

bool has_sdp(const json::Value& body) {
  if (!body.is_object()) return false;
  auto it = body.find("sdp");
  return it != body.end() && it->is_string();
}

}  // namespace

rt::awaitable<Result<>> on_signal(std::shared_ptr<Inner> engine, protocol::Envelope signal) {
  Result<json::Value> body = json::parse(signal.body);
  if (!body) co_return fail(body.error());
  // A session of another device counts as none: nobody may answer, feed
  // or shut another device's session.
  bool taken = false;
  ChannelSessionPtr s = engine->sessions.with([&](IdMap<SessionPtr>& m) -> ChannelSessionPtr {
    auto it = m.find(signal.sid);
    if (it == m.end()) return nullptr;
    if (it->second->peer_id() != signal.from) {
      taken = true;
      return nullptr;
    }
    return std::dynamic_pointer_cast<ChannelSession>(it->second);
  });

  if (signal.kind == "bye") {
    if (s) s->shut();
    co_return Result<>{};
  }
  if (signal.kind == "answer" || signal.kind == "ice") {
    if (!s || (signal.kind == "answer" && !s->offered())) co_return Result<>{};
    std::shared_ptr<Connector> connector = engine->connector.copy();
    if (!connector) co_return Result<>{};
    co_return co_await connector->signal(std::move(s), std::move(signal.kind), std::move(*body));
  }
  if (signal.kind != "offer" || s) co_return Result<>{};  // a repeated offer is ignored

  if (!has_sdp(*body)) co_return fail("no sdp");
  // The id names another device's session: it stays as it is.
  if (taken) co_return fail("session id in use");
  std::size_t answered = engine->sessions.with([&](IdMap<SessionPtr>& m) {
    std::size_t n = 0;
    for (auto& [sid, other] : m)
      if (!other->offered() && other->peer_id() == signal.from) ++n;
    return n;
  });
  if (answered >= kAnsweredPerPeer) co_return fail("too many sessions");
  std::shared_ptr<Connector> connector = engine->connector.copy();
  if (!connector) co_return fail("no connector");
  // An offer that cannot be read makes no session, not even for a moment
  // (nor the change signals of its coming and going).
  if (Result<> readable = connector->check_offer(*body); !readable) co_return readable;
  ChannelSessionPtr fresh = open(engine, signal.sid, signal.from, false);
  if (!fresh) co_return fail("session id in use");  // taken meanwhile
  Result<> answered_ok = co_await answer(std::move(connector), fresh, std::move(*body));
  if (!answered_ok) co_return answered_ok;
  rt::spawn(watchdog(std::move(fresh)));
  co_return Result<>{};
}

std::string new_session_id() {
  std::array<std::uint8_t, 16> bytes{};
  if (!crypto::fill_random(bytes)) {
    std::random_device device;
    for (std::uint8_t& b : bytes)
      b = static_cast<std::uint8_t>(device());
  }
  return crypto::hex(bytes);
}

}  // namespace korvexa::session
