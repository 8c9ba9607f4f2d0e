/*
 * Writes a turnserver configuration into the object's own temporary directory, spawns the server
 * with it and returns from the constructor only once a STUN request has been answered. Tests can
 * therefore use the URL and credentials at once. The destructor body ends the process before the
 * member directory, with its log and pid file, is removed.
 */
#include "support/turn_server.hpp"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <sstream>
#include <stdexcept>
#include <thread>
#include <vector>

#include "base/crypto.hpp"
#include "support/child_process.hpp"

extern char** environ;

namespace korvexa::test {
namespace {

// A STUN Binding request (RFC 8489) answered by the server: it is listening.
bool answers_stun(std::uint16_t port) {
  int fd = ::socket(AF_INET, SOCK_DGRAM, 0);
  if (fd < 0) return false;
  sockaddr_in to{};
  to.sin_family = AF_INET;
  to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  to.sin_port = htons(port);
  std::uint8_t req[20] = {0x00, 0x01, 0x00, 0x00, 0x21, 0x12, 0xA4, 0x42};
  // Bytes 8 to 19 are the transaction ID, filled with 104 up to 247, so each value fits a byte.
  for (int i = 8; i < 20; ++i)
    req[i] = static_cast<std::uint8_t>(i * 13);
  ::sendto(fd, req, sizeof req, 0, reinterpret_cast<sockaddr*>(&to), sizeof to);
  pollfd p{fd, POLLIN, 0};
  bool ok = false;
  // The wait of up to 100 ms also paces the start-up loop that calls this.
  if (::poll(&p, 1, 100) == 1) {
    std::uint8_t resp[512];
    ssize_t n = ::recv(fd, resp, sizeof resp, 0);
    // A reply counts only if it has a full 20-byte header, is a Binding success and echoes our
    // transaction ID.
    ok = n >= 20 && resp[0] == 0x01 && resp[1] == 0x01 && std::memcmp(resp + 8, req + 8, 12) == 0;
  }
  ::close(fd);
  return ok;
}

}  // namespace

TurnServer::TurnServer() : TurnServer(std::string()) {}

TurnServer::TurnServer(std::string shared_secret) : shared_secret_(std::move(shared_secret)) {
  // The password is made in both modes, but the configuration names it only when there is no
  // shared secret.
  auto secret = crypto::random_bytes(16);
  if (!secret) throw std::runtime_error("turn: " + secret.error().code);
  password_ = crypto::hex(*secret);
  const auto conf = dir_ / "turnserver.conf";
  {
    std::ostringstream out;
    out << "listening-ip=127.0.0.1\n"
        << "relay-ip=127.0.0.1\n"
        << "listening-port=" << port_ << "\n"
        << "min-port=50000\nmax-port=50999\n"
        << "allow-loopback-peers\n"
        << "no-multicast-peers\n"
        << "fingerprint\n"
        << "realm=korvexa.test\n";
    // An empty secret selects the fixed user; any other selects time-limited credentials.
    if (shared_secret_.empty())
      out << "lt-cred-mech\n"
          << "user=" << user_ << ":" << password_ << "\n";
    else
      out << "use-auth-secret\n"
          << "static-auth-secret=" << shared_secret_ << "\n";
    out << "userdb=" << (dir_ / "turndb").string() << "\n"
        << "pidfile=" << (dir_ / "turnserver.pid").string() << "\n"
        << "log-file=" << (dir_ / "turnserver.log").string() << "\n"
        << "simple-log\nno-stdout-log\n"
        << "no-tls\nno-dtls\nno-tcp\nno-tcp-relay\nno-cli\nno-rfc5780\n"
        << "no-stun-backward-compatibility\n";
    write_file(conf, out.str());
  }
  std::vector<std::string> args = {"turnserver", "-c", conf.string()};
  std::vector<char*> argv;
  // These pointers lead into the strings of args, which must stay unchanged until the spawn; the
  // list ends with a null pointer.
  for (auto& a : args)
    argv.push_back(a.data());
  argv.push_back(nullptr);
  if (posix_spawnp(&pid_, "turnserver", nullptr, nullptr, argv.data(), environ) != 0) {
    pid_ = -1;
    throw std::runtime_error("turn: cannot start turnserver");
  }
  auto end = std::chrono::steady_clock::now() + std::chrono::seconds(5);
  while (!answers_stun(port_)) {
    int status = 0;
    // An early exit, for instance over a rejected configuration, is reported at once instead of
    // after the five seconds.
    if (waitpid(pid_, &status, WNOHANG) == pid_) {
      pid_ = -1;
      throw std::runtime_error("turn: turnserver exited at start");
    }
    // The destructor does not run when the constructor throws, so the child has to be killed and
    // reaped here.
    if (std::chrono::steady_clock::now() > end) {
      ::kill(pid_, SIGKILL);
      waitpid(pid_, &status, 0);
      pid_ = -1;
      throw std::runtime_error("turn: turnserver does not answer");
    }
  }
}

TurnServer::~TurnServer() {
  if (pid_ <= 0) return;
  ::kill(pid_, SIGTERM);
  reap_child(pid_, std::chrono::seconds(2));
}

}  // namespace korvexa::test
