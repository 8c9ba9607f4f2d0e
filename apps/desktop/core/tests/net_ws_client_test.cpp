// The WebSocket client against the signaling service on 127.0.0.1: plain
// and TLS with certificates made for the test, trusted through
// SSL_CERT_FILE, and the addresses it refuses.

#include <cstdlib>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "net/ws_client.hpp"
#include "rt/runtime.hpp"
#include "support/signal_server.hpp"
#include "support/temp_dir.hpp"

namespace korvexa {
namespace {

using test::SignalServer;

// Connects and reads the first message, all within one task (the client
// belongs to the task that connected). The message's text, or the error.
Result<std::string> first_message(const std::string& url) {
  // The address is a by-value parameter and the lambda captures nothing, so the coroutine frame
  // holds its own copy for as long as it runs.
  return rt::block_on([](std::string u) -> rt::awaitable<Result<std::string>> {
    Result<std::unique_ptr<net::WsClient>> ws = co_await net::ws_connect(u);
    if (!ws) co_return fail(ws.error());
    Result<net::WsMessage> m = co_await (*ws)->read();
    if (!m) co_return fail(m.error());
    co_return m->data;
  }(url));
}

// Points SSL_CERT_FILE at one authority file for the length of a scope and puts the earlier state
// back at its end. The variable belongs to the whole process, so the object has to exist before
// the client connects and two of them must not overlap out of order.
class TrustedCa {
 public:
  explicit TrustedCa(const std::string& file) {
    // Copied into a string before the call below, because setenv may invalidate the pointer that
    // getenv returned.
    if (const char* old = std::getenv("SSL_CERT_FILE")) old_ = old;
    ::setenv("SSL_CERT_FILE", file.c_str(), 1);
  }
  ~TrustedCa() {
    // A variable that was set but empty goes back to empty; one that was absent is removed again.
    if (old_)
      ::setenv("SSL_CERT_FILE", old_->c_str(), 1);
    else
      ::unsetenv("SSL_CERT_FILE");
  }

 private:
  std::optional<std::string> old_;
};

// An error result counts as no challenge and is not dereferenced. The text is parsed without a
// check, so it has to be JSON.
bool is_challenge(const Result<std::string>& m) {
  return m && json::text_field(json::parse(*m).value(), "t") == "challenge";
}

TEST(NetWsClient, PlainConnectionReadsTheChallenge) {
  SignalServer server;
  Result<std::string> m = first_message(server.url());
  ASSERT_TRUE(m) << m.error().code;
  EXPECT_TRUE(is_challenge(m));
}

TEST(NetWsClient, TlsNeedsACertificateFromATrustedAuthorityForTheHost) {
  test::TempDir dir;
  std::filesystem::create_directories(dir / "good");
  std::filesystem::create_directories(dir / "other");
  std::filesystem::create_directories(dir / "ip");
  test::TestPki good = test::make_test_pki((dir / "good").string(), "localhost");
  test::TestPki other_host = test::make_test_pki((dir / "other").string(), "signal.other.test");
  test::TestPki ip = test::make_test_pki((dir / "ip").string(), "127.0.0.1");

  // The host is given apart from the certificate, so that a server can present one made out to
  // another name.
  auto serve = [](const test::TestPki& pki, std::string host) {
    SignalServer::Options o;
    o.cert_file = pki.cert_file;
    o.key_file = pki.key_file;
    o.host = std::move(host);
    return std::make_unique<SignalServer>(std::move(o));
  };

  {
    auto server = serve(good, "localhost");
    TrustedCa trust(good.ca_file);
    Result<std::string> m = first_message(server->url());
    ASSERT_TRUE(m) << m.error().code;
    EXPECT_TRUE(is_challenge(m));
  }
  {
    // The host may also be an IP address, when the certificate was made for that address.
    auto server = serve(ip, "127.0.0.1");
    TrustedCa trust(ip.ca_file);
    EXPECT_TRUE(is_challenge(first_message(server->url())));
  }
  {
    // Signed by an authority nobody trusts here.
    auto server = serve(good, "localhost");
    // The certificate does name localhost, so the authority is the one thing wrong here.
    TrustedCa trust(other_host.ca_file);
    Result<std::string> m = first_message(server->url());
    ASSERT_FALSE(m);
    // Searching backwards from position 0 can match only at the start, so this checks the prefix
    // and leaves the rest of the text open.
    EXPECT_EQ(m.error().code.rfind("tls: ", 0), 0u) << m.error().code;
  }
  {
    // Trusted, but made out to another host.
    auto server = serve(other_host, "localhost");
    TrustedCa trust(other_host.ca_file);
    Result<std::string> m = first_message(server->url());
    ASSERT_FALSE(m);
    EXPECT_EQ(m.error().code.rfind("tls: ", 0), 0u) << m.error().code;
  }
}

TEST(NetWsClient, AddressesItCannotUseAreRefusedBeforeAnyConnection) {
  // In order: another scheme, no host, a port without a host, user information, port 0, a port
  // above 65535, a port that is no number, an unclosed bracket, several colons without brackets,
  // and a scheme in capitals.
  for (const char* url : {"http://127.0.0.1/", "ws://", "ws://:80/", "ws://u@127.0.0.1/",
                          "ws://127.0.0.1:0/", "ws://127.0.0.1:99999/", "ws://127.0.0.1:x/",
                          "ws://[::1/", "ws://a:b:c/", "WS://127.0.0.1/"}) {
    SCOPED_TRACE(url);
    Result<std::string> m = first_message(url);
    ASSERT_FALSE(m);
    EXPECT_EQ(m.error().code, "bad address");
  }
  // The brackets come off the host, the query stays in the target and the fragment is dropped.
  Result<net::WsUrl> u = net::parse_ws_url("wss://[::1]:8443/ws?x=1#frag");
  ASSERT_TRUE(u);
  EXPECT_TRUE(u->secure);
  EXPECT_EQ(u->host, "::1");
  EXPECT_EQ(u->port, "8443");
  EXPECT_EQ(u->target, "/ws?x=1");
  // Without a port or path, ws falls back to port 80 and the target "/".
  u = net::parse_ws_url("ws://localhost");
  ASSERT_TRUE(u);
  EXPECT_EQ(u->port, "80");
  EXPECT_EQ(u->target, "/");
}

}  // namespace
}  // namespace korvexa
