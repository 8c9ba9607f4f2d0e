/*
 * Runs one libnice agent on a private GLib loop and thread, turns its signals into callbacks, and
 * carries datagrams for one stream with one component. create() wires the signals and starts the
 * thread; other threads hand agent work over through post(), and drain_posted() runs it in order
 * on the loop. gather() applies the configured servers, waiting for name lookups, before
 * candidates are collected. Outgoing datagrams pass from send() through an optional per-thread
 * batch to send_now(), which uses either the UdpPath that select_path() opened for the chosen pair
 * or libnice itself. stop() joins the thread and has to come before the GLib objects are released,
 * which the destructor sees to.
 */
#include "rtc/ice_transport.hpp"

#include <gio/gio.h>
#include <nice/agent.h>
#include <sys/socket.h>

#include <netinet/in.h>

#include <charconv>

#include "base/log.hpp"
#include "rtc/udp_path.hpp"

namespace korvexa::rtc {
namespace {

spdlog::logger& logger() {
  return log::target("korvexa_core::rtc::ice");
}

// Room for a burst of datagrams while the ICE thread is busy. Without
// CAP_NET_ADMIN the kernel caps the request at net.core.rmem_max (wmem_max).
constexpr int kSocketBuffer = 8 * 1024 * 1024;

sdp::CandidateType type_of(const NiceCandidate* c) {
  switch (c->type) {
    case NICE_CANDIDATE_TYPE_SERVER_REFLEXIVE:
      return sdp::CandidateType::srflx;
    case NICE_CANDIDATE_TYPE_PEER_REFLEXIVE:
      return sdp::CandidateType::prflx;
    case NICE_CANDIDATE_TYPE_RELAYED:
      return sdp::CandidateType::relay;
    default:
      return sdp::CandidateType::host;
  }
}

// The text is copied out of the stack buffer into a string, so the summary stays valid after
// libnice frees the candidate.
IceCandidateSummary summary_of(const NiceCandidate* c) {
  IceCandidateSummary s;
  s.type = type_of(c);
  char ip[NICE_ADDRESS_STRING_LEN];
  nice_address_to_string(&c->addr, ip);
  s.address = ip;
  s.port = static_cast<std::uint16_t>(nice_address_get_port(&c->addr));
  return s;
}

// Carries one name lookup across the asynchronous call. gather() allocates it and on_resolved()
// takes it into a unique_ptr, which frees it on the early return too. self is not owned.
struct ResolveRequest {
  IceTransport* self;
  IceServerAddress server;
};

// The datagrams a thread's open batch holds, laid end to end.
struct PendingSends {
  // Null while no batch is open on this thread, else the transport whose datagrams are held.
  IceTransport* owner = nullptr;
  // How many nested Batch scopes of the owner are open; the outermost one sends.
  int depth = 0;
  std::vector<std::uint8_t> bytes;
  // Length of each datagram in order; together they add up to bytes.size(). An entry has 16 bits,
  // so a datagram must be shorter than 65536 bytes.
  std::vector<std::uint16_t> sizes;
};
// One buffer per thread, so batching needs no lock. Different transports may use it in turn, which
// is why it records its owner.
thread_local PendingSends t_pending;

// A batch leaves early once this much waits: a large message must not sit
// whole in memory before its first packet goes.
constexpr std::size_t kBatchDatagrams = 96;
// Tested after each append, so the held bytes can pass this by part of one datagram. With
// 1200-byte datagrams the count limit comes first (96 * 1200 = 115200, below 131072); with
// 1400-byte ones this limit does, at the 94th.
constexpr std::size_t kBatchBytes = 128 * 1024;

}  // namespace

// Cuts the URL from the outside in: scheme, then query, then host and port.
// "turn:relay:3479?transport=udp" gives kind turn, host relay and port 3479; "stun:relay" keeps
// the default port 3478. Username and credential stay empty for the caller to fill in.
Result<std::optional<IceServerAddress>> parse_ice_url(std::string_view url) {
  IceServerAddress a;
  std::string_view rest;
  if (url.starts_with("stun:")) {
    a.kind = IceServerAddress::Kind::stun;
    rest = url.substr(5);
  } else if (url.starts_with("turn:")) {
    a.kind = IceServerAddress::Kind::turn;
    rest = url.substr(5);
  } else if (url.starts_with("turns:") || url.starts_with("stuns:")) {
    return std::optional<IceServerAddress>{};  // TLS transports are not spoken here
  } else {
    return fail("ice server: bad url");
  }
  std::string_view query;
  if (auto q = rest.find('?'); q != std::string_view::npos) {
    query = rest.substr(q + 1);
    rest = rest.substr(0, q);
    // A STUN URL takes no query, so a bare "?" at its end is already an error.
    if (a.kind == IceServerAddress::Kind::stun) return fail("ice server: bad url");
    if (query == "transport=tcp") return std::optional<IceServerAddress>{};
    if (query != "transport=udp") return fail("ice server: bad url");
  }
  std::string_view host = rest, port;
  // Brackets enclose an IPv6 literal, whose own colons must not be taken for the port separator.
  // They are stripped from the host.
  if (rest.starts_with('[')) {
    auto close = rest.find(']');
    if (close == std::string_view::npos) return fail("ice server: bad url");
    host = rest.substr(1, close - 1);
    std::string_view after = rest.substr(close + 1);
    if (!after.empty()) {
      if (!after.starts_with(':')) return fail("ice server: bad url");
      port = after.substr(1);
      if (port.empty()) return fail("ice server: bad url");
    }
  } else if (auto colon = rest.rfind(':'); colon != std::string_view::npos) {
    // The last colon is the port separator, so an IPv6 literal has to come in brackets.
    host = rest.substr(0, colon);
    port = rest.substr(colon + 1);
    if (port.empty()) return fail("ice server: bad url");
  }
  if (host.empty() || host.find_first_of(" /@") != std::string_view::npos)
    return fail("ice server: bad url");
  if (!port.empty()) {
    unsigned v = 0;
    // from_chars stops at the first character that is not a digit, so the end pointer must reach
    // the end of the text: "34x" reads 34 and is refused. A number too large for unsigned fails
    // through ec.
    auto [p, ec] = std::from_chars(port.data(), port.data() + port.size(), v);
    if (ec != std::errc{} || p != port.data() + port.size() || v == 0 || v > 65535)
      return fail("ice server: bad url");
    a.port = static_cast<std::uint16_t>(v);
  }
  a.host = std::string(host);
  return std::optional<IceServerAddress>(std::move(a));
}

IceTransport::IceTransport(Config config, Callbacks callbacks)
    : config_(std::move(config)), cb_(std::move(callbacks)) {}

// Builds the transport step by step. On an early return the unique_ptr destroys the half-built
// object, whose destructor copes with null members and with a thread that never started.
Result<std::unique_ptr<IceTransport>> IceTransport::create(Config config, Callbacks callbacks) {
  std::unique_ptr<IceTransport> t(new IceTransport(std::move(config), std::move(callbacks)));
  // A context of its own, so that the agent, the timer and posted work all run on this transport's
  // thread and not on GLib's default context.
  t->ctx_ = g_main_context_new();
  t->loop_ = g_main_loop_new(t->ctx_, FALSE);
  t->cancel_ = g_cancellable_new();
  t->agent_ =
      nice_agent_new_full(t->ctx_, NICE_COMPATIBILITY_RFC5245, NICE_AGENT_OPTION_ICE_TRICKLE);
  if (t->agent_ == nullptr) return fail("ice: agent");
  g_object_set(t->agent_, "upnp", FALSE, "ice-tcp", FALSE, "ice-udp", TRUE, "force-relay",
               t->config_.relay_only ? TRUE : FALSE, nullptr);
  // libnice returns 0 for failure, so a transport that create() hands out has a non-zero stream
  // id.
  t->stream_ = nice_agent_add_stream(t->agent_, 1);
  if (t->stream_ == 0) return fail("ice: stream");
  gchar* ufrag = nullptr;
  gchar* pwd = nullptr;
  if (!nice_agent_get_local_credentials(t->agent_, t->stream_, &ufrag, &pwd))
    return fail("ice: credentials");
  // Copied once, before the thread starts, and not changed afterwards, so local_ufrag() and
  // local_pwd() need no lock.
  t->ufrag_ = ufrag;
  t->pwd_ = pwd;
  g_free(ufrag);
  g_free(pwd);

  // Connected before the thread starts, so no signal goes unheard. The handlers get the raw
  // pointer, and stop() finds them again by that same pointer.
  g_signal_connect(t->agent_, "new-candidate-full", G_CALLBACK(&IceTransport::on_new_candidate),
                   t.get());
  g_signal_connect(t->agent_, "candidate-gathering-done",
                   G_CALLBACK(&IceTransport::on_gathering_done), t.get());
  g_signal_connect(t->agent_, "component-state-changed",
                   G_CALLBACK(&IceTransport::on_component_state), t.get());
  g_signal_connect(t->agent_, "new-selected-pair-full", G_CALLBACK(&IceTransport::on_selected_pair),
                   t.get());
  nice_agent_attach_recv(t->agent_, t->stream_, 1, t->ctx_, &IceTransport::on_recv, t.get());

  // The context keeps the attached timer alive, so our own reference can go at once. on_timer()
  // asks to be called again each time.
  GSource* timer = g_timeout_source_new(kTickMs);
  g_source_set_callback(timer, &IceTransport::on_timer, t.get(), nullptr);
  g_source_attach(timer, t->ctx_);
  g_source_unref(timer);

  // The last step, because callbacks can run from here on, even before the caller has stored the
  // returned pointer.
  t->thread_ = std::thread([raw = t.get()] { raw->run(); });
  return t;
}

// stop() joins the thread first, so no callback can be using the objects released here. The null
// checks serve a create() that failed part way.
IceTransport::~IceTransport() {
  stop();
  if (agent_ != nullptr) g_object_unref(agent_);
  if (cancel_ != nullptr) g_object_unref(cancel_);
  if (loop_ != nullptr) g_main_loop_unref(loop_);
  if (ctx_ != nullptr) g_main_context_unref(ctx_);
}

// With the context pushed as thread default, asynchronous GLib calls made on this thread, such as
// the lookups in gather(), deliver their results here too.
void IceTransport::run() {
  g_main_context_push_thread_default(ctx_);
  g_main_loop_run(loop_);
  g_main_context_pop_thread_default(ctx_);
}

// Works in stages: refuse new posts, end the loop and join, detach from the agent, retire the
// offload path, drop leftover work. The first call does all this; a later one returns at once,
// even while the first is still joining.
void IceTransport::stop() {
  {
    std::lock_guard lock(post_mutex_);
    if (stopped_) return;
    stopped_ = true;
  }
  if (thread_.joinable()) {
    // Aborts lookups still under way; one that reports the cancellation leaves on_resolved() early
    // and starts no gathering.
    g_cancellable_cancel(cancel_);
    // Quitting from the loop itself: g_main_loop_quit from here could land
    // before the loop starts running and be lost.
    GSource* quit = g_idle_source_new();
    // This source keeps its low idle priority, while posted work is attached at default priority,
    // so work already attached runs before the loop quits.
    g_source_set_callback(
        quit,
        [](gpointer loop) -> gboolean {
          g_main_loop_quit(static_cast<GMainLoop*>(loop));
          return G_SOURCE_REMOVE;
        },
        loop_, nullptr);
    g_source_attach(quit, ctx_);
    g_source_unref(quit);
    thread_.join();
  }
  if (agent_ != nullptr) {
    nice_agent_attach_recv(agent_, stream_, 1, ctx_, nullptr, nullptr);
    g_signal_handlers_disconnect_by_data(agent_, this);
  }
  {
    // A send under way on another thread keeps its copy until it returns.
    std::lock_guard lock(pair_mutex_);
    // The path's own count is added to the total first, so stats() does not go backwards when the
    // path is dropped.
    if (path_) path_calls_.fetch_add(path_->calls());
    path_.reset();
  }
  std::deque<std::function<void()>> dropped;
  {
    std::lock_guard lock(post_mutex_);
    // Swapped out so that the functions are destroyed after the lock is released. Something they
    // captured might call post() from its destructor, which would deadlock on this mutex.
    dropped.swap(posted_);
  }
}

// One attached source serves many posts: post_scheduled_ stays set until drain_posted() finds the
// queue empty. On the ICE thread fn also runs later, not inside this call.
void IceTransport::post(std::function<void()> fn) {
  bool schedule = false;
  {
    std::lock_guard lock(post_mutex_);
    if (stopped_) return;
    posted_.push_back(std::move(fn));
    if (!post_scheduled_) {
      post_scheduled_ = true;
      schedule = true;
    }
  }
  if (schedule) {
    // An attached source, never g_main_context_invoke, which would run the
    // function at once when called on the ICE thread itself.
    GSource* s = g_idle_source_new();
    // Raised from idle priority, at which posted work would have to wait for every ready source of
    // default priority.
    g_source_set_priority(s, G_PRIORITY_DEFAULT);
    g_source_set_callback(s, &IceTransport::on_posted, this, nullptr);
    g_source_attach(s, ctx_);
    g_source_unref(s);
  }
}

int IceTransport::on_posted(void* self) {
  static_cast<IceTransport*>(self)->drain_posted();
  return G_SOURCE_REMOVE;
}

// Takes the whole queue and runs it without the lock, so a function may itself call post(); the
// next round picks that up. The flag is cleared under the same lock that sees the queue empty, so
// a concurrent post() either joins a round or attaches a new source.
void IceTransport::drain_posted() {
  for (;;) {
    std::deque<std::function<void()>> batch;
    {
      std::lock_guard lock(post_mutex_);
      if (posted_.empty()) {
        post_scheduled_ = false;
        return;
      }
      batch.swap(posted_);
    }
    for (auto& fn : batch)
      fn();
  }
}

int IceTransport::on_timer(void* self) {
  auto* t = static_cast<IceTransport*>(self);
  if (t->cb_.on_tick) t->cb_.on_tick();
  return G_SOURCE_CONTINUE;
}

void IceTransport::set_controlling(bool controlling) {
  g_object_set(agent_, "controlling-mode", controlling ? TRUE : FALSE, nullptr);
}

// Acts once. pending_resolves_ counts the lookups still out: gathering starts here if there are
// none, else in the on_resolved() call that brings the count back to zero. Both run on the ICE
// thread, so no lookup can finish in the middle of this loop.
void IceTransport::gather() {
  if (gathering_started_) return;
  gathering_started_ = true;
  for (const auto& ip : config_.host_addresses) {
    NiceAddress a;
    nice_address_init(&a);
    if (!nice_address_set_from_string(&a, ip.c_str())) {
      logger().warn("ice: bad host address {}", ip);
      continue;
    }
    nice_agent_add_local_address(agent_, &a);
  }
  bool have_stun = false;
  for (const auto& s : config_.servers) {
    if (s.kind == IceServerAddress::Kind::stun) {
      if (have_stun) continue;  // the agent takes one STUN server
      // Set before the name is resolved, so the first STUN entry is the one used whatever its
      // lookup brings.
      have_stun = true;
    }
    if (sdp::is_ip_literal(s.host)) {
      apply_server(s, s.host);
      continue;
    }
    // Names are looked up without blocking this thread; gathering waits.
    ++pending_resolves_;
    auto* req = new ResolveRequest{this, s};
    g_resolver_lookup_by_name_async(
        g_resolver_get_default(), s.host.c_str(), cancel_,
        reinterpret_cast<GAsyncReadyCallback>(&IceTransport::on_resolved), req);
  }
  if (pending_resolves_ == 0) start_gathering();
}

// Finishes one lookup and counts it off. A failed lookup is logged and still counted, so one dead
// name does not keep the other servers from being used; a cancelled one returns before the count.
void IceTransport::on_resolved(void* source, void* result, void* data) {
  std::unique_ptr<ResolveRequest> req(static_cast<ResolveRequest*>(data));
  GError* error = nullptr;
  GList* addrs = g_resolver_lookup_by_name_finish(static_cast<GResolver*>(source),
                                                  static_cast<GAsyncResult*>(result), &error);
  g_object_unref(source);  // the reference g_resolver_get_default gave
  if (error != nullptr) {
    bool cancelled = g_error_matches(error, G_IO_ERROR, G_IO_ERROR_CANCELLED);
    logger().info("ice: resolve {}: {}", req->server.host, error->message);
    g_error_free(error);
    if (cancelled) return;  // the transport is stopping
  }
  IceTransport* self = req->self;
  for (GList* l = addrs; l != nullptr; l = l->next) {
    auto* ia = static_cast<GInetAddress*>(l->data);
    // The first IPv4 address is applied and the rest are ignored.
    if (g_inet_address_get_family(ia) != G_SOCKET_FAMILY_IPV4) continue;
    gchar* text = g_inet_address_to_string(ia);
    self->apply_server(req->server, text);
    g_free(text);
    break;
  }
  if (addrs != nullptr) g_resolver_free_addresses(addrs);
  if (--self->pending_resolves_ == 0) self->start_gathering();
}

// ip is a literal or a resolved address, never the name. The STUN server is a property of the
// whole agent, so a second one would replace the first, while each TURN call adds another relay.
void IceTransport::apply_server(const IceServerAddress& server, const std::string& ip) {
  if (server.kind == IceServerAddress::Kind::stun) {
    g_object_set(agent_, "stun-server", ip.c_str(), "stun-server-port",
                 static_cast<guint>(server.port), nullptr);
  } else {
    nice_agent_set_relay_info(agent_, stream_, 1, ip.c_str(), server.port, server.username.c_str(),
                              server.credential.c_str(), NICE_RELAY_TYPE_TURN_UDP);
  }
}

void IceTransport::start_gathering() {
  if (!nice_agent_gather_candidates(agent_, stream_)) {
    logger().warn("ice: gathering did not start");
    // Reports the end of candidates here, so that a listener waiting for it is not left hanging
    // when gathering fails to start.
    if (cb_.on_candidate) cb_.on_candidate(std::nullopt);
  }
}

// Called when gathering ends and again when a pair is selected, so that sockets opened in between
// are covered as well.
void IceTransport::size_socket_buffers() {
  GPtrArray* sockets = nice_agent_get_sockets(agent_, stream_, 1);
  if (sockets == nullptr) return;
  for (guint i = 0; i < sockets->len; ++i) {
    int fd = g_socket_get_fd(static_cast<GSocket*>(g_ptr_array_index(sockets, i)));
    int size = kSocketBuffer;
    // The FORCE form ignores the kernel's limit but fails without the capability; the plain form
    // then takes what the kernel grants.
    if (setsockopt(fd, SOL_SOCKET, SO_RCVBUFFORCE, &size, sizeof size) != 0)
      setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &size, sizeof size);
    if (setsockopt(fd, SOL_SOCKET, SO_SNDBUFFORCE, &size, sizeof size) != 0)
      setsockopt(fd, SOL_SOCKET, SO_SNDBUF, &size, sizeof size);
  }
  g_ptr_array_unref(sockets);
}

void IceTransport::set_remote_credentials(const std::string& ufrag, const std::string& pwd) {
  nice_agent_set_remote_credentials(agent_, stream_, ufrag.c_str(), pwd.c_str());
}

// Takes the attribute with or without "a=" and adds the prefix for libnice's parser. A negative
// count is an error; zero means that nothing was added, and still counts as success.
Result<void> IceTransport::add_remote_candidate(const std::string& attribute) {
  std::string line = attribute.starts_with("a=") ? attribute : "a=" + attribute;
  NiceCandidate* c = nice_agent_parse_remote_candidate_sdp(agent_, stream_, line.c_str());
  if (c == nullptr) return fail("candidate: not accepted");
  GSList list{c, nullptr};
  int added = nice_agent_set_remote_candidates(agent_, stream_, 1, &list);
  nice_candidate_free(c);
  if (added < 0) return fail("candidate: not accepted");
  return {};
}

void IceTransport::remote_gathering_done() {
  nice_agent_peer_candidate_gathering_done(agent_, stream_);
}

// If the thread's buffer is free this scope claims it, and if the same transport has it the scope
// nests one deeper. With another owner owner_ stays null and the destructor does nothing. The
// transport must outlive the scope.
IceTransport::Batch::Batch(IceTransport& transport) {
  if (t_pending.owner == nullptr) {
    t_pending.owner = &transport;
    t_pending.depth = 1;
    owner_ = &transport;
  } else if (t_pending.owner == &transport) {
    ++t_pending.depth;
    owner_ = &transport;
  }
  // Else another transport's batch is open here: this one's sends go at once.
}

IceTransport::Batch::~Batch() {
  // The null test comes first, so a scope without owner_ leaves the depth of another transport's
  // batch alone. With two nested scopes the depth goes 2, 1, 0, and the buffer is sent at 0.
  if (owner_ == nullptr || --t_pending.depth > 0) return;
  if (!t_pending.sizes.empty()) owner_->send_now(t_pending.bytes, t_pending.sizes);
  t_pending.bytes.clear();
  t_pending.sizes.clear();
  t_pending.owner = nullptr;
}

// Copies the datagram into this thread's open batch, or sends it at once if the batch is not this
// transport's. Either way the caller's bytes are not kept by reference in the batch.
void IceTransport::send(std::span<const std::uint8_t> datagram) {
  datagrams_sent_.fetch_add(1, std::memory_order_relaxed);
  if (t_pending.owner != this) {
    const auto size = static_cast<std::uint16_t>(datagram.size());
    send_now(datagram, {&size, 1});
    return;
  }
  t_pending.bytes.insert(t_pending.bytes.end(), datagram.begin(), datagram.end());
  t_pending.sizes.push_back(static_cast<std::uint16_t>(datagram.size()));
  // An early send leaves the batch open: owner and depth stay, and the next datagrams fill the
  // buffer again.
  if (t_pending.sizes.size() >= kBatchDatagrams || t_pending.bytes.size() >= kBatchBytes) {
    send_now(t_pending.bytes, t_pending.sizes);
    t_pending.bytes.clear();
    t_pending.sizes.clear();
  }
}

// sizes cuts bytes into datagrams, so the sizes must add up to bytes.size(): {1200, 1200, 300} are
// read at offsets 0, 1200 and 2400.
void IceTransport::send_now(std::span<const std::uint8_t> bytes,
                            std::span<const std::uint16_t> sizes) {
  std::shared_ptr<UdpPath> path;
  {
    std::lock_guard lock(pair_mutex_);
    // Copied under the lock and used outside it, so a long send does not block stats() or a new
    // selection, and the path stays alive if it is replaced meanwhile.
    path = path_;
  }
  if (path) {
    if (path->send(bytes, sizes) != UdpPath::Sent::unsupported) return;
    // Not on this route after all: libnice sends from now on, this batch
    // included (a datagram that did leave is dropped by the peer's DTLS
    // replay check).
    offload_refused_.store(true);
    std::lock_guard lock(pair_mutex_);
    // Another thread may have replaced or dropped the path since it was copied. Only the refused
    // one is retired, and its calls are added once.
    if (path_ == path) {
      path_calls_.fetch_add(path_->calls());
      path_.reset();
    }
  }
  std::size_t at = 0;
  for (std::uint16_t size : sizes) {
    nice_agent_send(agent_, stream_, 1, size, reinterpret_cast<const gchar*>(bytes.data() + at));
    at += size;
  }
  library_sends_.fetch_add(sizes.size(), std::memory_order_relaxed);
}

std::optional<IcePair> IceTransport::selected_pair() const {
  std::lock_guard lock(pair_mutex_);
  return pair_;
}

// send_calls is the sum of libnice sends, the calls of retired paths and those of the path in use.
// The counters are read one by one, so under traffic they may not match to the last datagram.
IceTransport::Stats IceTransport::stats() const {
  Stats s;
  s.datagrams_sent = datagrams_sent_.load(std::memory_order_relaxed);
  s.receive_calls = receive_calls_.load(std::memory_order_relaxed);
  s.send_calls = library_sends_.load(std::memory_order_relaxed) + path_calls_.load();
  std::lock_guard lock(pair_mutex_);
  if (path_) {
    s.send_calls += path_->calls();
    s.offload = true;
    s.coalescing = path_->gro();
  }
  return s;
}

void IceTransport::stop_coalescing() {
  // The flag stays set, so paths that select_path() opens later start without coalescing too.
  if (coalescing_refused_.exchange(true)) return;
  std::lock_guard lock(pair_mutex_);
  if (path_ && path_->gro()) {
    path_->stop_gro();
    logger().info("ice: the peer's STUN came coalesced with its records; reads go one by one");
  }
}

// Notes the socket's receive buffer size, then opens an offload path if the pair qualifies, and
// swaps it in. When path stays null the swap removes the old one, and send_now() falls back to
// libnice.
void IceTransport::select_path(const void* local_candidate, const void* remote_candidate) {
  const auto* local = static_cast<const NiceCandidate*>(local_candidate);
  const auto* remote = static_cast<const NiceCandidate*>(remote_candidate);
  std::shared_ptr<UdpPath> path;
  std::size_t room = 0;
  if (GSocket* sock = nice_agent_get_selected_socket(agent_, stream_, 1)) {
    int size = 0;
    socklen_t len = sizeof size;
    // Read back from the kernel, which may have granted less than size_socket_buffers() asked for.
    if (getsockopt(g_socket_get_fd(sock), SOL_SOCKET, SO_RCVBUF, &size, &len) == 0 && size > 0)
      room = static_cast<std::size_t>(size);
    g_object_unref(sock);
  }
  receive_room_.store(room);
  // A relayed pair's datagrams are TURN-framed by libnice: it keeps them.
  if (config_.offload && !offload_refused_.load() && local->type != NICE_CANDIDATE_TYPE_RELAYED &&
      local->transport == NICE_CANDIDATE_TRANSPORT_UDP) {
    if (GSocket* sock = nice_agent_get_selected_socket(agent_, stream_, 1)) {
      sockaddr_storage addr{};
      nice_address_copy_to_sockaddr(&remote->addr, reinterpret_cast<sockaddr*>(&addr));
      socklen_t len = addr.ss_family == AF_INET6 ? sizeof(sockaddr_in6) : sizeof(sockaddr_in);
      if (addr.ss_family == AF_INET || addr.ss_family == AF_INET6)
        path = UdpPath::open(g_socket_get_fd(sock), addr, len, !coalescing_refused_.load());
      g_object_unref(sock);
    }
  }
  std::lock_guard lock(pair_mutex_);
  if (path_) path_calls_.fetch_add(path_->calls());
  path_ = std::move(path);
}

void IceTransport::on_recv(NiceAgent*, unsigned, unsigned, unsigned len, char* buf, void* self) {
  auto* t = static_cast<IceTransport*>(self);
  t->receive_calls_.fetch_add(1, std::memory_order_relaxed);
  // What handling this read sends (acknowledgements, data they let go)
  // leaves together afterwards.
  Batch batch(*t);
  // The callback gets a view of libnice's buffer, not a copy.
  if (t->cb_.on_packet) t->cb_.on_packet({reinterpret_cast<const std::uint8_t*>(buf), len});
}

// Passes UDP candidates on without the "a=" prefix, so "a=candidate:..." becomes "candidate:...",
// the form used in trickled signaling.
void IceTransport::on_new_candidate(NiceAgent* agent, void* candidate, void* self) {
  auto* t = static_cast<IceTransport*>(self);
  auto* c = static_cast<NiceCandidate*>(candidate);
  if (c->transport != NICE_CANDIDATE_TRANSPORT_UDP) return;
  gchar* text = nice_agent_generate_local_candidate_sdp(agent, c);
  if (text == nullptr) return;
  std::string attr(text);
  g_free(text);
  if (attr.starts_with("a=")) attr.erase(0, 2);
  if (t->cb_.on_candidate) t->cb_.on_candidate(std::move(attr));
}

void IceTransport::on_gathering_done(NiceAgent*, unsigned, void* self) {
  auto* t = static_cast<IceTransport*>(self);
  t->size_socket_buffers();
  if (t->cb_.on_candidate) t->cb_.on_candidate(std::nullopt);
}

// Connected and ready both map to connected, so a listener can hear it twice and must tolerate
// that.
void IceTransport::on_component_state(NiceAgent*, unsigned, unsigned, unsigned state, void* self) {
  auto* t = static_cast<IceTransport*>(self);
  if (!t->cb_.on_state) return;
  switch (state) {
    case NICE_COMPONENT_STATE_CONNECTING:
      t->cb_.on_state(State::checking);
      break;
    case NICE_COMPONENT_STATE_CONNECTED:
    case NICE_COMPONENT_STATE_READY:
      t->cb_.on_state(State::connected);
      break;
    case NICE_COMPONENT_STATE_FAILED:
      t->cb_.on_state(State::failed);
      break;
    default:
      break;
  }
}

// The order matters: the pair is stored, the buffers are enlarged before select_path() reads their
// size, and on_pair comes last so that its listener finds the new pair and path.
void IceTransport::on_selected_pair(NiceAgent*, unsigned, unsigned, void* local, void* remote,
                                    void* self) {
  auto* t = static_cast<IceTransport*>(self);
  IcePair p{summary_of(static_cast<NiceCandidate*>(local)),
            summary_of(static_cast<NiceCandidate*>(remote))};
  logger().debug("ice: selected {} {}:{} - {} {}:{}", sdp::to_string(p.local.type), p.local.address,
                 p.local.port, sdp::to_string(p.remote.type), p.remote.address, p.remote.port);
  {
    std::lock_guard lock(t->pair_mutex_);
    t->pair_ = std::move(p);
  }
  t->size_socket_buffers();
  t->select_path(local, remote);
  if (t->cb_.on_pair) t->cb_.on_pair();
}

}  // namespace korvexa::rtc
