/*
 * Joins ICE, DTLS and SCTP into one peer connection with an SDP offer/answer front and data
 * channels on top. Incoming datagrams climb from ICE through DTLS to SCTP, whose messages the
 * pump() coroutine reads on a strand and hands to the channels' handlers; sends go down the same
 * layers. Descriptions must be set in offer and answer order, and the connection starts counting
 * towards its time-out once both are known. The ICE thread, the callers' threads and the strand
 * share state through one mutex and a set of atomics. Closing waits briefly for the SCTP shutdown
 * before the transports are torn down.
 */
#include "rtc/peer_connection.hpp"

#include <openssl/rand.h>

#include <algorithm>
#include <atomic>
#include <map>
#include <mutex>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "base/clock.hpp"
#include "base/log.hpp"
#include "rtc/dcep.hpp"
#include "rtc/dtls_transport.hpp"
#include "rtc/ice_transport.hpp"
#include "rtc/sctp_transport.hpp"
#include "rtc/sdp.hpp"

namespace korvexa::rtc {
namespace {

namespace asio = boost::asio;

spdlog::logger& logger() {
  return log::target("korvexa_core::rtc");
}

// SCTP buffers. The send buffer must hold the largest message whole; the
// receive buffer is the window a slow reader closes, and all the peer may
// have in flight towards us.
constexpr std::size_t kSendBuffer = 9 * 1024 * 1024;
constexpr std::size_t kMinReceiveWindow = 4 * 1024 * 1024;
constexpr std::size_t kMaxReceiveWindow = 8 * 1024 * 1024;

// The window offered on a path whose socket holds `room` bytes: a burst the
// window allows must not overflow the socket while the ICE thread is busy.
// A lone datagram of 1229 bytes costs the socket 2304 on Linux (its buffer
// overhead), so the window is half the room; never below the window a
// socket of the kernel's usual limits has always had, nor above the most
// worth holding for one slow reader.
std::size_t receive_window(std::size_t room) {
  // An unknown size of 0 gives the 4 MiB floor, 12 MiB gives 6 MiB, and anything from 16 MiB up
  // gives the 8 MiB ceiling.
  return std::clamp(room / 2, kMinReceiveWindow, kMaxReceiveWindow);
}
// The largest message must fit the send buffer in one piece.
static_assert(kMaxSendMessageSize <= kSendBuffer - 512 * 1024);
// Bound on what send() queues above SCTP; callers are expected to watch
// buffered_amount long before this.
constexpr std::size_t kMaxBuffered = 64 * 1024 * 1024;
// How long a closing connection waits for the SHUTDOWN handshake to finish.
constexpr std::chrono::milliseconds kLinger{1000};

// Counts PeerConnection::Impl objects from constructor to the end of the destructor, so a closed
// connection that still lingers is included.
std::atomic<std::size_t> g_live{0};

// The results are compared with durations converted to nanoseconds, so MonoClock has to tick in
// nanoseconds. Only differences between two values mean anything.
std::int64_t mono_ns() {
  return MonoClock::now().time_since_epoch().count();
}

CandidateType public_type(sdp::CandidateType t) {
  switch (t) {
    case sdp::CandidateType::srflx:
      return CandidateType::srflx;
    case sdp::CandidateType::prflx:
      return CandidateType::prflx;
    case sdp::CandidateType::relay:
      return CandidateType::relay;
    default:
      return CandidateType::host;
  }
}

// The shift drops two of the 64 random bits and leaves 62.
std::string random_session_id() {
  std::uint64_t v = 0;
  RAND_bytes(reinterpret_cast<unsigned char*>(&v), sizeof v);
  return std::to_string(v >> 2);  // o= wants at most 63 bits (RFC 8866 §5.2)
}

}  // namespace

// --- DataChannel::Impl ---------------------------------------------------------

class DataChannel::Impl {
 public:
  Impl(std::weak_ptr<PeerConnection::Impl> pc, std::string label, std::string protocol,
       bool ordered, bool local)
      : pc(std::move(pc)),
        label(std::move(label)),
        protocol(std::move(protocol)),
        ordered(ordered),
        local(local) {}

  // Weak, because the connection owns its channels through channels_; a strong pointer back would
  // keep both alive for ever. A channel that outlives its connection finds it expired.
  const std::weak_ptr<PeerConnection::Impl> pc;
  const std::string label;
  const std::string protocol;
  const bool ordered;
  const bool local;  // opened by this end: we send the OPEN

  // -1 until a stream is assigned, from the peer's OPEN for a remote channel and in
  // open_local_channels() for a local one.
  std::atomic<int> sid{-1};
  std::atomic<DataChannelState> state{DataChannelState::connecting};
  // Payload bytes that send_on() accepted and that are still waiting; flush() takes off what SCTP
  // reports as drained.
  std::atomic<std::size_t> buffered{0};
  std::atomic<std::size_t> threshold{0};
  // Set by whichever comes first, close_channel() or the peer's reset, so that our side of the
  // stream is reset once.
  std::atomic<bool> reset_sent{false};

  // Guards the handlers below; the other changing fields are atomics.
  mutable std::mutex mutex;
  std::function<void()> open_handler, close_handler, low_handler;
  std::function<asio::awaitable<void>(Message)> message_handler;

  // Returns a copy made under the lock, so the caller runs the handler without the lock and the
  // handler may set or replace handlers itself.
  template <class F>
  F get(F Impl::*member) const {
    std::lock_guard lock(mutex);
    return this->*member;
  }

  void drop_handlers() {
    // Declared before the lock and so destroyed after it is released. Freeing a handler runs the
    // destructors of what it captured, and those may come back for this mutex.
    std::function<void()> open, close, low;
    std::function<asio::awaitable<void>(Message)> message;
    std::lock_guard lock(mutex);
    open.swap(open_handler);
    close.swap(close_handler);
    low.swap(low_handler);
    message.swap(message_handler);
  }

  // Strand only: moves to closed once and runs the close handler.
  void fire_close() {
    // The exchange lets one call through, so the close handler runs once even if a reset, a
    // failure and a teardown all end up here.
    if (state.exchange(DataChannelState::closed) == DataChannelState::closed) return;
    buffered.store(0);
    if (auto h = get(&Impl::close_handler)) h();
  }
};

// --- PeerConnection::Impl ----------------------------------------------------

class PeerConnection::Impl : public std::enable_shared_from_this<PeerConnection::Impl> {
 public:
  // The strand runs the pump, the channel events and the user's handlers one at a time. The timer
  // is shared so that the pump can hold it while it holds no reference to the connection.
  Impl(asio::any_io_executor executor, Configuration config)
      : config_(std::move(config)),
        strand_(asio::make_strand(std::move(executor))),
        pump_timer_(std::make_shared<asio::steady_timer>(strand_)) {
    g_live.fetch_add(1);
  }
  ~Impl();

  // The second half of construction. It can fail, and its callbacks rely on weak_from_this(),
  // which works only once a shared_ptr owns the object.
  Result<void> init();

  Result<SessionDescription> create_offer();
  Result<SessionDescription> create_answer();
  Result<void> set_local_description(const SessionDescription& d);
  Result<void> set_remote_description(const SessionDescription& d);
  std::optional<SessionDescription> local_description() const {
    std::lock_guard lock(mutex_);
    return local_desc_;
  }
  std::optional<SessionDescription> remote_description() const {
    std::lock_guard lock(mutex_);
    return remote_desc_;
  }
  Result<void> add_ice_candidate(const IceCandidateInit& c);
  Result<std::shared_ptr<DataChannel>> create_data_channel(std::string label);
  PeerConnectionState connection_state() const {
    std::lock_guard lock(mutex_);
    return state_;
  }
  std::size_t max_message_size() const {
    std::lock_guard lock(mutex_);
    return max_message_size_locked();
  }
  std::optional<CandidatePair> selected_candidate_pair() const;
  TransportStats transport_stats() const;
  void close() { close_internal(false); }

  // Handlers may be set from any thread. A call that has already copied the old handler through
  // get() can still run it afterwards.
  template <class H>
  void set_handler(H Impl::*member, H handler) {
    std::lock_guard lock(mutex_);
    this->*member = std::move(handler);
  }

  std::function<void(std::optional<IceCandidateInit>)> candidate_handler_;
  std::function<void(PeerConnectionState)> state_handler_;
  std::function<void(std::shared_ptr<DataChannel>)> channel_handler_;
  std::function<void(CandidatePair)> pair_handler_;

  // Used by DataChannel.
  Result<void> send_on(DataChannel::Impl& ch, bool binary, SctpTransport::Payload payload,
                       std::size_t size);
  void close_channel(const std::shared_ptr<DataChannel::Impl>& ch);

 private:
  // There is no provisional answer. An offer may be replaced until it is answered, and after one
  // complete exchange no further one is accepted.
  enum class Signaling { stable, have_local_offer, have_remote_offer, closed };

  template <class H>
  H get(H Impl::*member) const {
    std::lock_guard lock(mutex_);
    return this->*member;
  }

  // Runs f(*this) on the strand, unless the connection is gone by then.
  template <class F>
  void emit(F f) {
    // asio::post does not run f inside the call, so emit() may be used with mutex_ held, as
    // start_checking_locked() does.
    asio::post(strand_, [w = weak_from_this(), f = std::move(f)]() mutable {
      if (auto self = w.lock()) f(*self);
    });
  }

  // The caller holds mutex_. An announced size of 0 means no limit (RFC 8841), so only our own
  // bound applies, as it does before a remote description is known. A peer that announces 16384
  // gets at most 16384.
  std::size_t max_message_size_locked() const {
    if (!remote_ || remote_->max_message_size == 0) return kMaxSendMessageSize;
    return std::min(kMaxSendMessageSize, remote_->max_message_size);
  }
  void set_state(PeerConnectionState s);
  void fail_connection(const std::string& reason);
  void start_checking_locked();
  void close_internal(bool by_peer);
  void finish_teardown();

  // ICE thread.
  void ice_candidate(std::optional<std::string> attribute);
  void ice_state(IceTransport::State s);
  void ice_packet(std::span<const std::uint8_t> datagram);
  void tick();
  void dtls_connected();
  void dtls_failed(const std::string& reason);
  void dtls_closed();

  // Any thread: signals from usrsctp.
  void sctp_readable();
  void sctp_writable();

  // Strand.
  static asio::awaitable<void> pump(std::weak_ptr<Impl> weak,
                                    std::shared_ptr<asio::steady_timer> timer);
  asio::awaitable<void> deliver(SctpTransport::Data data);
  void handle_event(const SctpTransport::Event& ev);
  void handle_control(std::uint16_t sid, std::span<const std::uint8_t> bytes);
  void open_local_channels();
  void flush();
  void close_all_channels();
  std::shared_ptr<DataChannel::Impl> channel_by_sid(std::uint16_t sid) const;

  const Configuration config_;
  asio::strand<asio::any_io_executor> strand_;
  // Used as a wake-up signal, not as a clock: it is set to the end of time, and cancelling it
  // wakes the pump.
  std::shared_ptr<asio::steady_timer> pump_timer_;
  std::unique_ptr<asio::steady_timer> linger_timer_;  // strand

  std::shared_ptr<const Certificate> cert_;
  // The layers call each other: DTLS sends through ice_, SCTP sends through dtls_, and input goes
  // the other way. All three therefore have to be stopped before one of them is freed.
  std::unique_ptr<DtlsTransport> dtls_;
  std::unique_ptr<SctpTransport> sctp_;
  std::unique_ptr<IceTransport> ice_;

  mutable std::mutex mutex_;  // guards the fields below it, up to the atomics
  Signaling signaling_ = Signaling::stable;
  PeerConnectionState state_ = PeerConnectionState::new_;
  std::string session_id_ = random_session_id();
  // The text that create_offer() and create_answer() wrote last, the one set_local_description()
  // will accept.
  std::string last_offer_, last_answer_;
  std::optional<SessionDescription> local_desc_, remote_desc_;
  std::optional<sdp::Description> remote_;
  // Empty until an answer is set, since the answer's setup attribute decides who is the DTLS
  // client.
  std::optional<DtlsTransport::Role> role_;
  bool gathering_ = false;
  bool checking_ = false;
  // The peer has announced the end of its candidates; until then a failed state from ICE is not
  // taken as final.
  bool remote_done_ = false;
  bool closed_ = false;
  bool torn_down_ = false;  // strand and destructor
  // Set once both descriptions are known and cleared when DTLS connects; tick() fails a connection
  // that is still connecting when it passes.
  std::optional<std::int64_t> deadline_ns_;
  std::vector<std::shared_ptr<DataChannel::Impl>> channels_;
  // Replaced by the mid of the peer's offer when this end answers, so that both ends use the same
  // name for the section.
  std::string local_mid_ = "0";

  std::atomic<std::int64_t> last_rx_ns_{0};
  std::atomic<std::int64_t> last_tx_ns_{0};
  std::atomic<std::uint64_t> datagrams_received_{0};
  // True from the association's up event until it is shut down or lost.
  std::atomic<bool> sctp_up_{false};
  // Set while a wake-up is on its way to the strand, so that a burst of signals posts a single
  // job.
  std::atomic<bool> read_signal_{false};
  std::atomic<bool> write_signal_{false};
  std::atomic<bool> pump_stop_{false};
};

PeerConnection::Impl::~Impl() {
  // Stop every thread that could call in, innermost first.
  pump_stop_.store(true);
  // A transport is null if init() failed before creating it, and may already be stopped by
  // finish_teardown(). ICE goes first: once its thread is joined, no datagram or tick can come in.
  // The last reference to the connection must therefore not be dropped on the ICE thread, which
  // cannot join itself.
  if (ice_) ice_->stop();
  if (sctp_) sctp_->close();
  if (dtls_) dtls_->close();
  pump_timer_->cancel();
  ice_.reset();
  sctp_.reset();
  dtls_.reset();
  g_live.fetch_sub(1);
}

// All URLs must parse, and each usable TURN one needs both credentials. A URL that is valid but
// not used here, such as "turns:", passes without them and is skipped by init().
Result<> check_ice_server(const IceServer& server) {
  if (server.urls.empty()) return fail("ice server: no urls");
  for (const auto& url : server.urls) {
    auto parsed = parse_ice_url(url);
    if (!parsed) return fail(parsed.error());
    if (*parsed && (*parsed)->kind == IceServerAddress::Kind::turn &&
        (server.username.empty() || server.credential.empty()))
      return fail("ice server: turn needs username and credential");
  }
  return {};
}

// Creates DTLS, then SCTP, then ICE. ICE has to be last because its thread starts inside create()
// and may call tick() at once, which uses dtls_ and sctp_. On failure the object stays half built
// and is left to the destructor.
Result<void> PeerConnection::Impl::init() {
  IceTransport::Config ice_config;
  ice_config.relay_only = config_.ice_transport_policy == IceTransportPolicy::relay;
  ice_config.host_addresses = config_.host_addresses;
  ice_config.offload = config_.udp_offload;
  for (const auto& server : config_.ice_servers) {
    if (Result<> usable = check_ice_server(server); !usable) return usable;
    for (const auto& url : server.urls) {
      auto parsed = parse_ice_url(url);
      // check_ice_server() has parsed the same URL already, so there is a result here and only the
      // optional inside it can be empty.
      if (!*parsed) {
        logger().info("ice server: not used: {}", url);
        continue;
      }
      IceServerAddress a = std::move(**parsed);
      if (a.kind == IceServerAddress::Kind::turn) {
        a.username = server.username;
        a.credential = server.credential;
      }
      ice_config.servers.push_back(std::move(a));
    }
  }

  auto cert = Certificate::generate();
  if (!cert) return fail(cert.error());
  cert_ = std::move(*cert);

  DtlsTransport::Callbacks dc;
  // The callbacks hold a plain this, which is good for as long as the transports run; the
  // destructor stops them before any member goes. The time noted here lets tick() skip the
  // keep-alive on a connection that is sending anyway.
  dc.send_datagram = [this](std::span<const std::uint8_t> d) {
    last_tx_ns_.store(mono_ns(), std::memory_order_relaxed);
    ice_->send(d);
  };
  dc.on_connected = [this] { dtls_connected(); };
  dc.on_failed = [this](const std::string& reason) { dtls_failed(reason); };
  dc.on_closed = [this] { dtls_closed(); };
  dc.on_data = [this](std::span<const std::uint8_t> d) { sctp_->input(d); };
  auto dtls = DtlsTransport::create(cert_, std::move(dc));
  if (!dtls) return fail(dtls.error());
  dtls_ = std::move(*dtls);

  SctpTransport::Config sc;
  sc.send_buffer = kSendBuffer;
  // Starts at the floor because no socket is selected yet; dtls_connected() sets the window that
  // fits.
  sc.receive_buffer = kMinReceiveWindow;
  sc.max_message_size = config_.max_message_size;
  SctpTransport::Callbacks scb;
  // The result can be ignored: for SCTP a packet that did not leave is a lost one, and data is
  // retransmitted.
  scb.send_packet = [this](std::span<const std::uint8_t> p) { (void)dtls_->send(p); };
  scb.on_readable = [this] { sctp_readable(); };
  scb.on_writable = [this] { sctp_writable(); };
  auto sctp = SctpTransport::create(sc, std::move(scb));
  if (!sctp) return fail(sctp.error());
  sctp_ = std::move(*sctp);

  IceTransport::Callbacks icb;
  icb.on_candidate = [this](std::optional<std::string> a) { ice_candidate(std::move(a)); };
  icb.on_state = [this](IceTransport::State s) { ice_state(s); };
  icb.on_packet = [this](std::span<const std::uint8_t> d) { ice_packet(d); };
  icb.on_tick = [this] { tick(); };
  icb.on_pair = [this] {
    emit([](Impl& self) {
      // Read on the strand and not captured on the ICE thread, so after two quick selections the
      // handler may be given the later pair twice.
      std::optional<CandidatePair> pair = self.selected_candidate_pair();
      if (!pair) return;
      if (auto h = self.get(&Impl::pair_handler_)) h(std::move(*pair));
    });
  };
  auto ice = IceTransport::create(std::move(ice_config), std::move(icb));
  if (!ice) return fail(ice.error());
  ice_ = std::move(*ice);
  return {};
}

// --- signaling -------------------------------------------------------------------

Result<SessionDescription> PeerConnection::Impl::create_offer() {
  // Changes nothing but last_offer_, so it can be repeated before the offer is set. The session
  // id, the credentials and the fingerprint stay the same each time.
  std::lock_guard lock(mutex_);
  if (closed_) return fail("closed");
  if (signaling_ != Signaling::stable && signaling_ != Signaling::have_local_offer)
    return fail("create offer: wrong signaling state");
  // Stable with a remote description means that one exchange is already complete.
  if (signaling_ == Signaling::stable && remote_desc_)
    return fail("create offer: renegotiation is not supported");
  sdp::Description d;
  d.session_id = session_id_;
  d.ice_ufrag = ice_->local_ufrag();
  d.ice_pwd = ice_->local_pwd();
  d.fingerprint = cert_->fingerprint();
  // An offer leaves the DTLS role open, and the answerer picks it (RFC 8842).
  d.setup = sdp::Setup::actpass;
  d.mid = local_mid_;
  d.max_message_size = config_.max_message_size;
  last_offer_ = sdp::write(d);
  return SessionDescription{SdpType::offer, last_offer_};
}

Result<SessionDescription> PeerConnection::Impl::create_answer() {
  // The chosen setup is only written into the text here; set_local_description() reads it back to
  // fix role_.
  std::lock_guard lock(mutex_);
  if (closed_) return fail("closed");
  if (signaling_ != Signaling::have_remote_offer || !remote_)
    return fail("create answer: no remote offer");
  sdp::Description d;
  d.session_id = session_id_;
  d.ice_ufrag = ice_->local_ufrag();
  d.ice_pwd = ice_->local_pwd();
  d.fingerprint = cert_->fingerprint();
  // RFC 8842 §5.3: answer actpass with active or passive, else the opposite.
  switch (remote_->setup) {
    case sdp::Setup::active:
      d.setup = sdp::Setup::passive;
      break;
    case sdp::Setup::passive:
      d.setup = sdp::Setup::active;
      break;
    case sdp::Setup::actpass:
      d.setup =
          config_.answer_setup == DtlsSetup::active ? sdp::Setup::active : sdp::Setup::passive;
      break;
  }
  // An answer has to repeat the mid of the offer's section.
  d.mid = remote_->mid;
  d.max_message_size = config_.max_message_size;
  last_answer_ = sdp::write(d);
  return SessionDescription{SdpType::answer, last_answer_};
}

// Accepts only the text this connection wrote last for that type, unchanged, so edited SDP is
// refused. The first description set here also starts gathering.
Result<void> PeerConnection::Impl::set_local_description(const SessionDescription& desc) {
  bool controlling = false;
  {
    std::lock_guard lock(mutex_);
    if (closed_) return fail("closed");
    if (desc.type == SdpType::offer) {
      if (signaling_ != Signaling::stable && signaling_ != Signaling::have_local_offer)
        return fail("set local description: wrong signaling state");
      if (desc.sdp != last_offer_)
        return fail("set local description: not the offer this connection made");
      signaling_ = Signaling::have_local_offer;
      // The end that offers takes the controlling role in ICE, and the end that answers the
      // controlled one.
      controlling = true;
    } else {
      if (signaling_ != Signaling::have_remote_offer)
        return fail("set local description: wrong signaling state");
      if (desc.sdp != last_answer_)
        return fail("set local description: not the answer this connection made");
      auto mine = sdp::parse(desc.sdp);
      if (!mine) return fail(mine.error());
      // Active means that this end sends the first handshake message, as the DTLS client.
      role_ = mine->setup == sdp::Setup::active ? DtlsTransport::Role::client
                                                : DtlsTransport::Role::server;
      signaling_ = Signaling::stable;
      controlling = false;
    }
    local_desc_ = desc;
    // Gathering and the ICE role are settled once, so a replaced offer does not start them again.
    // post() only queues, which makes it fine to call with mutex_ held, and ice_->stop() drops the
    // job if it has not run by then.
    if (!gathering_) {
      gathering_ = true;
      ice_->post([this, controlling] {
        ice_->set_controlling(controlling);
        ice_->gather();
      });
    }
    if (remote_desc_) start_checking_locked();
  }
  return {};
}

Result<void> PeerConnection::Impl::set_remote_description(const SessionDescription& desc) {
  // Parsed before the lock is taken, so malformed SDP changes no state.
  auto parsed = sdp::parse(desc.sdp);
  if (!parsed) return fail(parsed.error());
  sdp::Description r = std::move(*parsed);
  {
    std::lock_guard lock(mutex_);
    if (closed_) return fail("closed");
    if (desc.type == SdpType::offer) {
      // An offer is accepted only as the very first description, which refuses both renegotiation
      // and two offers that cross.
      if (signaling_ != Signaling::stable || remote_desc_ || local_desc_)
        return fail("set remote description: wrong signaling state");
      signaling_ = Signaling::have_remote_offer;
    } else {
      if (signaling_ != Signaling::have_local_offer)
        return fail("set remote description: wrong signaling state");
      if (r.setup == sdp::Setup::actpass) return fail("sdp: answer with setup actpass");
      // The attribute names the peer's part and ours is the opposite: an active peer is the
      // client, so this end is the server.
      role_ =
          r.setup == sdp::Setup::active ? DtlsTransport::Role::server : DtlsTransport::Role::client;
      signaling_ = Signaling::stable;
    }
    remote_desc_ = desc;
    remote_ = r;
    remote_done_ = r.end_of_candidates;
    if (!r.mid.empty() && desc.type == SdpType::offer) local_mid_ = r.mid;
    std::vector<std::string> inline_candidates;
    for (const auto& c : r.candidates) {
      auto cand = sdp::parse_candidate(c);
      // The same filter as in add_ice_candidate(). An unusable candidate is left out and does not
      // cost the whole description.
      if (cand && cand->transport == "udp" && cand->component == 1 &&
          sdp::is_ip_literal(cand->address))
        inline_candidates.push_back(c);
    }
    // One job keeps the order credentials, candidates, end mark. It is queued before mutex_ is
    // released, so a candidate from add_ice_candidate(), which needs to see remote_ first, always
    // lands behind the credentials.
    ice_->post([this, ufrag = r.ice_ufrag, pwd = r.ice_pwd, cands = std::move(inline_candidates),
                done = r.end_of_candidates] {
      ice_->set_remote_credentials(ufrag, pwd);
      for (const auto& c : cands)
        if (auto ok = ice_->add_remote_candidate(c); !ok) logger().info("{}", ok.error().code);
      if (done) ice_->remote_gathering_done();
    });
    if (local_desc_) start_checking_locked();
  }
  return {};
}

// The caller holds mutex_. No check is started here: the agent does that itself once it has
// candidates and credentials. This arms the deadline for tick() and announces the connecting
// state, both on the first call only.
void PeerConnection::Impl::start_checking_locked() {
  if (checking_) return;
  checking_ = true;
  deadline_ns_ = mono_ns() + std::chrono::nanoseconds(config_.ice_failed_timeout).count();
  if (state_ == PeerConnectionState::new_) {
    // Set directly, because set_state() would lock mutex_ a second time.
    state_ = PeerConnectionState::connecting;
    emit([](Impl& self) {
      if (auto h = self.get(&Impl::state_handler_)) h(PeerConnectionState::connecting);
    });
  }
}

// Tests the candidate against the remote description, which must be set first, and posts it to the
// ICE thread. Success means that it was well formed and belongs here, not that the agent took it:
// candidates this end cannot use also return without an error.
Result<void> PeerConnection::Impl::add_ice_candidate(const IceCandidateInit& c) {
  std::string remote_ufrag, remote_mid;
  {
    std::lock_guard lock(mutex_);
    if (closed_) return fail("closed");
    if (!remote_) return fail("candidate: no remote description");
    remote_ufrag = remote_->ice_ufrag;
    remote_mid = remote_->mid;
  }
  if (c.candidate.empty()) {
    // RFC 8838 §4.4: an empty candidate marks the end of the peer's candidates.
    {
      std::lock_guard lock(mutex_);
      remote_done_ = true;
    }
    ice_->post([this] { ice_->remote_gathering_done(); });
    return {};
  }
  if (!c.sdp_mid && !c.sdp_mline_index) return fail("candidate: no sdpMid and no sdpMLineIndex");
  if (c.sdp_mid) {
    // If the remote description has no mid, "0" is accepted in its place.
    if (*c.sdp_mid != remote_mid && !(remote_mid.empty() && *c.sdp_mid == "0"))
      return fail("candidate: unknown sdpMid");
  } else if (*c.sdp_mline_index != 0) {
    // There is one media section, so 0 is the only valid index.
    return fail("candidate: unknown sdpMLineIndex");
  }
  auto cand = sdp::parse_candidate(c.candidate);
  if (!cand) return fail(cand.error());
  // The fragment ties a candidate to one description; a late one from another session is refused
  // here.
  if (c.username_fragment && !c.username_fragment->empty() && *c.username_fragment != remote_ufrag)
    return fail("candidate: unknown usernameFragment");
  if (cand->ufrag && *cand->ufrag != remote_ufrag) return fail("candidate: unknown ufrag");
  // A UDP-only agent has no use for TCP candidates, RTCP components or names
  // it cannot resolve (mDNS); the peer's checks still reach us from them.
  if (cand->transport != "udp" || cand->component != 1 || !sdp::is_ip_literal(cand->address))
    return {};
  ice_->post([this, text = c.candidate] {
    if (auto ok = ice_->add_remote_candidate(text); !ok) logger().info("{}", ok.error().code);
  });
  return {};
}

// Received datagrams are counted as DTLS records and reads as libnice callbacks, so coalescing
// shows in the difference: ten records in one read add 10 to datagrams_received and 1 to
// receive_calls.
TransportStats PeerConnection::Impl::transport_stats() const {
  IceTransport::Stats i = ice_->stats();
  TransportStats s;
  s.datagrams_sent = i.datagrams_sent;
  s.send_calls = i.send_calls;
  s.datagrams_received = datagrams_received_.load(std::memory_order_relaxed);
  s.receive_calls = i.receive_calls;
  s.offload = i.offload;
  s.coalescing = i.coalescing;
  return s;
}

std::optional<CandidatePair> PeerConnection::Impl::selected_candidate_pair() const {
  auto p = ice_->selected_pair();
  if (!p) return std::nullopt;
  return CandidatePair{{public_type(p->local.type), p->local.address, p->local.port},
                       {public_type(p->remote.type), p->remote.address, p->remote.port}};
}

// --- state ----------------------------------------------------------------------

void PeerConnection::Impl::set_state(PeerConnectionState s) {
  {
    std::lock_guard lock(mutex_);
    // A repeated state is not announced again. Closed is final, and failed can only be left for
    // closed, so a late connected or disconnected from the ICE thread has no effect.
    if (state_ == s || state_ == PeerConnectionState::closed) return;
    if (state_ == PeerConnectionState::failed && s != PeerConnectionState::closed) return;
    state_ = s;
  }
  logger().debug("rtc: state {}", to_string(s));
  emit([s](Impl& self) {
    if (auto h = self.get(&Impl::state_handler_)) h(s);
  });
}

// Two failures at the same moment may both pass the first test; set_state() then announces one of
// them, and fire_close() closes a channel only once. The transports keep running until the
// connection is closed.
void PeerConnection::Impl::fail_connection(const std::string& reason) {
  {
    std::lock_guard lock(mutex_);
    if (state_ == PeerConnectionState::failed || state_ == PeerConnectionState::closed) return;
  }
  logger().info("rtc: failed: {}", reason);
  set_state(PeerConnectionState::failed);
  emit([](Impl& self) { self.close_all_channels(); });
}

// Reached from the user, from DTLS and from SCTP events; closed_ lets the first caller through.
// The state changes at once, while the handlers and the teardown follow on the strand.
void PeerConnection::Impl::close_internal(bool by_peer) {
  bool linger = false;
  {
    std::lock_guard lock(mutex_);
    if (closed_) return;
    // A failed connection has nobody to say goodbye to.
    linger = sctp_up_.load() && state_ != PeerConnectionState::failed;
    closed_ = true;
    signaling_ = Signaling::closed;
    // Not done through set_state(), which would post the state handler on its own; below, the
    // channels' close handlers run before it.
    state_ = PeerConnectionState::closed;
  }
  logger().debug("rtc: closed{}", by_peer ? " by the peer" : "");
  sctp_->discard_queue();
  // RFC 9260 §9.2: a graceful SHUTDOWN, so the peer sees an orderly close.
  sctp_->shutdown();
  emit([](Impl& self) {
    self.close_all_channels();
    if (auto h = self.get(&Impl::state_handler_)) h(PeerConnectionState::closed);
  });
  // The transports stay up briefly for the SHUTDOWN handshake; the timer's
  // handler keeps the connection alive until then.
  asio::post(strand_, [self = shared_from_this(), linger] {
    // Without an association, or after a failure, there is no handshake to wait for.
    if (!linger) {
      self->finish_teardown();
      return;
    }
    // Created on the strand, where handle_event() can cancel it. The handler ignores the error
    // code, so a cancelled wait still tears down, only sooner.
    self->linger_timer_ = std::make_unique<asio::steady_timer>(self->strand_, kLinger);
    self->linger_timer_->async_wait(
        [self](const boost::system::error_code&) { self->finish_teardown(); });
  });
}

// Runs on the strand, directly or from the linger timer, and acts once. ice_->stop() joins the ICE
// thread, so this blocks until the callback running there has returned.
void PeerConnection::Impl::finish_teardown() {
  {
    std::lock_guard lock(mutex_);
    if (torn_down_) return;
    torn_down_ = true;
  }
  // The transports are closed without mutex_ held: a callback on the ICE thread may be waiting for
  // it, and joining that thread would then never end.
  pump_stop_.store(true);
  pump_timer_->cancel();
  dtls_->close();
  sctp_->close();
  ice_->stop();
  // Nothing fires after this; dropping the handlers also ends any cycle
  // their owner made through them.
  std::vector<std::shared_ptr<DataChannel::Impl>> chans;
  {
    std::lock_guard lock(mutex_);
    candidate_handler_ = nullptr;
    state_handler_ = nullptr;
    channel_handler_ = nullptr;
    pair_handler_ = nullptr;
    // Taken out so that the channels' handlers are freed after mutex_ is released.
    chans.swap(channels_);
  }
  for (auto& ch : chans)
    ch->drop_handlers();
}

void PeerConnection::Impl::close_all_channels() {
  std::vector<std::shared_ptr<DataChannel::Impl>> chans;
  {
    std::lock_guard lock(mutex_);
    // A copy, because close handlers run below without the lock and may call back into the
    // connection.
    chans = channels_;
  }
  for (auto& ch : chans)
    ch->fire_close();
}

// --- ICE thread -------------------------------------------------------------------

void PeerConnection::Impl::ice_candidate(std::optional<std::string> attribute) {
  if (!attribute) {
    emit([](Impl& self) {
      if (auto h = self.get(&Impl::candidate_handler_)) h(std::nullopt);
    });
    return;
  }
  IceCandidateInit init;
  init.candidate = std::move(*attribute);
  // Index and mid both name the single section, so the peer can match the candidate by either.
  init.sdp_mline_index = 0;
  // ice_ is set by now, since gathering starts only after set_local_description().
  init.username_fragment = ice_->local_ufrag();
  {
    std::lock_guard lock(mutex_);
    init.sdp_mid = local_mid_;
  }
  emit([init = std::move(init)](Impl& self) {
    if (auto h = self.get(&Impl::candidate_handler_)) h(init);
  });
}

// Connected starts the DTLS handshake, and failed may end the connection; checking needs no action
// because start_checking_locked() has already announced it.
void PeerConnection::Impl::ice_state(IceTransport::State s) {
  switch (s) {
    case IceTransport::State::checking:
      break;
    case IceTransport::State::connected: {
      std::optional<DtlsTransport::Role> role;
      std::string fingerprint;
      {
        std::lock_guard lock(mutex_);
        if (closed_ || !remote_) return;
        role = role_;
        fingerprint = remote_->fingerprint;
      }
      // Without an answer the DTLS role is not known, and there is no handshake to start.
      if (!role) return;
      dtls_->start(*role, std::move(fingerprint));  // once; later calls do nothing
      break;
    }
    case IceTransport::State::failed: {
      // A trickling peer may still send candidates; only once it said it has
      // no more does the agent's verdict count. The failed time-out covers
      // the rest.
      bool done = false, up = false;
      {
        std::lock_guard lock(mutex_);
        done = remote_done_;
        up = state_ == PeerConnectionState::connected;
      }
      // Once DTLS is up, the idle time-outs in tick() judge the connection and not the agent.
      if (done && !up && !dtls_->connected()) fail_connection("ice: no working candidate pair");
      break;
    }
  }
}

void PeerConnection::Impl::ice_packet(std::span<const std::uint8_t> datagram) {
  // Noted for every read, whatever it carries, since tick() measures silence from it.
  last_rx_ns_.store(mono_ns(), std::memory_order_relaxed);
  DtlsTransport::Input in = dtls_->input(datagram);
  datagrams_received_.fetch_add(in.records, std::memory_order_relaxed);
  // Coalescing may put the peer's STUN (consent checks) behind its records,
  // where libnice never sees it: one such read ends coalescing for good.
  if (in.foreign) ice_->stop_coalescing();
}

// Called on the ICE thread every IceTransport::kTickMs. Drives the DTLS timers, applies the
// time-outs and sends the keep-alive. State and deadline are copied under the lock, because
// set_state() and fail_connection() take mutex_ themselves.
void PeerConnection::Impl::tick() {
  dtls_->on_tick();
  const std::int64_t now = mono_ns();
  PeerConnectionState s;
  std::optional<std::int64_t> deadline;
  {
    std::lock_guard lock(mutex_);
    s = state_;
    deadline = deadline_ns_;
  }
  if (s == PeerConnectionState::connecting && deadline && now >= *deadline) {
    fail_connection("ice: no connection within the failed time-out");
    return;
  }
  if (s == PeerConnectionState::connected || s == PeerConnectionState::disconnected) {
    // For example, with time-outs of 5 s and 30 s: after 6 s of silence the state is disconnected,
    // a datagram brings it back to connected on the next tick, and 30 s of silence fails the
    // connection. The longer limit is tested first, or the shorter one would hide it.
    const std::int64_t idle = now - last_rx_ns_.load(std::memory_order_relaxed);
    if (idle >= std::chrono::nanoseconds(config_.ice_failed_timeout).count()) {
      fail_connection("ice: nothing received within the failed time-out");
      return;
    }
    if (idle >= std::chrono::nanoseconds(config_.ice_disconnected_timeout).count()) {
      if (s == PeerConnectionState::connected) set_state(PeerConnectionState::disconnected);
    } else if (s == PeerConnectionState::disconnected) {
      set_state(PeerConnectionState::connected);
    }
    // Keep-alive: an SCTP HEARTBEAT, which the peer answers, so both ends
    // hear from each other on an idle connection.
    if (sctp_up_.load() && now - last_tx_ns_.load(std::memory_order_relaxed) >=
                               std::chrono::nanoseconds(config_.ice_keepalive_interval).count())
      sctp_->heartbeat();
  }
  // A missed wake-up must not leave queued messages waiting for ever.
  if (sctp_->queued_bytes() > 0) sctp_writable();
}

// Runs on the ICE thread when the handshake is done. It ends the connecting deadline, starts the
// idle clock, opens the SCTP association and finally starts the pump that reads from it.
void PeerConnection::Impl::dtls_connected() {
  std::uint16_t remote_port = 5000;
  {
    std::lock_guard lock(mutex_);
    if (closed_) return;
    deadline_ns_.reset();
    if (remote_) remote_port = remote_->sctp_port;
  }
  // Set before the state becomes connected, from which point tick() measures silence.
  last_rx_ns_.store(mono_ns());
  set_state(PeerConnectionState::connected);
  // Done before connect(), so that the association starts out with the window that fits the
  // selected socket.
  sctp_->set_receive_buffer(receive_window(ice_->receive_room()));
  if (auto ok = sctp_->connect(remote_port); !ok) {
    fail_connection(ok.error().code);
    return;
  }
  // Only a weak pointer goes in, so a waiting pump does not keep the connection alive.
  asio::co_spawn(strand_, pump(weak_from_this(), pump_timer_), asio::detached);
}

void PeerConnection::Impl::dtls_failed(const std::string& reason) {
  fail_connection(reason);
}

void PeerConnection::Impl::dtls_closed() {
  close_internal(true);
}

// --- SCTP signals -------------------------------------------------------------------

void PeerConnection::Impl::sctp_readable() {
  // A flag already set means that the pump has yet to look again, so nothing more is posted. The
  // cancel runs on the strand and so cannot fall between the pump's last look at the flag and its
  // wait, where it would be lost.
  if (read_signal_.exchange(true)) return;
  asio::post(strand_, [w = weak_from_this()] {
    if (auto self = w.lock()) self->pump_timer_->cancel();
  });
}

void PeerConnection::Impl::sctp_writable() {
  // flush() clears the flag before it starts, so a signal that arrives during a flush posts
  // another one.
  if (write_signal_.exchange(true)) return;
  asio::post(strand_, [w = weak_from_this()] {
    if (auto self = w.lock()) self->flush();
  });
}

// --- strand -------------------------------------------------------------------------

asio::awaitable<void> PeerConnection::Impl::pump(std::weak_ptr<Impl> weak,
                                                 std::shared_ptr<asio::steady_timer> timer) {
  // Messages are delivered one at a time, and the next is read only when the handler's coroutine
  // has finished. A slow handler thus lets the SCTP receive buffer fill up, which holds the peer
  // back.
  for (;;) {
    {
      // Keeps the connection alive for one round of reading, handlers included, and goes out of
      // scope before the wait.
      auto self = weak.lock();
      if (!self || self->pump_stop_.load()) co_return;
      // Cleared before reading, so that a signal which arrives while the queue is drained is seen
      // after the loop.
      self->read_signal_.store(false);
      while (auto item = self->sctp_->read()) {
        if (auto* data = std::get_if<SctpTransport::Data>(&*item)) {
          co_await self->deliver(std::move(*data));
        } else {
          self->handle_event(std::get<SctpTransport::Event>(*item));
        }
        // The handler may have closed the connection while it ran.
        if (self->pump_stop_.load()) co_return;
      }
      if (self->read_signal_.load()) continue;
    }
    // Idle: hold no reference to the connection while waiting.
    timer->expires_at(asio::steady_timer::time_point::max());
    // Ends through cancel(), from sctp_readable() or a teardown. as_tuple returns the resulting
    // error as a value, where it would otherwise be thrown.
    co_await timer->async_wait(asio::as_tuple(asio::use_awaitable));
  }
}

// The stored id is an int, so a channel still at -1 matches no 16-bit stream id.
std::shared_ptr<DataChannel::Impl> PeerConnection::Impl::channel_by_sid(std::uint16_t sid) const {
  std::lock_guard lock(mutex_);
  for (const auto& ch : channels_)
    if (ch->sid.load() == sid) return ch;
  return nullptr;
}

// Sorts a message by its payload protocol id: control messages go to handle_control(), and text
// and binary ones to the channel of their stream.
asio::awaitable<void> PeerConnection::Impl::deliver(SctpTransport::Data data) {
  Message msg;
  switch (data.ppid) {
    case dcep::kPpidControl:
      handle_control(data.sid, data.bytes);
      co_return;
    case dcep::kPpidString:
      msg.data = std::move(data.bytes);
      break;
    case dcep::kPpidBinary:
      msg.binary = true;
      msg.data = std::move(data.bytes);
      break;
    // SCTP cannot carry an empty message, so the peer sends a filler byte with an id of its own
    // (RFC 8831). The byte is dropped, and msg.data stays empty.
    case dcep::kPpidStringEmpty:
      break;
    case dcep::kPpidBinaryEmpty:
      msg.binary = true;
      break;
    default:
      logger().warn("rtc: message with unknown payload protocol {}", data.ppid);
      co_return;
  }
  auto ch = channel_by_sid(data.sid);
  // Messages for an unknown stream, or for a channel that is closing, are dropped.
  if (!ch || ch->state.load() != DataChannelState::open) co_return;
  auto handler = ch->get(&DataChannel::Impl::message_handler);
  // Without a handler the message is dropped too; it is not kept for one set later.
  if (!handler) co_return;
  // An exception that escaped here would end the pump, and nothing more would be read on any
  // channel.
  try {
    co_await handler(std::move(msg));
  } catch (const std::exception& e) {
    logger().warn("rtc: message handler: {}", e.what());
  }
}

// Turns the peer's OPEN into a channel. It is registered, then acknowledged, then announced, so
// whatever the user's handler sends comes after the acknowledgement.
void PeerConnection::Impl::handle_control(std::uint16_t sid, std::span<const std::uint8_t> bytes) {
  auto msg = dcep::decode(bytes);
  if (!msg) {
    logger().warn("rtc: {}", msg.error().code);
    return;
  }
  if (std::holds_alternative<dcep::Ack>(*msg)) return;  // our OPEN arrived
  auto& open = std::get<dcep::Open>(*msg);
  if (channel_by_sid(sid)) {
    logger().warn("rtc: channel open on a stream in use");
    return;
  }
  // The top bit of the type marks unordered delivery: 0x00 gives an ordered channel, 0x80 an
  // unordered one.
  bool ordered = (open.channel_type & 0x80) == 0;
  auto ch = std::make_shared<DataChannel::Impl>(weak_from_this(), std::move(open.label),
                                                std::move(open.protocol), ordered, false);
  // The id and the open state are set before the channel enters channels_, so other threads do not
  // see it half set up.
  ch->sid.store(sid);
  ch->state.store(DataChannelState::open);
  {
    std::lock_guard lock(mutex_);
    if (closed_) return;
    channels_.push_back(ch);
  }
  // RFC 8832 §6: acknowledge on the same stream.
  auto ack = dcep::encode_ack();
  if (auto ok = sctp_->send(sid, dcep::kPpidControl, true, std::move(ack), 0); !ok)
    logger().info("rtc: channel ack: {}", ok.error().code);
  // Runs before the open handler is looked up, so an open handler that the user sets in here is
  // still called below.
  if (auto h = get(&Impl::channel_handler_)) h(std::make_shared<DataChannel>(ch));
  // The channel handler may already have closed the channel.
  if (ch->state.load() == DataChannelState::open)
    if (auto h = ch->get(&DataChannel::Impl::open_handler)) h();
}

// Gives waiting local channels a stream id under the lock, then sends their OPENs without it. It
// runs when the association comes up and again after a later create_data_channel(); channels that
// already have an id are skipped, so repeated runs do no harm.
void PeerConnection::Impl::open_local_channels() {
  std::vector<std::shared_ptr<DataChannel::Impl>> to_open;
  {
    std::lock_guard lock(mutex_);
    if (closed_ || !role_) return;
    // RFC 8832 §6: the DTLS client uses even stream ids, the server odd ones.
    std::uint16_t next = *role_ == DtlsTransport::Role::client ? 0 : 1;
    for (auto& ch : channels_) {
      if (!ch->local || ch->sid.load() >= 0 || ch->state.load() != DataChannelState::connecting)
        continue;
      auto taken = [&](std::uint16_t id) {
        for (auto& other : channels_)
          if (other->sid.load() == id) return true;
        return false;
      };
      // Steps by two to keep the parity. As client with streams 0 and 2 in use, the first new
      // channel gets 4 and the second 6.
      while (taken(next))
        next = static_cast<std::uint16_t>(next + 2);
      ch->sid.store(next);
      next = static_cast<std::uint16_t>(next + 2);
      to_open.push_back(ch);
    }
  }
  for (auto& ch : to_open) {
    dcep::Open open;
    open.channel_type = ch->ordered ? dcep::kReliable : dcep::kReliableUnordered;
    open.label = ch->label;
    open.protocol = ch->protocol;
    auto sid = static_cast<std::uint16_t>(ch->sid.load());
    // The last argument is 0 because the OPEN was not added to the channel's buffered count.
    if (auto ok = sctp_->send(sid, dcep::kPpidControl, true, dcep::encode(open), 0); !ok) {
      logger().info("rtc: channel open: {}", ok.error().code);
      // An OPEN that could not be sent leaves the channel unknown to the peer, so it is closed and
      // its close handler called.
      ch->fire_close();
      continue;
    }
    // Ordered delivery puts the OPEN ahead of any message sent from now on
    // (RFC 8832 §6), so the channel is usable at once.
    DataChannelState expected = DataChannelState::connecting;
    // The user may have closed the channel from another thread since it got its id; a plain store
    // would open it again.
    if (ch->state.compare_exchange_strong(expected, DataChannelState::open))
      if (auto h = ch->get(&DataChannel::Impl::open_handler)) h();
  }
}

// Called by the pump, so on the strand and in order with the messages around the event.
void PeerConnection::Impl::handle_event(const SctpTransport::Event& ev) {
  using K = SctpTransport::EventKind;
  switch (ev.kind) {
    case K::up:
      sctp_up_.store(true);
      open_local_channels();
      break;
    case K::peer_shutdown:
    case K::shutdown_complete: {
      bool was_closed;
      {
        std::lock_guard lock(mutex_);
        was_closed = closed_;
      }
      // Cleared first, so that close_internal() sees no association and tears down without
      // lingering.
      sctp_up_.store(false);
      if (!was_closed) {
        close_internal(true);
      } else if (ev.kind == K::shutdown_complete && linger_timer_) {
        linger_timer_->cancel();  // the handshake is done: tear down now
      }
      break;
    }
    case K::lost:
      sctp_up_.store(false);
      fail_connection("sctp: association lost");
      break;
    case K::incoming_reset:
      // RFC 8831 §6.7: the peer closed its side; close ours, then the channel.
      for (auto sid : ev.sids) {
        auto ch = channel_by_sid(sid);
        if (!ch) continue;
        // If close_channel() has already reset our side, this event is the peer's reply to it and
        // no second reset is sent.
        if (!ch->reset_sent.exchange(true)) {
          std::uint16_t id = sid;
          (void)sctp_->reset_streams({&id, 1});
        }
        ch->fire_close();
        // Locked only after fire_close(), whose handler runs user code. Once the channel is
        // erased, its stream id can be used again.
        std::lock_guard lock(mutex_);
        std::erase(channels_, ch);
      }
      break;
    // Our own reset needs no action here; the channel closes when the peer's reset comes in.
    case K::outgoing_reset:
      break;
  }
}

// Lets SCTP send what it had to hold back, then takes the drained bytes off each channel's
// buffered count.
void PeerConnection::Impl::flush() {
  write_signal_.store(false);
  std::vector<SctpTransport::Drained> drained;
  {
    // The batch ends before the low handlers run, so these packets have left by then and do not
    // wait for what a handler does.
    IceTransport::Batch batch(*ice_);
    drained = sctp_->flush();
  }
  for (const auto& d : drained) {
    auto ch = channel_by_sid(d.sid);
    if (!ch) continue;
    std::size_t before = ch->buffered.fetch_sub(d.bytes);
    std::size_t after = before - d.bytes;
    std::size_t threshold = ch->threshold.load();
    // Fires only when the count crosses the threshold: with 1000 set, going from 1500 to 900 calls
    // the handler, and going on from 900 to 400 does not.
    if (before > threshold && after <= threshold)
      if (auto h = ch->get(&DataChannel::Impl::low_handler)) h();
  }
}

// --- data channels --------------------------------------------------------------------

Result<std::shared_ptr<DataChannel>> PeerConnection::Impl::create_data_channel(std::string label) {
  // The OPEN message has 16 bits for the length of the label (RFC 8832).
  if (label.size() > 65535) return fail("data channel: label too long");
  auto ch = std::make_shared<DataChannel::Impl>(weak_from_this(), std::move(label), "", true, true);
  {
    std::lock_guard lock(mutex_);
    if (closed_) return fail("closed");
    channels_.push_back(ch);
  }
  // The channel is already in channels_ when the flag is read, and the up event sets the flag
  // before it looks through channels_. Whichever comes first, one of the two opens the channel.
  if (sctp_up_.load()) emit([](Impl& self) { self.open_local_channels(); });
  return std::make_shared<DataChannel>(ch);
}

// Checks state and size, counts the bytes, then hands the message to SCTP. May be called from any
// thread. Success means that the message was accepted, not that it has reached the peer.
Result<void> PeerConnection::Impl::send_on(DataChannel::Impl& ch, bool binary,
                                           SctpTransport::Payload payload, std::size_t size) {
  switch (ch.state.load()) {
    case DataChannelState::connecting:
      return fail("not open");
    case DataChannelState::closing:
    case DataChannelState::closed:
      return fail("closed");
    case DataChannelState::open:
      break;
  }
  std::size_t limit = 0;
  {
    std::lock_guard lock(mutex_);
    if (closed_) return fail("closed");
    limit = max_message_size_locked();
  }
  if (size > limit) return fail("message too large");
  if (ch.buffered.load() + size > kMaxBuffered) return fail("send buffer full");
  std::uint32_t ppid = binary ? dcep::kPpidBinary : dcep::kPpidString;
  // An empty message travels as one zero byte with an id that says it is empty, which deliver()
  // undoes at the other end. size stays 0, so the byte is not counted as buffered.
  if (size == 0) {
    ppid = binary ? dcep::kPpidBinaryEmpty : dcep::kPpidStringEmpty;
    payload = std::vector<std::uint8_t>{0};
  }
  auto sid = ch.sid.load();
  // A channel can be open only after it got its id; the test keeps -1 out of the cast to 16 bits.
  if (sid < 0) return fail("not open");
  // Counted before the send, because a flush() on the strand could otherwise subtract bytes that
  // were not added yet.
  ch.buffered.fetch_add(size);
  Result<bool> queued = false;
  {
    IceTransport::Batch batch(*ice_);
    queued =
        sctp_->send(static_cast<std::uint16_t>(sid), ppid, ch.ordered, std::move(payload), size);
  }
  // true means that the message waits for a later flush(), which takes it off the count. If it is
  // not waiting, or the send failed, it is taken off here.
  if (!queued || !*queued) ch.buffered.fetch_sub(size);
  if (!queued) return fail(queued.error());
  return {};
}

// Closes gracefully when it can: the state becomes closing, our side of the stream is reset, and
// the channel is closed once the peer's reset comes in.
void PeerConnection::Impl::close_channel(const std::shared_ptr<DataChannel::Impl>& ch) {
  auto s = ch->state.load();
  if (s == DataChannelState::closing || s == DataChannelState::closed) return;
  int sid = ch->sid.load();
  // Without a stream or an association there is no peer to tell, so the channel closes directly,
  // on the strand like any other close.
  if (sid < 0 || !sctp_up_.load()) {
    emit([ch](Impl&) { ch->fire_close(); });
    return;
  }
  ch->state.store(DataChannelState::closing);
  if (!ch->reset_sent.exchange(true)) {
    std::uint16_t id = static_cast<std::uint16_t>(sid);
    // If the reset cannot be sent, no reply will come for it, so the channel is closed here.
    if (auto ok = sctp_->reset_streams({&id, 1}); !ok) emit([ch](Impl&) { ch->fire_close(); });
  }
}

// --- public wrappers ----------------------------------------------------------------

std::size_t live_connections() {
  return g_live.load();
}

std::string_view to_string(PeerConnectionState state) {
  switch (state) {
    case PeerConnectionState::new_:
      return "new";
    case PeerConnectionState::connecting:
      return "connecting";
    case PeerConnectionState::connected:
      return "connected";
    case PeerConnectionState::disconnected:
      return "disconnected";
    case PeerConnectionState::failed:
      return "failed";
    case PeerConnectionState::closed:
      return "closed";
  }
  // Reached only for a value outside the enum. With no default case above, a compiler can warn
  // about an enumerator that is missing.
  return "new";
}

std::string_view to_string(CandidateType type) {
  switch (type) {
    case CandidateType::host:
      return "host";
    case CandidateType::srflx:
      return "srflx";
    case CandidateType::prflx:
      return "prflx";
    case CandidateType::relay:
      return "relay";
  }
  return "host";
}

Result<SessionDescription> SessionDescription::offer(std::string sdp) {
  // Parsed only to reject bad SDP early; the text is kept as given.
  if (auto d = sdp::parse(sdp); !d) return fail(d.error());
  return SessionDescription{SdpType::offer, std::move(sdp)};
}

Result<SessionDescription> SessionDescription::answer(std::string sdp) {
  auto d = sdp::parse(sdp);
  if (!d) return fail(d.error());
  // An answer has to settle the DTLS role, so the open value is refused here as it is in
  // set_remote_description().
  if (d->setup == sdp::Setup::actpass) return fail("sdp: answer with setup actpass");
  return SessionDescription{SdpType::answer, std::move(sdp)};
}

PeerConnection::PeerConnection(std::shared_ptr<Impl> impl) : impl_(std::move(impl)) {}

// Only begins the closing. The jobs that close_internal() posts hold the Impl until the teardown
// is done, so it can outlive this object. After an earlier close() this does nothing.
PeerConnection::~PeerConnection() {
  impl_->close();
}

Result<std::shared_ptr<PeerConnection>> PeerConnection::create(asio::any_io_executor executor,
                                                               Configuration config) {
  // Owned by a shared_ptr before init(), whose callbacks need weak_from_this(). If init() fails,
  // the half-built Impl is destroyed on return.
  auto impl = std::make_shared<Impl>(std::move(executor), std::move(config));
  if (auto ok = impl->init(); !ok) return fail(ok.error());
  return std::shared_ptr<PeerConnection>(new PeerConnection(std::move(impl)));
}

Result<SessionDescription> PeerConnection::create_offer() {
  return impl_->create_offer();
}
Result<SessionDescription> PeerConnection::create_answer() {
  return impl_->create_answer();
}
Result<void> PeerConnection::set_local_description(const SessionDescription& d) {
  return impl_->set_local_description(d);
}
Result<void> PeerConnection::set_remote_description(const SessionDescription& d) {
  return impl_->set_remote_description(d);
}
std::optional<SessionDescription> PeerConnection::local_description() const {
  return impl_->local_description();
}
std::optional<SessionDescription> PeerConnection::remote_description() const {
  return impl_->remote_description();
}
Result<void> PeerConnection::add_ice_candidate(const IceCandidateInit& c) {
  return impl_->add_ice_candidate(c);
}
Result<std::shared_ptr<DataChannel>> PeerConnection::create_data_channel(std::string label) {
  return impl_->create_data_channel(std::move(label));
}
std::size_t PeerConnection::max_message_size() const {
  return impl_->max_message_size();
}
TransportStats PeerConnection::transport_stats() const {
  return impl_->transport_stats();
}
PeerConnectionState PeerConnection::connection_state() const {
  return impl_->connection_state();
}
std::optional<CandidatePair> PeerConnection::selected_candidate_pair() const {
  return impl_->selected_candidate_pair();
}
// To be set before set_local_description(), which starts gathering: candidates found while no
// handler is set are not repeated.
void PeerConnection::on_ice_candidate(std::function<void(std::optional<IceCandidateInit>)> h) {
  impl_->set_handler(&Impl::candidate_handler_, std::move(h));
}
void PeerConnection::on_connection_state_change(std::function<void(PeerConnectionState)> h) {
  impl_->set_handler(&Impl::state_handler_, std::move(h));
}
// To be set before the connection comes up: a channel the peer opens while no handler is set is
// still acknowledged, but not announced later.
void PeerConnection::on_data_channel(std::function<void(std::shared_ptr<DataChannel>)> h) {
  impl_->set_handler(&Impl::channel_handler_, std::move(h));
}
void PeerConnection::on_selected_pair_change(std::function<void(CandidatePair)> h) {
  impl_->set_handler(&Impl::pair_handler_, std::move(h));
}
void PeerConnection::close() {
  impl_->close();
}

// --- DataChannel -------------------------------------------------------------------

DataChannel::DataChannel(std::shared_ptr<Impl> impl) : impl_(std::move(impl)) {}
// Does not close the channel: the connection keeps the Impl and its handlers until the channel or
// the connection is closed.
DataChannel::~DataChannel() = default;

const std::string& DataChannel::label() const {
  return impl_->label;
}
const std::string& DataChannel::protocol() const {
  return impl_->protocol;
}
bool DataChannel::ordered() const {
  return impl_->ordered;
}
std::optional<std::uint16_t> DataChannel::id() const {
  int sid = impl_->sid.load();
  // -1 would become 65535 in the cast, so a channel without a stream reports no id.
  if (sid < 0) return std::nullopt;
  return static_cast<std::uint16_t>(sid);
}
DataChannelState DataChannel::ready_state() const {
  return impl_->state.load();
}

Result<void> DataChannel::send(std::string text) {
  auto pc = impl_->pc.lock();
  if (!pc) return fail("closed");
  // Taken before the call, since the order in which arguments are evaluated is not fixed and the
  // move may come first.
  std::size_t size = text.size();
  return pc->send_on(*impl_, false, std::move(text), size);
}

Result<void> DataChannel::send(std::vector<std::uint8_t> data) {
  auto pc = impl_->pc.lock();
  if (!pc) return fail("closed");
  std::size_t size = data.size();
  return pc->send_on(*impl_, true, std::move(data), size);
}

// Hands over a view and not a copy. keep must own the memory that data points into, and travels
// with it in the payload.
Result<void> DataChannel::send(std::shared_ptr<const void> keep,
                               std::span<const std::uint8_t> data) {
  auto pc = impl_->pc.lock();
  if (!pc) return fail("closed");
  return pc->send_on(*impl_, true, SctpTransport::Borrowed{std::move(keep), data}, data.size());
}

std::size_t DataChannel::buffered_amount() const {
  return impl_->buffered.load();
}
std::size_t DataChannel::buffered_amount_low_threshold() const {
  return impl_->threshold.load();
}
// Does not call the low handler itself; the new value is compared the next time flush() drains
// this channel.
void DataChannel::set_buffered_amount_low_threshold(std::size_t bytes) {
  impl_->threshold.store(bytes);
}

// To be set before the channel opens, as a channel that is already open does not call it. For a
// channel of the peer's, the on_data_channel handler is early enough.
void DataChannel::on_open(std::function<void()> handler) {
  std::lock_guard lock(impl_->mutex);
  impl_->open_handler = std::move(handler);
}
void DataChannel::on_close(std::function<void()> handler) {
  std::lock_guard lock(impl_->mutex);
  impl_->close_handler = std::move(handler);
}
// Set from within the on_data_channel handler it misses nothing, because the pump reads the next
// message only after that handler has returned.
void DataChannel::on_message(std::function<asio::awaitable<void>(Message)> handler) {
  std::lock_guard lock(impl_->mutex);
  impl_->message_handler = std::move(handler);
}
void DataChannel::on_buffered_amount_low(std::function<void()> handler) {
  std::lock_guard lock(impl_->mutex);
  impl_->low_handler = std::move(handler);
}

void DataChannel::close() {
  if (auto pc = impl_->pc.lock()) {
    pc->close_channel(impl_);
  } else {
    // The connection is gone, and with it the strand that close handlers run on, so only the state
    // changes.
    impl_->state.store(DataChannelState::closed);
  }
}

}  // namespace korvexa::rtc
