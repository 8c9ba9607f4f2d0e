// The signaling service as devices see it over real WebSockets on
// 127.0.0.1: the hello it accepts, replaced connections, presence and
// signals only between devices that list each other, and its limits.

#include <chrono>
#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "base/clock.hpp"
#include "identity/identity.hpp"
#include "net/ws_client.hpp"
#include "rt/runtime.hpp"
#include "rt/time.hpp"
#include "support/rt_wait.hpp"
#include "support/signal_server.hpp"
#include "support/temp_dir.hpp"

namespace korvexa {
namespace {

using namespace std::chrono_literals;
using test::SignalServer;

Identity make_identity(const test::TempDir& dir, const std::string& name) {
  std::filesystem::create_directories(dir / name);
  return Identity::load_or_create(dir / name, nullptr).value();
}

// One device's connection, driven from inside one task.
struct Device {
  const Identity& id;
  std::unique_ptr<net::WsClient> ws;

  // The next text message within 5 s, parsed; none when the connection
  // ended or stayed silent.
  rt::awaitable<std::optional<json::Value>> next(rt::Duration limit = 5s) {
    auto m = co_await rt::timeout(limit, ws->read());
    if (!m || !*m) co_return std::nullopt;
    Result<json::Value> v = json::parse((*m)->data);
    if (!v) co_return std::nullopt;
    co_return std::move(*v);
  }
  // Whether anything (a message or the end) comes within `ms` of real time;
  // for tests on the manual clock.
  rt::awaitable<bool> hears_within(std::chrono::milliseconds ms) {
    auto r = co_await rt::first_of(ws->read(), test::real_delay(ms));
    co_return r.index() == 0;
  }
  // The next message of type t, skipping others.
  rt::awaitable<std::optional<json::Value>> next_of(std::string t) {
    for (int i = 0; i < 20; ++i) {
      std::optional<json::Value> m = co_await next();
      if (!m) co_return std::nullopt;
      if (json::text_field(*m, "t") == t) co_return m;
    }
    co_return std::nullopt;
  }
  rt::awaitable<bool> send(const json::SortedValue& message) {
    std::string text = json::dump(message);
    co_return (co_await ws->write_text(std::move(text))).has_value();
  }
  json::SortedValue hello(const std::string& nonce) const {
    std::string text = "korvexa-auth-v1\n" + nonce + "\n" + id.device_id();
    return json::SortedValue{{"deviceId", id.device_id()},
                             {"info", {{"name", "D"}, {"os", "Linux"}, {"type", "desktop"}}},
                             {"publicKey", id.public_key()},
                             {"sig", id.sign(text)},
                             {"t", "hello"},
                             {"v", 1}};
  }
};

// Connects and reads the challenge.
rt::awaitable<std::optional<std::pair<Device, std::string>>> connect(const SignalServer& server,
                                                                     const Identity& id) {
  Result<std::unique_ptr<net::WsClient>> ws = co_await net::ws_connect(server.url());
  if (!ws) co_return std::nullopt;
  Device d{id, std::move(*ws)};
  std::optional<json::Value> challenge = co_await d.next();
  if (!challenge || json::text_field(*challenge, "t") != "challenge") co_return std::nullopt;
  std::string nonce = json::text_field(*challenge, "nonce");
  co_return std::make_pair(std::move(d), std::move(nonce));
}

// Connects, says hello and waits for the welcome.
rt::awaitable<std::optional<Device>> welcomed(const SignalServer& server, const Identity& id) {
  auto c = co_await connect(server, id);
  if (!c) co_return std::nullopt;
  Device d = std::move(c->first);
  if (!co_await d.send(d.hello(c->second))) co_return std::nullopt;
  if (!co_await d.next_of("welcome")) co_return std::nullopt;
  co_return std::move(d);
}

json::SortedValue presence(const std::string& one, const std::string& two = "") {
  std::vector<std::string> ids{one};
  if (!two.empty()) ids.push_back(two);
  return json::SortedValue{{"ids", ids}, {"t", "presence"}};
}

// Built outside the coroutines: g++ 12 miscompiles braced lists there.
json::SortedValue ping_message() {
  return json::SortedValue{{"t", "ping"}};
}

TEST(SignalService, HelloIsCheckedAndWelcomeCarriesTheIceServersWithTurnCredentials) {
  test::TempDir dir;
  Identity a = make_identity(dir, "a"), b = make_identity(dir, "b");
  SignalServer::Options options;
  options.ice_servers = json::parse(R"([{"urls":"stun:s.example:3478"}])").value();
  options.turn = signal::TurnConfig{{"turn:t.example:3478"}, "shared", std::chrono::seconds(600)};
  SignalServer server(std::move(options));

  struct Case {
    const char* name;
    std::function<void(json::SortedValue&, const std::string& nonce)> spoil;
  };
  const std::vector<Case> refused = {
      {"version 2", [](json::SortedValue& h, const std::string&) { h["v"] = 2; }},
      {"version as text", [](json::SortedValue& h, const std::string&) { h["v"] = "1"; }},
      {"id of another key",
       [&](json::SortedValue& h, const std::string&) { h["deviceId"] = b.device_id(); }},
      {"signature over another nonce",
       [&](json::SortedValue& h, const std::string&) {
         h["sig"] = a.sign("korvexa-auth-v1\nother\n" + a.device_id());
       }},
      {"another device's key and id",
       [&](json::SortedValue& h, const std::string& nonce) {
         h["publicKey"] = b.public_key();
         h["deviceId"] = b.device_id();
         (void)nonce;
       }},
      {"no signature", [](json::SortedValue& h, const std::string&) { h.erase("sig"); }},
  };
  rt::block_on([&]() -> rt::awaitable<void> {
    // No SCOPED_TRACE here: the task moves between threads, and the trace
    // stack is the thread's.
    for (const Case& c : refused) {
      auto conn = co_await connect(server, a);
      EXPECT_TRUE(conn) << c.name;
      if (!conn) co_return;
      Device d = std::move(conn->first);
      json::SortedValue h = d.hello(conn->second);
      c.spoil(h, conn->second);
      EXPECT_TRUE(co_await d.send(h));
      std::optional<json::Value> answer = co_await d.next();
      EXPECT_TRUE(answer && json::dump(*answer) == R"({"code":"bad-hello","t":"error"})") << c.name;
      EXPECT_FALSE(co_await d.next()) << c.name;  // and the connection ends
    }

    // Before a hello, other messages get nothing.
    auto conn = co_await connect(server, a);
    EXPECT_TRUE(conn);
    if (!conn) co_return;
    Device d = std::move(conn->first);
    EXPECT_TRUE(co_await d.send(ping_message()));
    EXPECT_FALSE(co_await d.next(200ms));
    EXPECT_TRUE(co_await d.send(d.hello(conn->second)));
    std::optional<json::Value> welcome = co_await d.next();
    EXPECT_TRUE(welcome);
    if (!welcome) co_return;
    EXPECT_EQ(json::text_field(*welcome, "t"), "welcome");
    const json::Value& ice = (*welcome)["iceServers"];
    EXPECT_EQ(ice.size(), 2u);
    EXPECT_EQ(json::dump(ice[0]), R"({"urls":"stun:s.example:3478"})");
    std::string username = json::text_field(ice[1], "username");
    std::int64_t expiry = std::stoll(username.substr(0, username.find(':')));
    EXPECT_EQ(username.substr(username.find(':') + 1), a.device_id());
    EXPECT_NEAR(static_cast<double>(expiry), static_cast<double>(now_ms() / 1000 + 600), 5);
    EXPECT_EQ(json::text_field(ice[1], "credential").size(), 28u);  // base64 of 20 bytes

    EXPECT_TRUE(co_await d.send(ping_message()));
    std::optional<json::Value> pong = co_await d.next();
    EXPECT_TRUE(pong && json::dump(*pong) == R"({"t":"pong"})");
  }());
}

TEST(SignalService, ASecondConnectionOfADeviceReplacesTheFirst) {
  test::TempDir dir;
  Identity a = make_identity(dir, "a");
  SignalServer server;
  rt::block_on([&]() -> rt::awaitable<void> {
    std::optional<Device> first = co_await welcomed(server, a);
    std::optional<Device> second = co_await welcomed(server, a);
    EXPECT_TRUE(first && second);
    if (!first || !second) co_return;
    std::optional<json::Value> told = co_await first->next();
    EXPECT_TRUE(told && json::dump(*told) == R"({"code":"replaced","t":"error"})");
    EXPECT_FALSE(co_await first->next());
    EXPECT_TRUE(co_await second->send(ping_message()));
    EXPECT_TRUE(co_await second->next_of("pong"));
  }());
}

TEST(SignalService, PresenceAndSignalsOnlyBetweenDevicesThatListEachOther) {
  test::TempDir dir;
  Identity a = make_identity(dir, "a"), b = make_identity(dir, "b"), c = make_identity(dir, "c");
  SignalServer server;
  auto peer = [](const Identity& who, bool online) {
    return json::dump(
        json::SortedValue{{"id", who.device_id()}, {"online", online}, {"t", "peer"}});
  };
  const json::SortedValue to_b_signal{
      {"payload", "sealed-1"}, {"t", "signal"}, {"to", b.device_id()}};
  const json::SortedValue to_a_signal{
      {"payload", "sealed-2"}, {"t", "signal"}, {"to", a.device_id()}};
  std::vector<std::string> want = {peer(a, true), peer(c, false)};
  std::sort(want.begin(), want.end());
  rt::block_on([&]() -> rt::awaitable<void> {
    std::optional<Device> da = co_await welcomed(server, a);
    std::optional<Device> db = co_await welcomed(server, b);
    std::optional<Device> dc = co_await welcomed(server, c);
    EXPECT_TRUE(da && db && dc);
    if (!da || !db || !dc) co_return;

    // A lists B before B lists A: B is not shown online to A yet.
    EXPECT_TRUE(co_await da->send(presence(b.device_id())));
    std::optional<json::Value> m = co_await da->next();
    EXPECT_TRUE(m && json::dump(*m) == peer(b, false));
    // B lists A and C: B hears A is online, A hears B is; C, which lists
    // nobody, is shown offline to B.
    EXPECT_TRUE(co_await db->send(presence(a.device_id(), c.device_id())));
    std::vector<std::string> to_b;
    for (int i = 0; i < 2; ++i) {
      m = co_await db->next();
      if (m) to_b.push_back(json::dump(*m));
    }
    std::sort(to_b.begin(), to_b.end());
    EXPECT_EQ(to_b, want);
    m = co_await da->next();
    EXPECT_TRUE(m && json::dump(*m) == peer(b, true));
    // C lists B, which lists C: each now shows the other online.
    EXPECT_TRUE(co_await dc->send(presence(b.device_id())));
    m = co_await dc->next();
    EXPECT_TRUE(m && json::dump(*m) == peer(b, true));
    m = co_await db->next();
    EXPECT_TRUE(m && json::dump(*m) == peer(c, true));

    // Signals pass between A and B unchanged; C cannot reach A, which does
    // not list it.
    EXPECT_TRUE(co_await da->send(to_b_signal));
    m = co_await db->next();
    EXPECT_TRUE(m && json::dump(*m) == R"({"payload":"sealed-1","t":"signal"})");
    EXPECT_TRUE(co_await dc->send(to_a_signal));
    EXPECT_FALSE(co_await da->next(200ms));

    // B leaves: the devices it listed and that list it hear it is offline.
    db.reset();
    m = co_await da->next();
    EXPECT_TRUE(m && json::dump(*m) == peer(b, false));
    m = co_await dc->next();
    EXPECT_TRUE(m && json::dump(*m) == peer(b, false));
  }());
}

TEST(SignalService, ConnectionsPerAddressAndMessageSizesAreBounded) {
  test::TempDir dir;
  Identity a = make_identity(dir, "a");
  SignalServer::Options options;
  options.limits.per_address = 2;
  options.limits.max_message = 4096;
  SignalServer server(std::move(options));
  const json::SortedValue big{{"pad", std::string(5000, 'p')}, {"t", "x"}};
  rt::block_on([&]() -> rt::awaitable<void> {
    auto first = co_await connect(server, a);
    auto second = co_await connect(server, a);
    EXPECT_TRUE(first && second);
    Result<std::unique_ptr<net::WsClient>> third = co_await net::ws_connect(server.url());
    EXPECT_FALSE(third);  // refused before the upgrade
    if (!first || !second) co_return;
    second.reset();
    // The slot is free again once the service has seen the end.
    bool admitted = false;
    for (int i = 0; i < 100 && !admitted; ++i) {
      co_await rt::sleep(10ms);
      auto again = co_await connect(server, a);
      admitted = again.has_value();
    }
    EXPECT_TRUE(admitted);

    Device d = std::move(first->first);
    // The service may end the connection while the frame is still going out.
    (void)co_await d.send(big);
    EXPECT_FALSE(co_await d.next());  // too large: dropped
  }());
}

}  // namespace
}  // namespace korvexa

#include "signal/options.hpp"

namespace korvexa {
namespace {

TEST(SignalService, CommandLineOfTheService) {
  test::TempDir dir;
  const std::string secret_file = (dir / "secret").string();
  {
    std::FILE* f = std::fopen(secret_file.c_str(), "w");
    ASSERT_NE(f, nullptr);
    std::fputs("s3cret\n", f);
    std::fclose(f);
  }
  Result<signal::Config> c = signal::parse_options(
      {"--listen", "[::]:8443", "--stun", "stun:s:3478", "--turn-url", "turn:t:3478",
       "--turn-secret-file", secret_file, "--turn-ttl", "600", "--max-per-address", "4"});
  ASSERT_TRUE(c) << c.error().code;
  EXPECT_EQ(c->address, "::");
  EXPECT_EQ(c->port, 8443);
  EXPECT_EQ(json::dump(c->ice_servers), R"([{"urls":"stun:s:3478"}])");
  ASSERT_TRUE(c->turn);
  EXPECT_EQ(c->turn->secret, "s3cret");  // the file's line, without its end
  EXPECT_EQ(c->turn->ttl, std::chrono::seconds(600));
  EXPECT_EQ(c->limits.per_address, 4u);

  const std::vector<std::pair<std::vector<std::string>, std::string>> refused = {
      {{"--listen", "8080"}, "--listen: not address:port"},
      {{"--listen", "127.0.0.1:99999"}, "--listen: not a number"},
      {{"--cert", "c.pem"}, "--cert and --key go together"},
      {{"--turn-url", "turn:t:3478"}, "--turn-url needs --turn-secret-file or KORVEXA_TURN_SECRET"},
      {{"--max-per-address", "0"}, "--max-per-address: not a positive number"},
      {{"--stun"}, "--stun: needs a value"},
      {{"--bogus", "1"}, "--bogus: unknown option"},
  };
  for (const auto& [args, error] : refused) {
    Result<signal::Config> r = signal::parse_options(args);
    ASSERT_FALSE(r) << error;
    EXPECT_EQ(r.error().code, error);
  }
}

}  // namespace
}  // namespace korvexa

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

namespace korvexa {
namespace {

// A TCP connection to the service that never says anything.
int mute_connection(std::uint16_t port) {
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in to{};
  to.sin_family = AF_INET;
  to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  to.sin_port = htons(port);
  if (::connect(fd, reinterpret_cast<sockaddr*>(&to), sizeof to) != 0) {
    ::close(fd);
    return -1;
  }
  return fd;
}

// Whether the service ended the connection within `ms` of real time.
bool ended_within(int fd, int ms) {
  pollfd p{fd, POLLIN, 0};
  if (::poll(&p, 1, ms) != 1) return false;
  char byte = 0;
  return ::recv(fd, &byte, 1, 0) <= 0;
}

TEST(SignalService, ConnectionsThatStayQuietAreClosed) {
  clock::Manual manual;
  SignalServer::Options options;
  options.limits.handshake = std::chrono::seconds(10);
  options.limits.idle = std::chrono::seconds(150);
  SignalServer server(std::move(options));

  // No upgrade within 10 s.
  int fd = mute_connection(server.port());
  ASSERT_GE(fd, 0);
  EXPECT_FALSE(ended_within(fd, 50));
  manual.advance(9s);
  EXPECT_FALSE(ended_within(fd, 50));
  manual.advance(2s);
  EXPECT_TRUE(ended_within(fd, 5000));
  ::close(fd);

  // Upgraded, then silent for 150 s; a message starts the time again.
  test::TempDir dir;
  Identity a = make_identity(dir, "a");
  rt::block_on([&]() -> rt::awaitable<void> {
    auto conn = co_await connect(server, a);
    EXPECT_TRUE(conn);
    if (!conn) co_return;
    Device d = std::move(conn->first);
    manual.advance(100s);
    EXPECT_TRUE(co_await d.send(ping_message()));  // not welcomed: no answer, but heard
    EXPECT_FALSE(co_await d.hears_within(100ms));
    manual.advance(100s);  // 100 s after the message
    EXPECT_FALSE(co_await d.hears_within(100ms));
    manual.advance(60s);
    EXPECT_TRUE(co_await d.hears_within(5000ms));  // the end
  }());
  EXPECT_TRUE(server.wait_closed(1));  // the upgraded one; the mute one never opened
}

}  // namespace
}  // namespace korvexa
