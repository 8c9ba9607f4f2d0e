/*
 * Connects a peer session to WebRTC: it builds the peer connection, exchanges descriptions and
 * candidates, and presents the result as a DataChannel. offer() and answer() both use
 * open_connection(), which pairs a new connection with the session's RtcChannel from the Registry;
 * later signals find that channel by session id. Remote candidates wait until the remote
 * description is applied, local ones until the offer or answer has been handed over, and then
 * trickle() sends them in order. Ending a channel closes its message stream and takes it out of
 * the Registry.
 */
#include "session/rtc_connector.hpp"

#include <algorithm>
#include <mutex>
#include <utility>

#include "base/log.hpp"
#include "rt/channel.hpp"
#include "rt/runtime.hpp"
#include "rt/time.hpp"
#include "rt/watch.hpp"
#include "session/session.hpp"

namespace korvexa::session {
namespace {

spdlog::logger& session_log() {
  return log::target("korvexa_core::session");
}

// Gives nothing for a body that is no object, lacks "sdp" or has something other than a string
// there. Whether the text is a readable description is left to the parser the callers run next.
std::optional<std::string> sdp_of(const json::Value& body) {
  if (!body.is_object()) return std::nullopt;
  auto it = body.find("sdp");
  if (it == body.end() || !it->is_string()) return std::nullopt;
  return it->get<std::string>();
}

// A session through a TURN server at either end is relayed.
bool relayed(const rtc::CandidatePair& pair) {
  return pair.local.type == rtc::CandidateType::relay ||
         pair.remote.type == rtc::CandidateType::relay;
}

json::Value sdp_body(const std::string& sdp) {
  json::Value body = json::Value::object();
  body["sdp"] = sdp;
  return body;
}

// Local candidates in the order gathered, one signal after another.
rt::awaitable<void> trickle(std::weak_ptr<Inner> engine, std::string peer, std::string sid,
                            rt::Receiver<json::Value> bodies) {
  // The engine is locked for one send at a time and let go before the next wait, so an idle
  // session does not keep it alive. The loop ends once ended() has dropped the sending side and
  // the queue is empty.
  while (std::optional<json::Value> body = co_await bodies.recv()) {
    std::shared_ptr<Inner> e = engine.lock();
    if (!e) co_return;
    (void)co_await e->send_signal(peer, sid, "ice", std::move(*body));
  }
}

}  // namespace

// The WebRTC side of one session: its peer connection, the data channel
// "korvexa/1" as the session sees it, the remote candidates that came too
// early and the local ones not yet allowed out.
class RtcChannel final : public DataChannel, public std::enable_shared_from_this<RtcChannel> {
 public:
  RtcChannel(const std::shared_ptr<ChannelSession>& session, std::weak_ptr<Inner> engine,
             std::weak_ptr<WebRtcConnector::Registry> registry)
      : session_(session),
        engine_(std::move(engine)),
        registry_(std::move(registry)),
        sid_(session->id()),
        peer_(session->peer_id()) {
    // One slot: when the session stops reading, the send in on_message has to wait, and that holds
    // back the stack.
    auto [tx, rx] = rt::channel<ChannelMessage>(1);
    inbound_ = std::move(tx);
    received_ = std::move(rx);
  }
  ~RtcChannel() override {
    // Covers a channel dropped without close(), such as an orphan cleared out by the Registry.
    if (std::shared_ptr<rtc::PeerConnection> pc = connection()) pc->close();
  }

  [[nodiscard]] bool belongs_to(const ChannelSession& s) const {
    // Compares the object and not the id, so a channel left from an earlier session with the same
    // id is not taken for this one's. An expired session matches none.
    return session_.lock().get() == &s;
  }
  [[nodiscard]] bool orphaned() const { return session_.expired(); }
  [[nodiscard]] const std::string& sid() const { return sid_; }

  // ---- set-up

  void install(std::shared_ptr<rtc::PeerConnection> pc,
               std::function<std::optional<rtc::IceCandidateInit>(rtc::IceCandidateInit)> filter) {
    // The connection keeps these callbacks and this channel keeps the connection; a shared pointer
    // in them would make a cycle that is never freed.
    std::weak_ptr<RtcChannel> w = weak_from_this();
    pc->on_ice_candidate([w, filter = std::move(filter)](std::optional<rtc::IceCandidateInit> c) {
      if (!c || c->candidate.empty()) return;  // gathering is done: nothing to send
      if (filter) {
        c = filter(std::move(*c));
        if (!c) return;
      }
      if (auto self = w.lock()) self->local_candidate(candidate_body(*c));
    });
    pc->on_connection_state_change([w](rtc::PeerConnectionState s) {
      if (auto self = w.lock()) self->connection_state(s);
    });
    // What the session reports follows the pair: the peer's relay candidate
    // may name the remote end only after the channel opened.
    pc->on_selected_pair_change([w](rtc::CandidatePair pair) {
      if (auto self = w.lock())
        if (std::shared_ptr<ChannelSession> s = self->session_.lock()) s->set_relay(relayed(pair));
    });
    std::lock_guard lock(mutex_);
    pc_ = std::move(pc);
  }

  // The session's channel; a second one is left alone.
  void bind(const std::shared_ptr<rtc::DataChannel>& ch) {
    {
      // Setting the channel and its threshold under one lock pairs with set_low_threshold(): a
      // value stored earlier is applied here, and a later call finds channel_ and applies its
      // value itself.
      std::lock_guard lock(mutex_);
      if (channel_) return;
      channel_ = ch;
      ch->set_buffered_amount_low_threshold(threshold_);
    }
    std::weak_ptr<RtcChannel> w = weak_from_this();
    ch->on_open([w] {
      if (auto self = w.lock()) self->opened();
    });
    ch->on_close([w] {
      if (auto self = w.lock()) self->ended();
    });
    ch->on_buffered_amount_low([w] {
      if (auto self = w.lock()) self->low_.bump();
    });
    ch->on_message([w](rtc::Message m) -> rt::awaitable<void> {
      rt::Sender<ChannelMessage> to;
      // Copies the sender and lets go of the channel, so a message waiting for the reader does not
      // keep the RtcChannel alive. After ended() there is no sender left and the message is
      // dropped.
      if (auto self = w.lock()) to = self->inbound();
      if (!to) co_return;
      ChannelMessage item = m.binary
                                ? ChannelMessage(protocol::SharedBytes::adopt(std::move(m.data)))
                                : ChannelMessage(std::string(m.text()));
      // Holds the stack's next message until the session takes this one.
      (void)co_await to.send(std::move(item));
    });
  }

  // Applies the peer's description, then hands over the candidates that came early, in their order
  // of arrival. The lock is held throughout, so a candidate arriving meanwhile waits and is added
  // after them. If the description is refused, pending_ stays and candidates go on being
  // collected.
  Result<> apply_remote(const rtc::SessionDescription& d) {
    std::lock_guard lock(mutex_);
    if (!pc_) return fail("closed");
    if (Result<> r = pc_->set_remote_description(d); !r) return r;
    if (pending_) {
      std::vector<rtc::IceCandidateInit> early = std::move(*pending_);
      pending_.reset();
      // With 3 early ones, add_remote() lets in kMaxEarlyCandidates minus 3 more.
      remote_added_ = early.size();  // they count against the cap of later ones
      for (const rtc::IceCandidateInit& c : early)
        (void)pc_->add_ice_candidate(c);
    }
    return {};
  }

  void add_remote(const rtc::IceCandidateInit& c) {
    std::lock_guard lock(mutex_);
    if (pending_) {
      // WebRTC takes remote candidates only once the remote description is set, so until then they
      // are kept here, up to the cap; further ones are dropped.
      if (pending_->size() < kMaxEarlyCandidates) pending_->push_back(c);
      return;
    }
    // Each remote candidate makes this device send connectivity checks to
    // its address: a peer may not name any number of them.
    if (remote_added_ >= kMaxEarlyCandidates) return;
    ++remote_added_;
    if (pc_) (void)pc_->add_ice_candidate(c);  // a refused candidate is dropped
  }
  [[nodiscard]] std::size_t remote_candidates() const {
    std::lock_guard lock(mutex_);
    return remote_added_;
  }

  // The offer or answer is on its way: local candidates may follow it.
  void release_candidates() {
    rt::Receiver<json::Value> rx;
    {
      std::lock_guard lock(mutex_);
      // released_ makes this a one-time step, so a channel has at most one trickle() task and the
      // candidates cannot overtake each other.
      if (released_ || closed_) return;
      released_ = true;
      auto [tx, r] = rt::unbounded_channel<json::Value>();
      // The held candidates are queued before outgoing_ is set, all under the lock, so one
      // gathered meanwhile lands behind them.
      for (json::Value& body : held_)
        (void)tx.try_send(std::move(body));
      held_.clear();
      outgoing_ = std::move(tx);
      rx = std::move(r);
    }
    rt::spawn(trickle(engine_, peer_, sid_, std::move(rx)));
  }

  // ---- DataChannel

  [[nodiscard]] const std::string& label() const override { return label_; }
  [[nodiscard]] std::size_t max_message_size() const override {
    std::shared_ptr<rtc::PeerConnection> pc = connection();
    // The smaller limit wins: if the connection reports 262144, that is the result; if it reports
    // 8388608, the result is kMaxMessageSize, 4194304.
    return pc ? std::min(pc->max_message_size(), kMaxMessageSize) : kMaxMessageSize;
  }

  rt::awaitable<Result<void>> send_text(std::string text) override {
    std::shared_ptr<rtc::DataChannel> ch = channel();
    // With no channel bound, the state tells whether one may still come. Once there is one, its
    // own send() gives the result.
    if (!ch) co_return fail(state_.get() == ChannelState::connecting ? "not open" : "closed");
    co_return ch->send(std::move(text));
  }
  rt::awaitable<Result<void>> send_binary(protocol::SharedBytes bytes) override {
    std::shared_ptr<rtc::DataChannel> ch = channel();
    if (!ch) co_return fail(state_.get() == ChannelState::connecting ? "not open" : "closed");
    // The frame is sent from where it lies; the layer holds it while it waits.
    std::span<const std::uint8_t> view = bytes.span();
    co_return ch->send(std::make_shared<protocol::SharedBytes>(std::move(bytes)), view);
  }

  [[nodiscard]] std::size_t buffered_amount() const override {
    std::shared_ptr<rtc::DataChannel> ch = channel();
    return ch ? ch->buffered_amount() : 0;
  }
  void set_low_threshold(std::size_t bytes) override {
    std::shared_ptr<rtc::DataChannel> ch;
    {
      std::lock_guard lock(mutex_);
      threshold_ = bytes;
      ch = channel_;
    }
    if (ch) ch->set_buffered_amount_low_threshold(bytes);
  }
  rt::awaitable<void> wait_low() override {
    // Subscribed before the first check, so a low event or an end between the check and the wait
    // is not missed. The threshold is read again on each round, as it may have changed during the
    // wait.
    rt::WatchReceiver<std::uint64_t> woken = low_.subscribe();
    for (;;) {
      if (state_.get() != ChannelState::open) co_return;
      std::size_t threshold;
      {
        std::lock_guard lock(mutex_);
        threshold = threshold_;
      }
      if (buffered_amount() <= threshold) co_return;
      if (!co_await woken.changed()) co_return;
    }
  }

  rt::awaitable<std::optional<ChannelMessage>> receive() override {
    co_return co_await received_.recv();
  }

  void close() override {
    // Closing the connection may itself lead to ended() through on_close; closed_ makes the second
    // call do nothing.
    if (std::shared_ptr<rtc::PeerConnection> pc = connection()) pc->close();
    ended();
  }

  [[nodiscard]] rt::WatchReceiver<ChannelState> state() const override {
    return state_.subscribe();
  }

 private:
  std::shared_ptr<rtc::DataChannel> channel() const {
    std::lock_guard lock(mutex_);
    return channel_;
  }
  std::shared_ptr<rtc::PeerConnection> connection() const {
    std::lock_guard lock(mutex_);
    return pc_;
  }
  rt::Sender<ChannelMessage> inbound() const {
    std::lock_guard lock(mutex_);
    return inbound_;
  }

  void local_candidate(json::Value body) {
    std::lock_guard lock(mutex_);
    if (closed_) return;
    if (!released_) {
      held_.push_back(std::move(body));
      return;
    }
    (void)outgoing_.try_send(std::move(body));
  }

  void opened() {
    // The relay flag is set before the state changes, so whoever wakes on the open state finds it
    // in place. If no pair is selected yet, on_selected_pair_change sets it later.
    std::shared_ptr<rtc::PeerConnection> pc = connection();
    std::optional<rtc::CandidatePair> pair = pc ? pc->selected_candidate_pair() : std::nullopt;
    if (pair)
      if (std::shared_ptr<ChannelSession> s = session_.lock()) s->set_relay(relayed(*pair));
    state_.modify([](ChannelState& c) {
      if (c != ChannelState::connecting) return false;
      c = ChannelState::open;
      return true;
    });
  }

  // The channel closed, or the session let it go: no more sends; the
  // session reads what was delivered already, then the end.
  void ended() {
    // Filled under the lock but destroyed after it is released, when the function returns. Losing
    // these senders lets receive() and trickle() come to their end once they have read what was
    // queued.
    rt::Sender<ChannelMessage> in;
    rt::Sender<json::Value> out;
    {
      std::lock_guard lock(mutex_);
      if (closed_) return;
      closed_ = true;
      in = std::move(inbound_);
      out = std::move(outgoing_);
      held_.clear();
    }
    state_.modify([](ChannelState& c) {
      if (c == ChannelState::closed) return false;
      c = ChannelState::closed;
      return true;
    });
    low_.bump();
    forget();
  }

  void forget();

  void connection_state(rtc::PeerConnectionState state) {
    const rt::TimePoint seen = MonoClock::now();  // before the line that reports it
    std::shared_ptr<ChannelSession> s = session_.lock();
    if (!s) return;
    spdlog::logger& log = session_log();
    if (log.should_log(spdlog::level::debug))
      log.debug("session {} {}", sid_.substr(0, 6), rtc::to_string(state));
    switch (state) {
      case rtc::PeerConnectionState::failed:
      case rtc::PeerConnectionState::closed:
        s->shut();
        break;
      case rtc::PeerConnectionState::disconnected:
        // The task holds the session and the channel until the deadline, so both are still there
        // to be checked.
        rt::spawn(grace(std::move(s), shared_from_this(), seen + kGrace));
        break;
      default:
        break;
    }
  }

  // A lost connection has 4 s to come back, counted from the moment it was
  // seen lost rather than from whenever this task first runs.
  static rt::awaitable<void> grace(std::shared_ptr<ChannelSession> s,
                                   std::shared_ptr<RtcChannel> self, rt::TimePoint until) {
    // Seen lost at 10 s, the connection is checked at 14 s even if this task first ran at 11 s.
    // One that is connected again by then is left alone; any other state shuts the session.
    co_await rt::sleep_until(until);
    std::shared_ptr<rtc::PeerConnection> pc = self->connection();
    if (!pc || pc->connection_state() != rtc::PeerConnectionState::connected) s->shut();
  }

  // Weak, so the channel does not keep its session alive; orphaned() relies on this to tell which
  // entries can go.
  const std::weak_ptr<ChannelSession> session_;
  const std::weak_ptr<Inner> engine_;
  const std::weak_ptr<WebRtcConnector::Registry> registry_;
  const std::string sid_;
  const std::string peer_;
  const std::string label_{kChannelLabel};
  rt::Watch<ChannelState> state_{ChannelState::connecting};
  rt::ChangeCounter low_;  // the buffered amount fell to the threshold, or the channel ended
  rt::Receiver<ChannelMessage> received_;  // one reader: the session

  mutable std::mutex mutex_;  // guards the fields below
  std::shared_ptr<rtc::PeerConnection> pc_;
  std::shared_ptr<rtc::DataChannel> channel_;
  rt::Sender<ChannelMessage> inbound_;
  std::size_t threshold_ = 0;
  // Remote candidates that came before the remote description; absent after.
  std::optional<std::vector<rtc::IceCandidateInit>> pending_{std::in_place};
  std::size_t remote_added_ = 0;  // remote candidates given to the connection
  bool released_ = false;
  bool closed_ = false;
  std::vector<json::Value> held_;  // local candidates before the release
  rt::Sender<json::Value> outgoing_;
};

// The channels of this engine's sessions by session id, for the signals
// that follow an offer.
struct WebRtcConnector::Registry {
  std::mutex mutex;
  IdMap<std::shared_ptr<RtcChannel>> by_sid;

  std::shared_ptr<RtcChannel> find(const ChannelSession& s) {
    std::lock_guard lock(mutex);
    auto it = by_sid.find(s.id());
    return it != by_sid.end() && it->second->belongs_to(s) ? it->second : nullptr;
  }

  // Returns the session's channel, making one if there is none or if the slot belongs to another
  // session. An early "ice" signal may create the channel of an answered session here;
  // open_connection() then gets the same one, with its pending candidates. Each call also clears
  // out channels whose session is gone.
  std::shared_ptr<RtcChannel> find_or_make(const std::shared_ptr<ChannelSession>& s,
                                           const std::shared_ptr<Registry>& self,
                                           std::weak_ptr<Inner> engine) {
    std::vector<std::shared_ptr<RtcChannel>> dropped;  // released after the lock
    std::lock_guard lock(mutex);
    for (auto it = by_sid.begin(); it != by_sid.end();) {
      if (!it->second->orphaned()) {
        ++it;
        continue;
      }
      dropped.push_back(std::move(it->second));
      it = by_sid.erase(it);
    }
    auto& slot = by_sid[s->id()];
    if (slot && slot->belongs_to(*s)) return slot;
    dropped.push_back(std::move(slot));
    slot = std::make_shared<RtcChannel>(s, std::move(engine), self);
    return slot;
  }

  void remove(const RtcChannel* ch) {
    // Declared before the lock and so destroyed after it is released: if this was the last
    // reference, the destructor closes the connection, and that must not run with the Registry
    // locked.
    std::shared_ptr<RtcChannel> dropped;
    std::lock_guard lock(mutex);
    auto it = by_sid.find(ch->sid());
    // Compared by pointer, since an old channel that ends late must not remove the one that has
    // replaced it under the same id.
    if (it != by_sid.end() && it->second.get() == ch) {
      dropped = std::move(it->second);
      by_sid.erase(it);
    }
  }
};

void RtcChannel::forget() {
  if (std::shared_ptr<WebRtcConnector::Registry> r = registry_.lock()) r->remove(this);
}

// ---- the connector

WebRtcConnector::WebRtcConnector(std::weak_ptr<Inner> engine, WebRtcOptions options)
    : engine_(std::move(engine)),
      options_(std::move(options)),
      registry_(std::make_shared<Registry>()) {}

WebRtcConnector::~WebRtcConnector() = default;

// Built anew for each connection from the current settings and server list, so a change takes
// effect from the next connection on. Fails with "closed" once the engine is gone.
Result<rtc::Configuration> WebRtcConnector::configuration() const {
  std::shared_ptr<Inner> e = engine_.lock();
  if (!e) return fail("closed");
  Settings settings = e->settings();
  rtc::Configuration c;
  c.ice_servers = select_ice_servers(settings, e->ice_list.copy());
  c.ice_transport_policy =
      e->config.relay_only ? rtc::IceTransportPolicy::relay : rtc::IceTransportPolicy::all;
  c.ice_disconnected_timeout = options_.ice_disconnected_timeout;
  c.ice_failed_timeout = options_.ice_failed_timeout;
  c.ice_keepalive_interval = options_.ice_keepalive_interval;
  c.max_message_size = kMaxMessageSize;
  c.host_addresses = options_.host_addresses;
  return c;
}

Result<WebRtcConnector::Connection> WebRtcConnector::open_connection(
    const std::shared_ptr<ChannelSession>& session) const {
  // Configuration and connection come first, so a failure of either leaves the Registry as it was.
  Result<rtc::Configuration> config = configuration();
  if (!config) return fail(config.error());
  Result<std::shared_ptr<rtc::PeerConnection>> pc =
      rtc::PeerConnection::create(rt::runtime().executor(), std::move(*config));
  if (!pc) return fail(pc.error());
  std::shared_ptr<RtcChannel> ch = registry_->find_or_make(session, registry_, engine_);
  ch->install(*pc, options_.candidate_filter);
  return Connection{std::move(*pc), std::move(ch)};
}

rt::awaitable<Result<OfferedChannel>> WebRtcConnector::offer(
    std::shared_ptr<ChannelSession> session) {
  Result<Connection> made = open_connection(session);
  if (!made) co_return fail(made.error());
  std::shared_ptr<rtc::PeerConnection> pc = std::move(made->pc);
  std::shared_ptr<RtcChannel> ch = std::move(made->channel);
  auto given_up = [&](const Error& e) -> Result<OfferedChannel> {
    // Closes the connection and, through ended(), takes the channel out of the Registry, so a
    // failed offer leaves no entry behind.
    ch->close();
    return fail(e);
  };
  // The data channel has to exist before create_offer(), otherwise the offer would have no section
  // for data.
  Result<std::shared_ptr<rtc::DataChannel>> dc =
      pc->create_data_channel(std::string(kChannelLabel));
  if (!dc) co_return given_up(dc.error());
  ch->bind(*dc);
  Result<rtc::SessionDescription> offer = pc->create_offer();
  if (!offer) co_return given_up(offer.error());
  // Starts the gathering of local candidates, which the channel holds until offer_sent() releases
  // them.
  if (Result<> r = pc->set_local_description(*offer); !r) co_return given_up(r.error());
  co_return OfferedChannel{ch, sdp_body(offer->sdp)};
}

std::size_t WebRtcConnector::remote_candidates(const ChannelSession& session) const {
  std::shared_ptr<RtcChannel> ch = registry_->find(session);
  return ch ? ch->remote_candidates() : 0;
}

void WebRtcConnector::offer_sent(const std::shared_ptr<ChannelSession>& session) {
  if (std::shared_ptr<RtcChannel> ch = registry_->find(*session)) ch->release_candidates();
}

// Runs the same checks that answer() begins with, without making a connection.
Result<> WebRtcConnector::check_offer(const json::Value& body) const {
  std::optional<std::string> sdp = sdp_of(body);
  if (!sdp) return fail("no sdp");
  Result<rtc::SessionDescription> offer = rtc::SessionDescription::offer(std::move(*sdp));
  if (!offer) return fail(offer.error());
  return {};
}

rt::awaitable<Result<std::shared_ptr<DataChannel>>> WebRtcConnector::answer(
    std::shared_ptr<ChannelSession> session, json::Value body) {
  std::optional<std::string> sdp = sdp_of(body);
  if (!sdp) co_return fail("no sdp");
  Result<rtc::SessionDescription> offer = rtc::SessionDescription::offer(std::move(*sdp));
  if (!offer) co_return fail(offer.error());
  Result<Connection> made = open_connection(session);
  if (!made) co_return fail(made.error());
  std::shared_ptr<rtc::PeerConnection> pc = std::move(made->pc);
  std::shared_ptr<RtcChannel> ch = std::move(made->channel);
  std::weak_ptr<RtcChannel> w = ch;
  // Set before apply_remote(), so the peer's channel is not announced while no handler is in
  // place. Channels with another label are not bound.
  pc->on_data_channel([w](std::shared_ptr<rtc::DataChannel> announced) {
    std::shared_ptr<RtcChannel> self = w.lock();
    if (self && announced->label() == kChannelLabel) self->bind(announced);
  });
  auto given_up = [&](const Error& e) -> Result<std::shared_ptr<DataChannel>> {
    ch->close();
    return fail(e);
  };
  if (Result<> r = ch->apply_remote(*offer); !r) co_return given_up(r.error());
  Result<rtc::SessionDescription> answer = pc->create_answer();
  if (!answer) co_return given_up(answer.error());
  if (Result<> r = pc->set_local_description(*answer); !r) co_return given_up(r.error());
  std::shared_ptr<Inner> e = engine_.lock();
  if (!e) co_return given_up(Error{"closed"});
  // Not delivered: the watchdog gives the session up.
  (void)co_await e->send_signal(session->peer_id(), session->id(), "answer", sdp_body(answer->sdp));
  // Comes after the send, so the candidates follow the description they belong to on their way to
  // the peer.
  ch->release_candidates();
  co_return std::shared_ptr<DataChannel>(ch);
}

rt::awaitable<Result<>> WebRtcConnector::signal(std::shared_ptr<ChannelSession> session,
                                                std::string kind, json::Value body) {
  if (kind == "answer") {
    std::optional<std::string> sdp = sdp_of(body);
    if (!sdp) co_return fail("no sdp");
    Result<rtc::SessionDescription> answer = rtc::SessionDescription::answer(std::move(*sdp));
    if (!answer) co_return fail(answer.error());
    std::shared_ptr<RtcChannel> ch = registry_->find(*session);
    // The session has no channel any more, or never had one: its answer is ignored rather than
    // reported as an error.
    if (!ch) co_return Result<>{};
    co_return ch->apply_remote(*answer);
  }
  if (kind == "ice") {
    Result<rtc::IceCandidateInit> c = read_candidate(body);
    if (!c) co_return fail(c.error());
    // An answered session may hear of candidates before its offer is applied.
    std::shared_ptr<RtcChannel> ch = session->offered()
                                         ? registry_->find(*session)
                                         : registry_->find_or_make(session, registry_, engine_);
    if (ch) ch->add_remote(*c);
  }
  co_return Result<>{};
}

void install(const std::shared_ptr<Inner>& engine, WebRtcOptions options) {
  // The connector gets the engine as a weak reference, since the engine holds the connector.
  auto connector = std::make_shared<WebRtcConnector>(engine, std::move(options));
  engine->connector.with([&](std::shared_ptr<Connector>& c) { c = std::move(connector); });
}

// ---- ICE servers and candidate bodies

std::vector<rtc::IceServer> select_ice_servers(const Settings& settings,
                                               const std::vector<IceServer>& list) {
  std::vector<rtc::IceServer> out;
  if (!settings.internet_transfer) return out;
  for (const IceServer& s : list) {
    // Schemes are case-insensitive: "TURN:" is a relay as much as "turn:".
    bool relayed = std::any_of(s.urls.begin(), s.urls.end(), [](const std::string& u) {
      // Setting bit 0x20 lowers an ASCII letter: 'T' is 0x54 and becomes 0x74, 't'. The size test
      // guards the four reads. "turns:" matches too, as it begins with the same four letters,
      // while "stun:" does not.
      return u.size() >= 4 && (u[0] | 0x20) == 't' && (u[1] | 0x20) == 'u' &&
             (u[2] | 0x20) == 'r' && (u[3] | 0x20) == 'n';
    });
    // One TURN address excludes the whole entry: a server listed with both "stun:" and "turn:"
    // addresses is left out entirely when relays are not allowed.
    if (relayed && !settings.allow_relay) continue;
    out.push_back(rtc::IceServer{s.urls, s.username, s.credential});
  }
  return out;
}

}  // namespace korvexa::session
