/*
 * Runs the signaling service inside the test process and records its traffic through an observer.
 * The service's callbacks write to a mutex-guarded recorder, the accessors return copies of what
 * it holds, and the wait functions poll those accessors in real time. A separate part builds a
 * small certificate authority and a server certificate with OpenSSL, for tests that connect over
 * TLS.
 */
#include "support/signal_server.hpp"

#include <stdexcept>

#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

#include "support/wait.hpp"

namespace korvexa::test {

// Shared by the service, which calls it, and SignalServer, which reads it. Its mutex guards every
// field, the hook included. The lists only grow, so an index that was valid once stays valid.
class SignalServer::Recorder final : public signal::Service::Observer {
 public:
  void opened(signal::ConnId id, MonoClock::time_point at) override {
    std::function<void(signal::ConnId)> hook;
    {
      std::lock_guard lock(mutex);
      attempts.push_back(at);
      ids.push_back(id);
      hook = on_open;
    }
    // Runs on a copy, outside the lock: a hook that calls opened() or received() would otherwise
    // block on the mutex this thread already holds.
    if (hook) hook(id);
  }
  void received(signal::ConnId id, const std::string& text) override {
    std::lock_guard lock(mutex);
    messages.emplace_back(id, text);
  }
  void closed(signal::ConnId) override {
    std::lock_guard lock(mutex);
    ++closed_count;
  }

  mutable std::mutex mutex;
  std::vector<MonoClock::time_point> attempts;
  std::vector<signal::ConnId> ids;
  std::vector<std::pair<signal::ConnId, std::string>> messages;
  std::size_t closed_count = 0;
  std::function<void(signal::ConnId)> on_open;
};

signal::Limits test_limits() {
  signal::Limits l;
  l.handshake = std::chrono::seconds(0);
  l.idle = std::chrono::seconds(0);
  l.per_second = 1000000;
  return l;
}

SignalServer::SignalServer() : SignalServer(Options{}) {}

SignalServer::SignalServer(Options options)
    : recorder_(std::make_shared<Recorder>()), host_(options.host) {
  signal::Config c;
  c.address = "127.0.0.1";
  c.port = options.port;
  c.cert_file = options.cert_file;
  c.key_file = options.key_file;
  c.ice_servers = std::move(options.ice_servers);
  c.turn = std::move(options.turn);
  c.limits = options.limits;
  // Read here because c is moved into the service on the next line.
  secure_ = !c.cert_file.empty();
  service_ = signal::Service::make(std::move(c));
  // Attached before start(), so that the first connection is already recorded.
  service_->set_observer(recorder_);
  Result<std::uint16_t> port = service_->start();
  if (!port) throw std::runtime_error("signal server: " + port.error().code);
  // The port the service reports, not the requested one, which may be 0.
  port_ = *port;
}

SignalServer::~SignalServer() {
  service_->stop();
  // Connections end on their own strands; wait until each has let go.
  (void)wait_until([&] { return service_->connections().empty(); }, std::chrono::seconds(5));
}

std::string SignalServer::url() const {
  return std::string(secure_ ? "wss://" : "ws://") + host_ + ":" + std::to_string(port_) + "/ws";
}

// Replaces any earlier hook. Connections recorded before this call do not trigger it.
void SignalServer::on_open(std::function<void(signal::ConnId)> hook) {
  std::lock_guard lock(recorder_->mutex);
  recorder_->on_open = std::move(hook);
}

std::vector<MonoClock::time_point> SignalServer::attempts() const {
  std::lock_guard lock(recorder_->mutex);
  return recorder_->attempts;
}

std::vector<signal::ConnId> SignalServer::opened() const {
  std::lock_guard lock(recorder_->mutex);
  return recorder_->ids;
}

std::size_t SignalServer::closed_count() const {
  std::lock_guard lock(recorder_->mutex);
  return recorder_->closed_count;
}

std::vector<std::string> SignalServer::received(signal::ConnId id) const {
  std::lock_guard lock(recorder_->mutex);
  std::vector<std::string> out;
  for (const auto& [from, text] : recorder_->messages)
    if (from == id) out.push_back(text);
  return out;
}

// Parses a snapshot taken by received(), so no lock is held while parsing. Text that is not valid
// JSON is skipped, and the order of arrival is kept.
std::vector<json::Value> SignalServer::received_of(signal::ConnId id, std::string_view t) const {
  std::vector<json::Value> out;
  for (const std::string& text : received(id)) {
    Result<json::Value> v = json::parse(text);
    if (v && json::text_field(*v, "t") == t) out.push_back(std::move(*v));
  }
  return out;
}

// n counts from 1 and must not be 0, since the result is element n - 1: waiting for n = 2 returns
// the second connection's id, even if more have opened by then.
std::optional<signal::ConnId> SignalServer::wait_opened(std::size_t n,
                                                        std::chrono::milliseconds limit) const {
  if (!wait_until([&] { return opened().size() >= n; }, limit)) return std::nullopt;
  return opened()[n - 1];
}

// Counts only messages of type t on this connection, from n = 1. Reading the list a second time is
// fine because recorded messages are never removed.
std::optional<json::Value> SignalServer::wait_message(signal::ConnId id, std::string_view t,
                                                      std::size_t n,
                                                      std::chrono::milliseconds limit) const {
  if (!wait_until([&] { return received_of(id, t).size() >= n; }, limit)) return std::nullopt;
  return received_of(id, t)[n - 1];
}

// Counts closings over all connections since the start, not those of one connection.
bool SignalServer::wait_closed(std::size_t n, std::chrono::milliseconds limit) const {
  return wait_until([&] { return closed_count() >= n; }, limit);
}

void SignalServer::inject(signal::ConnId id, std::string text) {
  (void)service_->send(id, signal::Outgoing{signal::Outgoing::Kind::text, std::move(text)});
}

void SignalServer::inject(signal::ConnId id, signal::Outgoing frame) {
  (void)service_->send(id, std::move(frame));
}

// ---- certificates

namespace {

struct PkeyFree {
  void operator()(EVP_PKEY* k) const { EVP_PKEY_free(k); }
};
struct X509Free {
  void operator()(X509* x) const { X509_free(x); }
};
using Pkey = std::unique_ptr<EVP_PKEY, PkeyFree>;
using Cert = std::unique_ptr<X509, X509Free>;

Pkey p256_key() {
  Pkey key(EVP_EC_gen("P-256"));
  if (!key) throw std::runtime_error("pki: key");
  return key;
}

// Adds one extension from its OpenSSL configuration text. The certificate must not be signed yet,
// because the signature covers its extensions.
void add_ext(X509* cert, X509* issuer, int nid, const char* value) {
  X509V3_CTX ctx;
  X509V3_set_ctx_nodb(&ctx);
  X509V3_set_ctx(&ctx, issuer, cert, nullptr, nullptr, 0);
  X509_EXTENSION* ext = X509V3_EXT_conf_nid(nullptr, &ctx, nid, value);
  if (ext == nullptr) throw std::runtime_error("pki: extension");
  X509_add_ext(cert, ext, -1);
  // X509_add_ext stores a duplicate, so the local extension is still ours to free.
  X509_EXTENSION_free(ext);
}

// Builds an unsigned certificate; the caller adds extensions and then signs it. A null issuer
// makes the certificate name itself as issuer, as a root does.
Cert make_cert(EVP_PKEY* key, const std::string& cn, X509* issuer, long serial) {
  Cert cert(X509_new());
  // X.509 versions are encoded from zero, so 2 means version 3, which extensions require.
  X509_set_version(cert.get(), 2);
  ASN1_INTEGER_set(X509_get_serialNumber(cert.get()), serial);
  // The real clock: TLS checks validity against it whatever the test's clock.
  X509_gmtime_adj(X509_getm_notBefore(cert.get()), -3600);
  X509_gmtime_adj(X509_getm_notAfter(cert.get()), 7 * 24 * 3600);
  X509_set_pubkey(cert.get(), key);
  X509_NAME* name = X509_get_subject_name(cert.get());
  X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC,
                             reinterpret_cast<const unsigned char*>(cn.c_str()), -1, -1, 0);
  // Comes after the common name is added: a self-issued certificate copies its own subject here,
  // which would otherwise still be empty.
  X509_set_issuer_name(cert.get(), issuer != nullptr ? X509_get_subject_name(issuer) : name);
  return cert;
}

// Writes the certificate when one is given, otherwise the private key, unencrypted. The file is
// closed before a failed write throws.
void write_pem(const std::string& path, X509* cert, EVP_PKEY* key) {
  FILE* f = std::fopen(path.c_str(), "w");
  if (f == nullptr) throw std::runtime_error("pki: write " + path);
  bool ok = cert != nullptr
                ? PEM_write_X509(f, cert) == 1
                : PEM_write_PrivateKey(f, key, nullptr, nullptr, 0, nullptr, nullptr) == 1;
  std::fclose(f);
  if (!ok) throw std::runtime_error("pki: write " + path);
}

}  // namespace

// Creates the root, signs it with its own key, then signs the host's certificate with that same
// key. The root's key is never written, so nothing more can be issued from it later. The directory
// must already exist.
TestPki make_test_pki(const std::string& dir, const std::string& host) {
  Pkey ca_key = p256_key();
  Cert ca = make_cert(ca_key.get(), "Korvexa test CA", nullptr, 1);
  add_ext(ca.get(), ca.get(), NID_basic_constraints, "critical,CA:TRUE");
  add_ext(ca.get(), ca.get(), NID_key_usage, "critical,keyCertSign,cRLSign");
  if (X509_sign(ca.get(), ca_key.get(), EVP_sha256()) == 0) throw std::runtime_error("pki: sign");

  Pkey key = p256_key();
  Cert leaf = make_cert(key.get(), host, ca.get(), 2);
  bool ip = host.find_first_not_of("0123456789.") == std::string::npos;
  std::string san = (ip ? "IP:" : "DNS:") + host;
  add_ext(leaf.get(), ca.get(), NID_subject_alt_name, san.c_str());
  add_ext(leaf.get(), ca.get(), NID_basic_constraints, "critical,CA:FALSE");
  add_ext(leaf.get(), ca.get(), NID_ext_key_usage, "serverAuth");
  if (X509_sign(leaf.get(), ca_key.get(), EVP_sha256()) == 0) throw std::runtime_error("pki: sign");

  TestPki out{dir + "/ca.pem", dir + "/cert.pem", dir + "/key.pem"};
  write_pem(out.ca_file, ca.get(), nullptr);
  write_pem(out.cert_file, leaf.get(), nullptr);
  write_pem(out.key_file, nullptr, key.get());
  return out;
}

}  // namespace korvexa::test
