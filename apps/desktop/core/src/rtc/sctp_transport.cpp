/*
 * Carries data channel messages over a userland SCTP stack whose packets travel through callbacks
 * instead of a network socket. Packets from the peer enter at input(), the stack wakes the owner
 * through sctp_upcall, and read() returns one whole message or event per call; outgoing messages
 * go from send() into the stack, which hands finished packets to sctp_conn_output. A message the
 * stack has no room for waits in a queue that flush() empties when on_writable fires. Socket calls
 * share sock_mutex_ and check closed_ under it, so close(), which takes it exclusively, cannot
 * pull the socket away from a running call.
 */
#include "rtc/sctp_transport.hpp"

#include <arpa/inet.h>
#include <usrsctp.h>

#include <cerrno>
#include <cstring>
#include <initializer_list>
#include <unordered_map>

#include "base/log.hpp"

namespace korvexa::rtc {

int sctp_conn_output(void* addr, void* buffer, std::size_t length, std::uint8_t, std::uint8_t);
void sctp_upcall(struct socket*, void* arg, int);

namespace {

spdlog::logger& logger() {
  return log::target("korvexa_core::rtc::sctp");
}

// usrsctp is one stack per process with global callbacks. Its AF_CONN address
// for each association is a number looked up here, so a callback that comes
// late (a timer of an association being torn down) finds nothing instead of
// reaching a destroyed transport. close() removes the entry under the
// exclusive lock, which waits for callbacks in flight. Never destroyed: the
// stack's timer thread runs until the process ends and may call in after
// static destructors have run.
struct Registry {
  std::shared_mutex mutex;
  // The key is the association's id carried in a pointer-sized field; it is only compared, never
  // dereferenced. The transports are not owned here, so each must remove itself in close() before
  // it is destroyed.
  std::unordered_map<std::uintptr_t, SctpTransport*> map;
};
Registry& registry() {
  static auto* r = new Registry();
  return *r;
}
// Starts at 1 so that no association gets a null address, and counts up instead of recycling, so a
// late callback for an old id cannot land on a newer transport.
std::atomic<std::uintptr_t> g_next_id{1};
std::once_flag g_init_once;

constexpr std::uint32_t kMtu = 1200;  // SCTP packet size; fits any path with DTLS and UDP around it
// Size of the scratch buffer for one read, not a limit on messages: read() joins the pieces of
// longer ones.
constexpr std::size_t kReadChunk = 65536;

// CRC32c (RFC 9260 appendix B) with the SSE 4.2 instruction, which computes
// exactly this polynomial; several times faster than the stack's table.
__attribute__((target("sse4.2"))) std::uint32_t crc32c_sse42(const std::uint8_t* p, std::size_t n) {
  std::uint64_t crc = 0xFFFFFFFFu;
  // Eight bytes per step, then the rest one at a time: 1201 bytes take 150 steps and one single
  // byte. The running value starts with all bits set and is inverted at the end, as CRC32c
  // requires.
  for (; n >= 8; p += 8, n -= 8) {
    std::uint64_t v;
    std::memcpy(&v, p, 8);
    crc = __builtin_ia32_crc32di(crc, v);
  }
  auto c = static_cast<std::uint32_t>(crc);
  for (; n > 0; ++p, --n)
    c = __builtin_ia32_crc32qi(c, *p);
  return ~c;
}

using CrcFn = std::uint32_t (*)(const std::uint8_t*, std::size_t);

std::uint32_t crc32c_stack(const std::uint8_t* p, std::size_t n) {
  return usrsctp_crc32c(const_cast<std::uint8_t*>(p), n);
}

// The fast form only where the processor has it and it gives the stack's
// own results (byte order included) on a sample.
CrcFn pick_crc() {
  if (!__builtin_cpu_supports("sse4.2")) return &crc32c_stack;
  std::uint8_t sample[1201];
  for (std::size_t i = 0; i < sizeof sample; ++i)
    sample[i] = static_cast<std::uint8_t>(i * 131 + 7);
  // The lengths cover both loops: 0 runs neither, 1 and 7 only the byte loop, 12 one wide step and
  // four bytes, 1201 a packet of full size plus an odd byte.
  for (std::size_t n : {0u, 1u, 7u, 12u, 100u, 1201u})
    if (crc32c_sse42(sample, n) != crc32c_stack(sample, n)) return &crc32c_stack;
  return &crc32c_sse42;
}

// Chosen once at program start, so that output() pays only for an indirect call on each packet.
const CrcFn g_crc32c = pick_crc();

void init_stack() {
  std::call_once(g_init_once, [] {
    // Port 0 keeps the stack from opening UDP encapsulation sockets of its own; AF_CONN packets
    // leave through sctp_conn_output alone.
    usrsctp_init(0, &sctp_conn_output, nullptr);
    // The DTLS record carrying each packet is authenticated, so the stack
    // need not check CRC32c on input; output gets its CRC in sctp_conn_output
    // because the peer checks it.
    usrsctp_enable_crc32c_offload();
    // ECN marks live in the IP header and ASCONF announces changes of IP address; associations
    // here have neither, only an id. Chunk authentication would repeat what DTLS already does.
    usrsctp_sysctl_set_sctp_ecn_enable(0);
    usrsctp_sysctl_set_sctp_asconf_enable(0);
    usrsctp_sysctl_set_sctp_auth_enable(0);
    // Room for the chunks of a few MiB in flight at 1200-byte packets.
    usrsctp_sysctl_set_sctp_max_chunks_on_queue(64 * 1024);
    usrsctp_sysctl_set_sctp_initial_cwnd(10);
    usrsctp_sysctl_set_sctp_max_burst_default(16);
    // This and the retransmission and heartbeat times below are in milliseconds. They are defaults
    // of the whole stack, so a change affects every association in the process.
    usrsctp_sysctl_set_sctp_delayed_sack_time_default(20);
    usrsctp_sysctl_set_sctp_rto_min_default(200);
    usrsctp_sysctl_set_sctp_rto_max_default(10000);
    usrsctp_sysctl_set_sctp_rto_initial_default(1000);
    usrsctp_sysctl_set_sctp_init_rto_max_default(10000);
    usrsctp_sysctl_set_sctp_heartbeat_interval_default(30000);
    // usrsctp_finish is never called: other connections may still run, and
    // the stack's threads end with the process.
  });
}

// Local and remote addresses of an association carry the same id and differ at most in port. The
// port goes in network byte order.
sockaddr_conn conn_address(std::uintptr_t id, std::uint16_t port) {
  sockaddr_conn a{};
  a.sconn_family = AF_CONN;
  a.sconn_port = htons(port);
  a.sconn_addr = reinterpret_cast<void*>(id);
  return a;
}

template <class T>
bool set_option(struct socket* s, int level, int name, const T& value) {
  return usrsctp_setsockopt(s, level, name, &value, sizeof value) == 0;
}

// Gives a view, not a copy, so it holds only while the payload stays where it is. try_send() asks
// for it anew on each attempt, because moving a short string into the queue also moves its bytes.
std::span<const std::uint8_t> payload_bytes(const SctpTransport::Payload& p) {
  if (auto* s = std::get_if<std::string>(&p))
    return {reinterpret_cast<const std::uint8_t*>(s->data()), s->size()};
  if (auto* b = std::get_if<SctpTransport::Borrowed>(&p)) return b->bytes;
  const auto& v = std::get<std::vector<std::uint8_t>>(p);
  return {v.data(), v.size()};
}

}  // namespace

// Runs on whichever thread is inside the stack, including its timer thread, and holds the registry
// lock for the whole send_packet callback. That callback must not close or destroy a transport:
// close() needs the same lock exclusively and would wait for itself. An unknown id still returns
// 0, so the packet merely counts as lost.
int sctp_conn_output(void* addr, void* buffer, std::size_t length, std::uint8_t, std::uint8_t) {
  Registry& reg = registry();
  std::shared_lock lock(reg.mutex);
  auto it = reg.map.find(reinterpret_cast<std::uintptr_t>(addr));
  if (it == reg.map.end()) return 0;
  it->second->output({static_cast<std::uint8_t*>(buffer), length});
  return 0;
}

// The registry lock is held through on_readable and on_writable as well, so these too must leave
// closing the transport to a later step outside the callback.
void sctp_upcall(struct socket* so, void* arg, int) {
  Registry& reg = registry();
  std::shared_lock lock(reg.mutex);
  auto it = reg.map.find(reinterpret_cast<std::uintptr_t>(arg));
  if (it == reg.map.end()) return;
  // Only what changed the socket's state: a complete message (or event) to
  // read, room to write. Data chunks of an unfinished message wake nobody.
  it->second->signal(usrsctp_get_events(so));
}

SctpTransport::SctpTransport(Config config, Callbacks callbacks, std::uintptr_t id)
    : config_(config), cb_(std::move(callbacks)), id_(id) {
  scratch_.resize(kReadChunk);
}

SctpTransport::~SctpTransport() {
  close();
}

Result<std::unique_ptr<SctpTransport>> SctpTransport::create(Config config, Callbacks callbacks) {
  init_stack();
  std::uintptr_t id = g_next_id.fetch_add(1);
  // From here on every failed step can simply return: destroying t runs close(), which releases
  // the socket, the registry entry and the address as far as they exist.
  std::unique_ptr<SctpTransport> t(new SctpTransport(config, std::move(callbacks), id));

  struct socket* s =
      usrsctp_socket(AF_CONN, SOCK_STREAM, IPPROTO_SCTP, nullptr, nullptr, 0, nullptr);
  if (s == nullptr) return fail(std::string("sctp: socket: ") + std::strerror(errno));
  t->sock_ = s;
  {
    // Registered before the upcall is set and before anything can be sent, so the first callback
    // already finds the transport.
    std::unique_lock lock(registry().mutex);
    registry().map.emplace(id, t.get());
  }
  usrsctp_register_address(reinterpret_cast<void*>(id));

  // Each step runs only if all before it succeeded, so errno still belongs to the first failure
  // when it is reported below.
  bool ok = usrsctp_set_non_blocking(s, 1) == 0;
  ok = ok && usrsctp_set_upcall(s, &sctp_upcall, reinterpret_cast<void*>(id)) == 0;
  const int on = 1;
  // Makes the stack fill in the sctp_rcvinfo that read() takes the stream id and payload protocol
  // id from.
  ok = ok && set_option(s, IPPROTO_SCTP, SCTP_RECVRCVINFO, on);
  // Turns off the Nagle delay, so a small message does not wait for more data to fill a packet.
  ok = ok && set_option(s, IPPROTO_SCTP, SCTP_NODELAY, on);
  if (config.send_buffer > 0)
    ok = ok && set_option(s, SOL_SOCKET, SO_SNDBUF, static_cast<int>(config.send_buffer));
  if (config.receive_buffer > 0)
    ok = ok && set_option(s, SOL_SOCKET, SO_RCVBUF, static_cast<int>(config.receive_buffer));

  sctp_assoc_value reset{};
  // SCTP_FUTURE_ASSOC applies the setting to associations made later on this socket, so it has to
  // be in place before connect(). Without it, reset_streams() could not reset single streams.
  reset.assoc_id = SCTP_FUTURE_ASSOC;
  reset.assoc_value = SCTP_ENABLE_RESET_STREAM_REQ;
  ok = ok && set_option(s, IPPROTO_SCTP, SCTP_ENABLE_STREAM_RESET, reset);

  // RFC 8831 §6.2: as many streams as the peer will take, up to 65535.
  sctp_initmsg init{};
  init.sinit_num_ostreams = 1024;
  init.sinit_max_instreams = 1024;
  ok = ok && set_option(s, IPPROTO_SCTP, SCTP_INITMSG, init);

  // RFC 8261 §5: path MTU discovery by the upper layer is not used; a fixed
  // packet size that fits every path is.
  sctp_paddrparams pp{};
  pp.spp_assoc_id = SCTP_FUTURE_ASSOC;
  pp.spp_flags = SPP_PMTUD_DISABLE;
  pp.spp_pathmtu = kMtu;
  ok = ok && set_option(s, IPPROTO_SCTP, SCTP_PEER_ADDR_PARAMS, pp);

  // The events parse_notification() expects. A type added here without a case there would be read
  // and dropped.
  for (std::uint16_t type : {SCTP_ASSOC_CHANGE, SCTP_STREAM_RESET_EVENT, SCTP_SHUTDOWN_EVENT,
                             SCTP_SEND_FAILED_EVENT, SCTP_PARTIAL_DELIVERY_EVENT}) {
    sctp_event ev{};
    ev.se_assoc_id = SCTP_FUTURE_ASSOC;
    ev.se_type = type;
    ev.se_on = 1;
    ok = ok && set_option(s, IPPROTO_SCTP, SCTP_EVENT, ev);
  }
  if (!ok) return fail(std::string("sctp: socket options: ") + std::strerror(errno));

  sockaddr_conn local = conn_address(id, config.local_port);
  if (usrsctp_bind(s, reinterpret_cast<sockaddr*>(&local), sizeof local) != 0)
    return fail(std::string("sctp: bind: ") + std::strerror(errno));
  return t;
}

void SctpTransport::set_receive_buffer(std::size_t bytes) {
  std::shared_lock lock(sock_mutex_);
  if (closed_.load()) return;
  (void)set_option(sock_, SOL_SOCKET, SO_RCVBUF, static_cast<int>(bytes));
}

// The socket does not block, so EINPROGRESS is the normal outcome and success only means that the
// handshake has begun. Whether it worked comes later from read(), as an up or a lost event. The
// port is kept for heartbeat().
Result<void> SctpTransport::connect(std::uint16_t remote_port) {
  std::shared_lock lock(sock_mutex_);
  if (closed_.load()) return fail("closed");
  remote_port_ = remote_port;
  sockaddr_conn remote = conn_address(id_, remote_port);
  if (usrsctp_connect(sock_, reinterpret_cast<sockaddr*>(&remote), sizeof remote) != 0 &&
      errno != EINPROGRESS)
    return fail(std::string("sctp: connect: ") + std::strerror(errno));
  return {};
}

void SctpTransport::input(std::span<const std::uint8_t> packet) {
  // An early way out only, which is why relaxed order is enough: the stack is given the id, not
  // sock_, and a reply it produces after close() finds no registry entry.
  if (closed_.load(std::memory_order_relaxed)) return;
  usrsctp_conninput(reinterpret_cast<void*>(id_), packet.data(), packet.size(), 0);
}

void SctpTransport::output(std::span<std::uint8_t> packet) {
  // CRC32c of the whole packet goes into the common header (RFC 9260 §3.1).
  if (packet.size() >= 12) {
    // Bytes 8 to 11 of the 12-byte common header hold the checksum, which is computed with that
    // field zero. The packet is changed in place, in the stack's own buffer.
    std::memset(packet.data() + 8, 0, 4);
    std::uint32_t crc = g_crc32c(packet.data(), packet.size());
    std::memcpy(packet.data() + 8, &crc, 4);
  }
  cb_.send_packet(packet);
}

// Tests the atomic flag rather than the queue, since send() holds send_mutex_ while it is inside
// the stack. With nothing queued, write events are ignored.
void SctpTransport::signal(int events) {
  if ((events & SCTP_EVENT_READ) && cb_.on_readable) cb_.on_readable();
  if ((events & SCTP_EVENT_WRITE) && queue_waiting_.load(std::memory_order_acquire) &&
      cb_.on_writable)
    cb_.on_writable();
}

// Call it repeatedly until it returns nothing. Only one thread may read at a time: sock_mutex_ is
// held shared and does not protect scratch_, partial_ or partial_note_. Pieces of an unfinished
// message stay in those members between calls. For example, 150000 bytes may arrive as 65536,
// 65536 and 18928, and only the last piece carries MSG_EOR.
std::optional<SctpTransport::Item> SctpTransport::read() {
  std::shared_lock lock(sock_mutex_);
  if (closed_.load()) return std::nullopt;
  for (;;) {
    sockaddr_conn from{};
    socklen_t from_len = sizeof from;
    sctp_rcvinfo info{};
    socklen_t info_len = sizeof info;
    unsigned int info_type = 0;
    int flags = 0;
    ssize_t n =
        usrsctp_recvv(sock_, scratch_.data(), scratch_.size(), reinterpret_cast<sockaddr*>(&from),
                      &from_len, &info, &info_len, &info_type, &flags);
    if (n < 0) {
      if (errno == EWOULDBLOCK || errno == EAGAIN) return std::nullopt;
      // ENOTCONN and the like: the association is gone.
      return Item{Event{EventKind::lost, {}}};
    }
    if (n == 0 && !(flags & MSG_NOTIFICATION)) {
      return std::nullopt;  // end of stream after a completed shutdown
    }
    auto got = std::span<const std::uint8_t>(scratch_.data(), static_cast<std::size_t>(n));
    if (flags & MSG_NOTIFICATION) {
      partial_note_.insert(partial_note_.end(), got.begin(), got.end());
      if (!(flags & MSG_EOR)) continue;
      std::vector<std::uint8_t> note = std::move(partial_note_);
      // A moved-from vector has no guaranteed content, so it is cleared before the next
      // notification is collected in it.
      partial_note_.clear();
      if (auto item = parse_notification(note)) return item;
      continue;
    }
    // RFC 8841 §6: a=max-message-size is the largest message the peer may
    // send; one byte more is refused like any other excess.
    if (config_.max_message_size > 0 && partial_.size() + got.size() > config_.max_message_size) {
      // The peer ignores our a=max-message-size: end the association rather
      // than buffer without bound.
      logger().warn("sctp: message larger than {} bytes", config_.max_message_size);
      partial_.clear();
      sctp_sndinfo abort_info{};
      // An empty send with this flag drops the association at once, without the SHUTDOWN exchange.
      // The socket itself stays open until close().
      abort_info.snd_flags = SCTP_ABORT;
      usrsctp_sendv(sock_, nullptr, 0, nullptr, 0, &abort_info, sizeof abort_info,
                    SCTP_SENDV_SNDINFO, 0);
      return Item{Event{EventKind::lost, {}}};
    }
    // A message that fits one read is copied straight out of scratch_ and skips partial_.
    if (partial_.empty() && (flags & MSG_EOR)) {
      Data d;
      d.sid = info.rcv_sid;
      d.ppid = ntohl(info.rcv_ppid);
      d.bytes.assign(got.begin(), got.end());
      return Item{std::move(d)};
    }
    partial_.insert(partial_.end(), got.begin(), got.end());
    if (!(flags & MSG_EOR)) continue;
    Data d;
    d.sid = info.rcv_sid;
    d.ppid = ntohl(info.rcv_ppid);
    d.bytes = std::move(partial_);
    partial_.clear();
    return Item{std::move(d)};
  }
}

// Returns nothing for notifications the owner need not hear of, and read() then goes on to the
// next item. Sizes are checked before each copy, and the copies avoid relying on the alignment of
// the byte buffer.
std::optional<SctpTransport::Item> SctpTransport::parse_notification(
    std::span<const std::uint8_t> bytes) {
  if (bytes.size() < sizeof(sctp_notification::sctp_tlv)) return std::nullopt;
  sctp_notification::sctp_tlv header;
  std::memcpy(&header, bytes.data(), sizeof header);
  switch (header.sn_type) {
    case SCTP_ASSOC_CHANGE: {
      if (bytes.size() < sizeof(sctp_assoc_change)) return std::nullopt;
      sctp_assoc_change ac;
      std::memcpy(&ac, bytes.data(), sizeof ac);
      switch (ac.sac_state) {
        case SCTP_COMM_UP:
          return Item{Event{EventKind::up, {}}};
        case SCTP_SHUTDOWN_COMP:
          return Item{Event{EventKind::shutdown_complete, {}}};
        case SCTP_COMM_LOST:
        case SCTP_CANT_STR_ASSOC:
          return Item{Event{EventKind::lost, {}}};
        default:
          return std::nullopt;
      }
    }
    case SCTP_SHUTDOWN_EVENT:
      return Item{Event{EventKind::peer_shutdown, {}}};
    case SCTP_STREAM_RESET_EVENT: {
      if (bytes.size() < sizeof(sctp_stream_reset_event)) return std::nullopt;
      sctp_stream_reset_event ev;
      std::memcpy(&ev, bytes.data(), sizeof ev);
      if (ev.strreset_flags & (SCTP_STREAM_RESET_DENIED | SCTP_STREAM_RESET_FAILED))
        return std::nullopt;
      // strreset_length counts the whole notification, so the fixed part is taken off first: with
      // 12 fixed bytes, a length of 16 leaves two stream ids.
      std::size_t count = (std::min<std::size_t>(ev.strreset_length, bytes.size()) -
                           sizeof(sctp_stream_reset_event)) /
                          sizeof(std::uint16_t);
      // Incoming means the peer has reset its sending side of the streams; outgoing reports that a
      // request made by reset_streams() was carried out.
      Event out{ev.strreset_flags & SCTP_STREAM_RESET_INCOMING_SSN ? EventKind::incoming_reset
                                                                   : EventKind::outgoing_reset,
                {}};
      for (std::size_t i = 0; i < count; ++i) {
        std::uint16_t sid;
        std::memcpy(&sid, bytes.data() + sizeof(sctp_stream_reset_event) + i * 2, 2);
        out.sids.push_back(sid);
      }
      return Item{std::move(out)};
    }
    case SCTP_SEND_FAILED_EVENT:
      logger().debug("sctp: send failed");
      return std::nullopt;
    case SCTP_PARTIAL_DELIVERY_EVENT:
      partial_.clear();  // the peer aborted a message midway
      return std::nullopt;
    default:
      return std::nullopt;
  }
}

// The caller holds sock_mutex_ and send_mutex_. A message is taken whole or not at all, so after
// would_block q is unchanged and can be tried again as it is. error is written only on failed and
// must not be null.
SctpTransport::TrySend SctpTransport::try_send(const Queued& q, std::string* error) {
  auto bytes = payload_bytes(q.payload);
  sctp_sndinfo info{};
  info.snd_sid = q.sid;
  info.snd_ppid = htonl(q.ppid);
  if (!q.ordered) info.snd_flags |= SCTP_UNORDERED;
  ssize_t n = usrsctp_sendv(sock_, bytes.data(), bytes.size(), nullptr, 0, &info, sizeof info,
                            SCTP_SENDV_SNDINFO, 0);
  if (n >= 0) return TrySend::sent;
  if (errno == EWOULDBLOCK || errno == EAGAIN) return TrySend::would_block;
  *error = std::string("sctp: send: ") + std::strerror(errno);
  return TrySend::failed;
}

// Returns false when the stack took the message and true when it was queued. While anything is
// queued, a new message goes behind it even if it would fit, so none overtakes an earlier one.
// counted is the caller's own figure for the message; it feeds queued_bytes() and comes back from
// flush().
Result<bool> SctpTransport::send(std::uint16_t sid, std::uint32_t ppid, bool ordered,
                                 Payload payload, std::size_t counted) {
  std::shared_lock sock_lock(sock_mutex_);
  if (closed_.load()) return fail("closed");
  std::lock_guard lock(send_mutex_);
  Queued q{sid, ppid, ordered, std::move(payload), counted};
  if (queue_.empty()) {
    std::string error;
    switch (try_send(q, &error)) {
      case TrySend::sent:
        return false;
      case TrySend::failed:
        return fail(error);
      case TrySend::would_block:
        break;
    }
  }
  queued_bytes_ += q.counted;
  queue_.push_back(std::move(q));
  queue_waiting_.store(true, std::memory_order_release);
  return true;
}

// Sends from the front until the stack is full again and reports what left the queue, merging
// neighbours of one stream: streams 3, 3, 5, 3 with 10, 20, 5, 7 bytes give 3:30, 5:5, 3:7. A
// failed message is counted too, so the owner's totals still come down.
std::vector<SctpTransport::Drained> SctpTransport::flush() {
  std::vector<Drained> drained;
  std::shared_lock sock_lock(sock_mutex_);
  if (closed_.load()) return drained;
  std::lock_guard lock(send_mutex_);
  while (!queue_.empty()) {
    std::string error;
    TrySend r = try_send(queue_.front(), &error);
    if (r == TrySend::would_block) break;
    if (r == TrySend::failed) logger().warn("{}", error);  // dropped; the association is failing
    Queued& q = queue_.front();
    queued_bytes_ -= q.counted;
    if (!drained.empty() && drained.back().sid == q.sid)
      drained.back().bytes += q.counted;
    else
      drained.push_back({q.sid, q.counted});
    queue_.pop_front();
  }
  // Stays true while messages remain, so that the next write event calls on_writable again.
  queue_waiting_.store(!queue_.empty(), std::memory_order_release);
  return drained;
}

std::size_t SctpTransport::queued_bytes() const {
  std::lock_guard lock(send_mutex_);
  return queued_bytes_;
}

// Unlike flush(), this reports nothing about the bytes it drops.
void SctpTransport::discard_queue() {
  std::lock_guard lock(send_mutex_);
  queue_.clear();
  queued_bytes_ = 0;
  queue_waiting_.store(false);
}

// Resets only this end's sending direction. Success means the stack accepted the request; its
// completion arrives from read() as outgoing_reset. An empty list stands for all streams (RFC
// 6525).
Result<void> SctpTransport::reset_streams(std::span<const std::uint16_t> sids) {
  std::shared_lock lock(sock_mutex_);
  if (closed_.load()) return fail("closed");
  // The option is a fixed header followed directly by the ids, so two streams need four bytes more
  // than the header.
  std::vector<std::uint8_t> buf(sizeof(sctp_reset_streams) + sids.size() * sizeof(std::uint16_t));
  auto* rs = reinterpret_cast<sctp_reset_streams*>(buf.data());
  rs->srs_assoc_id = SCTP_ALL_ASSOC;
  rs->srs_flags = SCTP_STREAM_RESET_OUTGOING;
  rs->srs_number_streams = static_cast<std::uint16_t>(sids.size());
  for (std::size_t i = 0; i < sids.size(); ++i)
    rs->srs_stream_list[i] = sids[i];
  if (usrsctp_setsockopt(sock_, IPPROTO_SCTP, SCTP_RESET_STREAMS, buf.data(),
                         static_cast<socklen_t>(buf.size())) != 0)
    return fail(std::string("sctp: reset: ") + std::strerror(errno));
  return {};
}

// Asks for a heartbeat now instead of at the next interval. The address must be the one connect()
// used, hence the stored port. A failure is ignored.
void SctpTransport::heartbeat() {
  std::shared_lock lock(sock_mutex_);
  if (closed_.load()) return;
  sctp_paddrparams pp{};
  sockaddr_conn remote = conn_address(id_, remote_port_);
  std::memcpy(&pp.spp_address, &remote, sizeof remote);
  pp.spp_flags = SPP_HB_DEMAND;
  usrsctp_setsockopt(sock_, IPPROTO_SCTP, SCTP_PEER_ADDR_PARAMS, &pp, sizeof pp);
}

// Starts the orderly end: data already in the stack is still delivered, but messages left in
// queue_ can no longer be sent, so flush first. Keep reading until shutdown_complete, and keep the
// transport alive until then.
void SctpTransport::shutdown() {
  std::shared_lock lock(sock_mutex_);
  if (closed_.load()) return;
  usrsctp_shutdown(sock_, SHUT_WR);
}

// May be called again, as the destructor does; later calls return at the exchange. The upcall is
// removed first so that closing the socket signals nobody. The registry entry goes only
// afterwards, under its own lock, because usrsctp_close may still send packets, and
// sctp_conn_output needs both the entry and the shared lock for them.
void SctpTransport::close() {
  {
    std::unique_lock lock(sock_mutex_);
    if (closed_.exchange(true)) return;
    if (sock_ != nullptr) {
      usrsctp_set_upcall(sock_, nullptr, nullptr);
      usrsctp_close(sock_);
      sock_ = nullptr;
    }
  }
  {
    std::unique_lock lock(registry().mutex);
    registry().map.erase(id_);
  }
  usrsctp_deregister_address(reinterpret_cast<void*>(id_));
  // Nothing can refill the queue after this, since send() checks closed_ under sock_mutex_ before
  // it adds a message.
  discard_queue();
}

}  // namespace korvexa::rtc
