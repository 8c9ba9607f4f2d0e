#pragma once
// DTLS 1.2 (RFC 6347) over the ICE transport, with OpenSSL driven through a
// datagram BIO of our own: records come in as whole datagrams and leave as
// whole datagrams, and nothing is sent while the SSL lock is held.

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <span>
#include <string>

#include <openssl/types.h>

#include "base/result.hpp"

namespace korvexa::rtc {

// A self-signed P-256 certificate and its key, made for one connection.
class Certificate {
 public:
  [[nodiscard]] static Result<std::shared_ptr<const Certificate>> generate();
  ~Certificate();
  Certificate(const Certificate&) = delete;
  Certificate& operator=(const Certificate&) = delete;

  // SHA-256 of the DER form, upper-case hex pairs joined by ':' (RFC 8122 §5).
  [[nodiscard]] const std::string& fingerprint() const { return fingerprint_; }
  [[nodiscard]] X509* x509() const { return x509_; }
  [[nodiscard]] EVP_PKEY* key() const { return key_; }

 private:
  Certificate(X509* x509, EVP_PKEY* key, std::string fingerprint);
  X509* x509_;
  EVP_PKEY* key_;
  std::string fingerprint_;
};

[[nodiscard]] std::string fingerprint_of(X509* cert);

class DtlsTransport {
 public:
  enum class Role { client, server };

  struct Callbacks {
    // Hands one datagram to the ICE transport; called on any thread.
    std::function<void(std::span<const std::uint8_t>)> send_datagram;
    // The rest run on the thread that feeds input() and on_tick(), with no
    // lock of this transport held.
    std::function<void()> on_connected;
    std::function<void(const std::string& reason)> on_failed;
    std::function<void()> on_closed;  // the peer sent close_notify
    std::function<void(std::span<const std::uint8_t>)> on_data;
  };

  // Largest datagram of a handshake flight.
  static constexpr int kMtu = 1200;

  [[nodiscard]] static Result<std::unique_ptr<DtlsTransport>> create(
      std::shared_ptr<const Certificate> cert, Callbacks callbacks);
  ~DtlsTransport();
  DtlsTransport(const DtlsTransport&) = delete;
  DtlsTransport& operator=(const DtlsTransport&) = delete;

  // Input thread. The peer's certificate must hash to expected_fingerprint.
  void start(Role role, std::string expected_fingerprint);
  struct Input {
    std::size_t records = 0;  // datagrams (records, when coalesced) taken in
    bool foreign = false;     // the read held bytes that are no DTLS record
  };
  // A datagram, or the records of several coalesced in one read.
  Input input(std::span<const std::uint8_t> datagram);
  void on_tick();  // retransmits handshake flights when their timer ran out

  // Any thread.
  [[nodiscard]] Result<void> send(std::span<const std::uint8_t> data);
  void close();  // sends close_notify once
  [[nodiscard]] bool connected() const { return state_.load() == State::connected; }

 private:
  enum class State { idle, handshaking, connected, failed, closed };
  DtlsTransport(std::shared_ptr<const Certificate> cert, Callbacks callbacks);
  static int verify_peer(X509_STORE_CTX* store, void* arg);

  std::shared_ptr<const Certificate> cert_;
  Callbacks cb_;
  std::mutex mutex_;  // guards ssl_ and everything it touches
  SSL_CTX* ctx_ = nullptr;
  SSL* ssl_ = nullptr;
  BIO* bio_ = nullptr;
  std::string expected_fingerprint_;
  bool fingerprint_mismatch_ = false;
  std::atomic<State> state_{State::idle};
};

}  // namespace korvexa::rtc
