/*
 * Runs a DTLS session whose network side is memory. input() points the BIO at received bytes and
 * lets OpenSSL read them; what OpenSSL writes lands in a per-thread outbox, which goes to
 * send_datagram once the mutex is released. input() has no effect on the session before start();
 * the state then moves from handshaking to connected, and ends in failed or closed. The peer is
 * identified by the SHA-256 fingerprint given to start(), compared in the verify callback and
 * again when the handshake completes.
 */
#include "rtc/dtls_transport.hpp"

#include <openssl/bio.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/rand.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>

#include <algorithm>
#include <vector>

#include "base/log.hpp"

namespace korvexa::rtc {
namespace {

spdlog::logger& logger() {
  return log::target("korvexa_core::rtc::dtls");
}

// Reports the oldest queued error and drops the rest: the queue is per thread, and SSL_get_error
// misjudges a later call when stale entries remain.
std::string ssl_error_text() {
  unsigned long e = ERR_get_error();
  ERR_clear_error();
  if (e == 0) return "unknown error";
  char buf[256];
  ERR_error_string_n(e, buf, sizeof buf);
  return buf;
}

// Datagrams collected while the SSL lock is held, sent after it is released.
// One per thread, reused, so the record path allocates nothing in steady state.
struct Outbox {
  std::vector<std::uint8_t> bytes;
  // Offset and length of each datagram in bytes. Offsets stay valid when bytes reallocates,
  // pointers would not: adding 100 and then 40 bytes gives (0, 100) and (100, 40).
  std::vector<std::pair<std::size_t, std::size_t>> spans;
  void clear() {
    bytes.clear();
    spans.clear();
  }
  void add(const void* data, std::size_t len) {
    auto* p = static_cast<const std::uint8_t*>(data);
    spans.emplace_back(bytes.size(), len);
    bytes.insert(bytes.end(), p, p + len);
  }
};

// Links the BIO to the call in progress. Both pointers are borrowed and set only under the
// transport's mutex, and each method resets them before it lets go of the lock.
struct BioState {
  const std::uint8_t* in = nullptr;
  std::size_t in_len = 0;
  Outbox* out = nullptr;
};

int bio_write(BIO* b, const char* data, int len) {
  auto* st = static_cast<BioState*>(BIO_get_data(b));
  // Output is accepted only while a method has lent its outbox; each write becomes one datagram.
  if (st->out == nullptr || len < 0) return -1;
  st->out->add(data, static_cast<std::size_t>(len));
  return len;
}

int bio_read(BIO* b, char* buf, int size) {
  auto* st = static_cast<BioState*>(BIO_get_data(b));
  BIO_clear_retry_flags(b);
  if (st->in == nullptr) {
    // The retry flag makes SSL_get_error answer WANT_READ, meaning "no more input for now"; a bare
    // -1 would count as a fatal I/O error.
    BIO_set_retry_read(b);
    return -1;
  }
  // One read hands over one whole datagram, as a datagram socket would.
  std::size_t n = std::min(st->in_len, static_cast<std::size_t>(size));
  std::copy_n(st->in, n, reinterpret_cast<std::uint8_t*>(buf));
  // The datagram is used up even when buf was shorter, so the next read reports retry.
  st->in = nullptr;
  st->in_len = 0;
  return static_cast<int>(n);
}

long bio_ctrl(BIO* b, int cmd, long, void*) {
  auto* st = static_cast<BioState*>(BIO_get_data(b));
  switch (cmd) {
    case BIO_CTRL_FLUSH:
      // Nothing is buffered here, but OpenSSL treats a flush result of 0 or less as a failed
      // handshake step.
      return 1;
    case BIO_CTRL_PENDING:
      return st && st->in ? static_cast<long>(st->in_len) : 0;
    case BIO_CTRL_WPENDING:
      return 0;
    case BIO_CTRL_DGRAM_QUERY_MTU:
    case BIO_CTRL_DGRAM_GET_FALLBACK_MTU:
      return DtlsTransport::kMtu;
    case BIO_CTRL_DGRAM_GET_MTU_OVERHEAD:
      return 0;
    default:
      return 0;
  }
}

int bio_create(BIO* b) {
  // The BIO owns this state; bio_destroy deletes it when SSL_free drops the BIO.
  BIO_set_data(b, new BioState());
  BIO_set_init(b, 1);
  return 1;
}

int bio_destroy(BIO* b) {
  delete static_cast<BioState*>(BIO_get_data(b));
  BIO_set_data(b, nullptr);
  return 1;
}

BIO_METHOD* bio_method() {
  // Built once, on first use, and shared by all transports for the life of the process.
  static BIO_METHOD* method = [] {
    BIO_METHOD* m = BIO_meth_new(BIO_get_new_index() | BIO_TYPE_SOURCE_SINK, "korvexa-dtls");
    BIO_meth_set_write(m, bio_write);
    BIO_meth_set_read(m, bio_read);
    BIO_meth_set_ctrl(m, bio_ctrl);
    BIO_meth_set_create(m, bio_create);
    BIO_meth_set_destroy(m, bio_destroy);
    return m;
  }();
  return method;
}

// Handshake retransmission: start fast on the path ICE has just proven, then
// back off (RFC 6347 §4.2.4.1 allows the initial value to be chosen).
unsigned int retransmit_timer(SSL*, unsigned int previous_us) {
  // In microseconds: 250 ms first, then 500 ms, 1 s, 2 s and 4 s, where it stays.
  if (previous_us == 0) return 250'000;
  return std::min(previous_us * 2, 4'000'000u);
}

// A read longer than this is several datagrams coalesced by the kernel; one
// datagram of any peer fits the path MTU well below it.
constexpr std::size_t kMaxDatagram = 2048;
constexpr std::size_t kRecordHeader = 13;  // RFC 6347 §4.1

// RFC 7983 §7: the first byte of a DTLS record lies in 20..63.
bool looks_like_dtls(std::span<const std::uint8_t> d) {
  return !d.empty() && d[0] >= 20 && d[0] <= 63;
}

// True when the read is DTLS records end to end. Anything else in it (a
// STUN message the kernel coalesced behind the records, a record whose
// length runs past the end) is not ours to read.
bool records_only(std::span<const std::uint8_t> d) {
  while (!d.empty()) {
    if (!looks_like_dtls(d) || d.size() < kRecordHeader) return false;
    // Bytes 11 and 12 hold the payload length, high byte first: 0x01 0x00 means 256, so the record
    // takes 269 bytes with its header.
    const std::size_t take = kRecordHeader + (std::size_t{d[11]} << 8 | d[12]);
    if (take > d.size()) return false;
    d = d.subspan(take);
  }
  return true;
}

// input() is still walking t_plain when on_data calls send(), so send() and close() have a box of
// their own.
thread_local Outbox t_send_box;
thread_local Outbox t_input_box;
thread_local Outbox t_plain;
// 16384 bytes is the largest plaintext of one record, so a single SSL_read takes a record whole.
thread_local std::uint8_t t_record[16384];

}  // namespace

// --- Certificate -----------------------------------------------------------

Certificate::Certificate(X509* x509, EVP_PKEY* key, std::string fingerprint)
    : x509_(x509), key_(key), fingerprint_(std::move(fingerprint)) {}

Certificate::~Certificate() {
  X509_free(x509_);
  EVP_PKEY_free(key_);
}

// Returns an empty string when hashing fails. A SHA-256 digest gives 32 pairs and 31 colons, 95
// characters; 0x3F becomes "3F".
std::string fingerprint_of(X509* cert) {
  unsigned char md[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  if (X509_digest(cert, EVP_sha256(), md, &len) != 1) return {};
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string out;
  out.reserve(len * 3);
  for (unsigned int i = 0; i < len; ++i) {
    if (i) out.push_back(':');
    out.push_back(kHex[md[i] >> 4]);
    out.push_back(kHex[md[i] & 15]);
  }
  return out;
}

// Each step runs only if those before it succeeded, so the first failure falls through to the one
// cleanup branch. On success the Certificate takes over both the X509 and the key.
Result<std::shared_ptr<const Certificate>> Certificate::generate() {
  EVP_PKEY* key = EVP_EC_gen("P-256");
  if (key == nullptr) return fail("dtls: key generation: " + ssl_error_text());
  X509* x = X509_new();
  if (x == nullptr) {
    EVP_PKEY_free(key);
    return fail("dtls: certificate: " + ssl_error_text());
  }
  // The field counts from zero: 2 means X.509 v3.
  bool ok = X509_set_version(x, 2) == 1;
  std::uint64_t serial = 0;
  ok = ok && RAND_bytes(reinterpret_cast<unsigned char*>(&serial), sizeof serial) == 1;
  // The shift clears the top bit, so the serial fits in eight DER bytes without a leading zero.
  ok = ok && ASN1_INTEGER_set_uint64(X509_get_serialNumber(x), serial >> 1) == 1;
  // Valid from a day ago, so a peer whose clock is a little behind accepts it.
  ok = ok && X509_gmtime_adj(X509_getm_notBefore(x), -86400) != nullptr;
  ok = ok && X509_gmtime_adj(X509_getm_notAfter(x), 30L * 86400) != nullptr;
  ok = ok && X509_set_pubkey(x, key) == 1;
  X509_NAME* name = X509_get_subject_name(x);
  ok = ok && X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC,
                                        reinterpret_cast<const unsigned char*>("korvexa"), -1, -1,
                                        0) == 1;
  ok = ok && X509_set_issuer_name(x, name) == 1;
  // Comes last because the signature covers all the fields set above.
  ok = ok && X509_sign(x, key, EVP_sha256()) > 0;
  if (!ok) {
    X509_free(x);
    EVP_PKEY_free(key);
    return fail("dtls: certificate: " + ssl_error_text());
  }
  std::string fp = fingerprint_of(x);
  return std::shared_ptr<const Certificate>(new Certificate(x, key, std::move(fp)));
}

// --- DtlsTransport ------------------------------------------------------------

DtlsTransport::DtlsTransport(std::shared_ptr<const Certificate> cert, Callbacks callbacks)
    : cert_(std::move(cert)), cb_(std::move(callbacks)) {}

DtlsTransport::~DtlsTransport() {
  if (ssl_ != nullptr) SSL_free(ssl_);  // frees bio_ too
  if (ctx_ != nullptr) SSL_CTX_free(ctx_);
}

// On a failed step the unique_ptr frees whatever has been made so far. The transport lives on the
// heap and cannot be copied, which keeps the raw pointer given to the verify callback valid as
// long as the context.
Result<std::unique_ptr<DtlsTransport>> DtlsTransport::create(
    std::shared_ptr<const Certificate> cert, Callbacks callbacks) {
  std::unique_ptr<DtlsTransport> t(new DtlsTransport(std::move(cert), std::move(callbacks)));
  t->ctx_ = SSL_CTX_new(DTLS_method());
  if (t->ctx_ == nullptr) return fail("dtls: context: " + ssl_error_text());
  SSL_CTX* ctx = t->ctx_;
  bool ok = SSL_CTX_set_min_proto_version(ctx, DTLS1_2_VERSION) == 1;
  ok = ok && SSL_CTX_use_certificate(ctx, t->cert_->x509()) == 1;
  ok = ok && SSL_CTX_use_PrivateKey(ctx, t->cert_->key()) == 1;
  ok = ok && SSL_CTX_set_cipher_list(ctx,
                                     "ECDHE-ECDSA-AES128-GCM-SHA256:"
                                     "ECDHE-ECDSA-AES256-GCM-SHA384:"
                                     "ECDHE-ECDSA-CHACHA20-POLY1305") == 1;
  ok = ok && SSL_CTX_set1_groups_list(ctx, "X25519:P-256") == 1;
  if (!ok) return fail("dtls: context: " + ssl_error_text());
  SSL_CTX_set_options(ctx, SSL_OP_NO_QUERY_MTU | SSL_OP_NO_TICKET | SSL_OP_NO_RENEGOTIATION);
  // Both ends present a self-signed certificate; trust comes from the
  // fingerprint in the signed description, checked in verify_peer.
  SSL_CTX_set_verify(ctx, SSL_VERIFY_PEER | SSL_VERIFY_FAIL_IF_NO_PEER_CERT, nullptr);
  SSL_CTX_set_cert_verify_callback(ctx, &DtlsTransport::verify_peer, t.get());

  t->ssl_ = SSL_new(ctx);
  if (t->ssl_ == nullptr) return fail("dtls: session: " + ssl_error_text());
  t->bio_ = BIO_new(bio_method());
  if (t->bio_ == nullptr) return fail("dtls: bio: " + ssl_error_text());
  // The one BIO serves both directions, and the SSL now owns it; bio_ remains a borrowed pointer.
  SSL_set_bio(t->ssl_, t->bio_, t->bio_);
  // Holds because SSL_OP_NO_QUERY_MTU above stops OpenSSL from asking the BIO for a value instead.
  SSL_set_mtu(t->ssl_, kMtu);
  DTLS_set_timer_cb(t->ssl_, retransmit_timer);
  return t;
}

// Replaces OpenSSL's chain check. It runs inside SSL_do_handshake with mutex_ already held, so it
// must not lock. The comparison is of exact strings, upper case with colons, and an empty expected
// fingerprint matches nothing. The flag lets input() name the mismatch as the reason instead of a
// general handshake error.
int DtlsTransport::verify_peer(X509_STORE_CTX* store, void* arg) {
  auto* self = static_cast<DtlsTransport*>(arg);
  X509* cert = X509_STORE_CTX_get0_cert(store);
  bool match = cert != nullptr && !self->expected_fingerprint_.empty() &&
               fingerprint_of(cert) == self->expected_fingerprint_;
  if (!match) {
    self->fingerprint_mismatch_ = true;
    X509_STORE_CTX_set_error(store, X509_V_ERR_CERT_REJECTED);
    return 0;
  }
  return 1;
}

void DtlsTransport::start(Role role, std::string expected_fingerprint) {
  Outbox& box = t_input_box;
  box.clear();
  {
    std::lock_guard lock(mutex_);
    // A second start(), or one after close(), does nothing.
    if (state_.load() != State::idle) return;
    // Must be in place before the handshake runs, since verify_peer reads it.
    expected_fingerprint_ = std::move(expected_fingerprint);
    state_.store(State::handshaking);
    auto* st = static_cast<BioState*>(BIO_get_data(bio_));
    st->out = &box;
    if (role == Role::client) {
      SSL_set_connect_state(ssl_);
      SSL_do_handshake(ssl_);  // writes the ClientHello
    } else {
      SSL_set_accept_state(ssl_);
    }
    st->out = nullptr;
  }
  for (auto [at, len] : box.spans)
    cb_.send_datagram({box.bytes.data() + at, len});
}

DtlsTransport::Input DtlsTransport::input(std::span<const std::uint8_t> datagram) {
  Input result;
  result.foreign = !records_only(datagram);
  // An empty read, or one that starts with another protocol's byte, never reaches OpenSSL.
  if (!looks_like_dtls(datagram)) return result;
  Outbox& box = t_input_box;
  Outbox& plain = t_plain;
  box.clear();
  plain.clear();
  bool now_connected = false, now_closed = false;
  std::size_t records = 0;
  std::string failure;
  {
    std::lock_guard lock(mutex_);
    State s = state_.load();
    if (s != State::handshaking && s != State::connected) return result;
    auto* st = static_cast<BioState*>(BIO_get_data(bio_));
    st->out = &box;
    // A coalesced read holds the records of several datagrams: hand them
    // over one at a time, as separate datagrams would have come.
    std::span<const std::uint8_t> rest = datagram;
    // A read of up to 2048 bytes goes in whole. A longer one loses a record at a time until the
    // rest fits: three records of 1000 bytes go in as 1000 and then 2000, counted as two.
    while (!rest.empty() && failure.empty() && !now_closed) {
      std::size_t take = rest.size();
      if (rest.size() > kMaxDatagram) {
        if (!looks_like_dtls(rest) || rest.size() < kRecordHeader) break;
        take = kRecordHeader + (std::size_t{rest[11]} << 8 | rest[12]);
        if (take > rest.size()) break;  // a record that lies about its length
      }
      st->in = rest.data();
      st->in_len = take;
      rest = rest.subspan(take);
      ++records;
      if (s == State::handshaking) {
        int r = SSL_do_handshake(ssl_);
        if (r == 1) {
          // Belt and braces: the verify callback has run, but check the
          // certificate the session actually holds.
          X509* peer = SSL_get0_peer_certificate(ssl_);
          if (peer == nullptr || fingerprint_of(peer) != expected_fingerprint_) {
            failure = "dtls: fingerprint mismatch";
          } else {
            s = State::connected;
            state_.store(s);
            now_connected = true;
          }
        } else {
          int err = SSL_get_error(ssl_, r);
          if (err != SSL_ERROR_WANT_READ && err != SSL_ERROR_WANT_WRITE)
            failure = fingerprint_mismatch_ ? "dtls: fingerprint mismatch"
                                            : "dtls: handshake: " + ssl_error_text();
        }
      }
      // Not an else: the datagram that completes the handshake may also carry application data.
      if (s == State::connected && failure.empty()) {
        // One datagram may hold several records.
        for (;;) {
          int n = SSL_read(ssl_, t_record, sizeof t_record);
          if (n > 0) {
            plain.add(t_record, static_cast<std::size_t>(n));
            continue;
          }
          int err = SSL_get_error(ssl_, n);
          if (err == SSL_ERROR_ZERO_RETURN) {
            now_closed = true;
          } else if (err != SSL_ERROR_WANT_READ && err != SSL_ERROR_WANT_WRITE) {
            failure = "dtls: " + ssl_error_text();
          }
          break;
        }
      }
    }
    // The datagram belongs to the caller, so no pointer to it may outlive this call.
    st->in = nullptr;
    st->in_len = 0;
    st->out = nullptr;
    if (!failure.empty())
      state_.store(State::failed);
    else if (now_closed)
      state_.store(State::closed);
  }
  // Replies leave first, and also on failure, so that an alert reaches the peer. Then come
  // connected, data, and last failed or closed: data read ahead of a close_notify is still
  // delivered.
  for (auto [at, len] : box.spans)
    cb_.send_datagram({box.bytes.data() + at, len});
  if (now_connected && cb_.on_connected) cb_.on_connected();
  // Iterate by index: on_data may send, which uses the other boxes only.
  for (std::size_t i = 0; i < plain.spans.size(); ++i) {
    auto [at, len] = plain.spans[i];
    if (cb_.on_data) cb_.on_data({plain.bytes.data() + at, len});
  }
  if (!failure.empty()) {
    logger().info("dtls: {}", failure);
    if (cb_.on_failed) cb_.on_failed(failure);
  } else if (now_closed && cb_.on_closed) {
    cb_.on_closed();
  }
  result.records = records;
  return result;
}

void DtlsTransport::on_tick() {
  if (state_.load() != State::handshaking) return;
  Outbox& box = t_input_box;
  box.clear();
  bool failed = false;
  {
    std::lock_guard lock(mutex_);
    // Checked again under the lock, because close() may have run on another thread since the first
    // look.
    if (state_.load() != State::handshaking) return;
    auto* st = static_cast<BioState*>(BIO_get_data(bio_));
    st->out = &box;
    // Returns 0 while the timer is still running and a negative value when the session has given
    // up.
    if (DTLSv1_handle_timeout(ssl_) < 0) {
      failed = true;
      state_.store(State::failed);
    }
    st->out = nullptr;
  }
  for (auto [at, len] : box.spans)
    cb_.send_datagram({box.bytes.data() + at, len});
  if (failed && cb_.on_failed) cb_.on_failed("dtls: handshake timed out");
}

Result<void> DtlsTransport::send(std::span<const std::uint8_t> data) {
  Outbox& box = t_send_box;
  box.clear();
  {
    std::lock_guard lock(mutex_);
    if (state_.load() != State::connected) return fail("dtls: not connected");
    auto* st = static_cast<BioState*>(BIO_get_data(bio_));
    st->out = &box;
    int n = SSL_write(ssl_, data.data(), static_cast<int>(data.size()));
    st->out = nullptr;
    if (n <= 0) return fail("dtls: write: " + ssl_error_text());
  }
  for (auto [at, len] : box.spans)
    cb_.send_datagram({box.bytes.data() + at, len});
  return {};
}

void DtlsTransport::close() {
  Outbox& box = t_send_box;
  box.clear();
  {
    std::lock_guard lock(mutex_);
    State s = state_.load();
    if (s == State::closed || s == State::failed) return;
    state_.store(State::closed);
    // Without a finished handshake the transport just becomes closed and sends nothing.
    if (s != State::connected) return;
    auto* st = static_cast<BioState*>(BIO_get_data(bio_));
    st->out = &box;
    // Writes our close_notify and does not wait for the peer's; input() ignores datagrams from
    // here on.
    SSL_shutdown(ssl_);
    st->out = nullptr;
  }
  for (auto [at, len] : box.spans)
    cb_.send_datagram({box.bytes.data() + at, len});
}

}  // namespace korvexa::rtc
