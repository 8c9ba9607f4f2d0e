/*
 * Starts a browser process, finds its page, and then answers each eval() with one command sent and
 * one reply awaited over a hand-written WebSocket client. The constructor writes a throwaway
 * profile, spawns the browser, connects, opens a session and polls until the page has loaded.
 * Every command goes through call(), which frames the JSON with send_text() and reads replies with
 * read_message(); both work on one socket and one receive buffer without a lock, so an object
 * serves one thread at a time. stop() undoes it all, from the destructor or from a constructor
 * that fails after the spawn.
 */
#pragma once
// Headless Firefox ESR (Debian's /usr/bin/firefox-esr) as a second
// independent WebRTC peer, driven over WebDriver BiDi (a WebSocket on
// 127.0.0.1:9222, which is the test's own inside its loopback network
// namespace). Its profile lets it gather on loopback: without the granted
// media permission it gathers only on the default route, which the namespace
// lacks. Header-only, like chromium.hpp, with the same eval().

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <random>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include "support/child_process.hpp"

extern char** environ;

namespace korvexa::test {

class Firefox {
 public:
  using Json = nlohmann::json;

  // Which SCTP stack the browser runs: its default (dcsctp), or usrsctp.
  enum class Sctp { default_stack, usrsctp };

  // Starts the browser with one page loaded; throws when it does not come up.
  explicit Firefox(Sctp sctp = Sctp::default_stack) {
    // mkdtemp replaces the X's in place, so the template must be a writable array and not a string
    // literal.
    char tmpl[] = "/tmp/kx-firefox-XXXXXX";
    if (mkdtemp(tmpl) == nullptr) throw std::runtime_error("firefox: no temporary folder");
    profile_ = tmpl;
    std::ofstream(profile_ / "user.js") << R"(
user_pref("media.peerconnection.ice.loopback", true);
user_pref("media.peerconnection.ice.obfuscate_host_addresses", false);
user_pref("permissions.default.microphone", 1);
user_pref("media.navigator.streams.fake", true);
user_pref("media.navigator.permission.disabled", true);
user_pref("browser.shell.checkDefaultBrowser", false);
user_pref("datareporting.policy.dataSubmissionEnabled", false);
user_pref("toolkit.telemetry.reportingpolicy.firstRun", false);
)";
    if (sctp == Sctp::usrsctp)
      std::ofstream(profile_ / "user.js", std::ios::app)
          << "user_pref(\"media.peerconnection.sctp.use_dcsctp\", false);\n";
    // A page from a file: a secure context, so that getUserMedia exists.
    std::ofstream(profile_ / "page.html") << "<!doctype html><title>korvexa test</title>";
    // The same string is the last browser argument and the key by which the page is found in the
    // context tree below.
    const std::string page = "file://" + (profile_ / "page.html").string();
    std::vector<std::string> args = {"firefox-esr",         "--headless",
                                     "--no-remote",         "--profile",
                                     profile_.string(),     "--remote-debugging-port",
                                     std::to_string(kPort), page};
    // argv holds pointers into args, so args must not change from here until the spawn; envp
    // borrows from env_strings in the same way.
    std::vector<char*> argv;
    for (auto& a : args)
      argv.push_back(a.data());
    argv.push_back(nullptr);
    std::vector<std::string> env_strings = {"HOME=" + profile_.string(), "MOZ_HEADLESS=1"};
    // The inherited HOME is left out, since two HOME entries would leave it to the browser which
    // one counts. With the profile folder as home, it stays away from the user's own files.
    for (char** e = environ; *e != nullptr; ++e)
      if (std::strncmp(*e, "HOME=", 5) != 0) env_strings.emplace_back(*e);
    std::vector<char*> envp;
    for (auto& e : env_strings)
      envp.push_back(e.data());
    envp.push_back(nullptr);
    const std::string log = (profile_ / "stderr.log").string();
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    posix_spawn_file_actions_addopen(&fa, 1, "/dev/null", O_WRONLY, 0);
    // The browser's stderr goes to a log inside the profile, so it disappears with the folder in
    // stop().
    posix_spawn_file_actions_addopen(&fa, 2, log.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    int rc = posix_spawnp(&pid_, "firefox-esr", &fa, nullptr, argv.data(), envp.data());
    posix_spawn_file_actions_destroy(&fa);
    // posix_spawnp returns the error number itself and leaves pid_ unspecified on failure, hence
    // the reset to -1.
    if (rc != 0) {
      pid_ = -1;
      throw std::runtime_error("firefox: cannot start");
    }
    // The destructor does not run for a constructor that throws, so from here on a failure must
    // call stop() itself or the browser would outlive the test.
    try {
      connect_socket();
      // BiDi wants a session before it accepts commands on browsing contexts or scripts. The long
      // timeout covers a browser that is still starting.
      call("session.new", {{"capabilities", Json::object()}}, kStartTimeout);
      const auto end = std::chrono::steady_clock::now() + kStartTimeout;
      for (;;) {
        Json tree = call("browsingContext.getTree", Json::object());
        // The tree may not list the page yet, or still show another URL; context_ then stays empty
        // and the loop tries again. eval() needs context_, so the load check comes second.
        for (const Json& c : tree["contexts"])
          if (c.value("url", "") == page) context_ = c["context"].get<std::string>();
        if (!context_.empty() && eval("document.readyState === 'complete'").get<bool>()) break;
        if (std::chrono::steady_clock::now() > end)
          throw std::runtime_error("firefox: the page did not load");
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
      }
    } catch (...) {
      stop();
      throw;
    }
  }

  ~Firefox() { stop(); }
  Firefox(const Firefox&) = delete;
  Firefox& operator=(const Firefox&) = delete;

  // Runs a script in the page; a promise is awaited. Returns its value (as
  // JSON) and throws with the page's message when it throws.
  Json eval(const std::string& expression,
            std::chrono::milliseconds timeout = std::chrono::seconds(10)) {
    // The page turns the value into JSON text itself, so only a string has to cross BiDi's own
    // value format: "1 + 1" comes back as the string "2" and is parsed to the number 2. undefined
    // has no JSON form and is sent as 'null'.
    const std::string wrapped = "(async () => { const v = await (" + expression +
                                "); return v === undefined ? 'null' : JSON.stringify(v); })()";
    Json r = call("script.evaluate",
                  {{"expression", wrapped},
                   {"target", {{"context", context_}}},
                   {"awaitPromise", true},
                   {"resultOwnership", "none"}},
                  timeout);
    // A script that throws is still a successful command in BiDi, so call() lets it through and it
    // is told apart here by the result's type.
    if (r.value("type", "") == "exception") {
      std::string text = r["exceptionDetails"].value("text", "exception");
      throw std::runtime_error("page: " + text);
    }
    const Json& v = r["result"];
    // JSON.stringify gives undefined for a function, for example; such a result is not a string
    // and becomes a null Json.
    if (v.value("type", "") != "string") return Json();
    return Json::parse(v["value"].get<std::string>());
  }

 private:
  // The port is fixed, so two of these browsers cannot run at once in one network namespace.
  static constexpr int kPort = 9222;
  static constexpr std::chrono::milliseconds kStartTimeout{30000};

  void connect_socket() {
    // One deadline covers both the connection attempts and the HTTP upgrade.
    const auto end = std::chrono::steady_clock::now() + kStartTimeout;
    for (;;) {
      // The port refuses connections until the browser listens on it. Each attempt takes a new
      // socket, because the state of one whose connect failed is unspecified.
      fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
      sockaddr_in a{};
      a.sin_family = AF_INET;
      a.sin_port = htons(kPort);
      a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
      if (::connect(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0) break;
      ::close(fd_);
      fd_ = -1;
      if (std::chrono::steady_clock::now() > end)
        throw std::runtime_error("firefox: no remote agent");
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    const int one = 1;
    // Commands are small and each waits for its answer, so Nagle's algorithm must not hold them
    // back.
    setsockopt(fd_, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    write_all("GET /session HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(kPort) +
              "\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n"
              "Sec-WebSocket-Key: a29ydmV4YS10ZXN0LWtleQ==\r\nSec-WebSocket-Version: 13\r\n\r\n");
    while (buffer_.find("\r\n\r\n") == std::string::npos)
      fill(end);
    const std::size_t head = buffer_.find("\r\n\r\n");
    if (buffer_.compare(0, 12, "HTTP/1.1 101") != 0)
      throw std::runtime_error("firefox: " + buffer_.substr(0, buffer_.find("\r\n")));
    // Only the HTTP head goes; bytes read past it already belong to the first frame.
    buffer_.erase(0, head + 4);
  }

  void write_all(const std::string& bytes) {
    for (std::size_t done = 0; done < bytes.size();) {
      // send may take only part of the bytes, hence the loop. MSG_NOSIGNAL makes a closed
      // connection an error here instead of a SIGPIPE that would kill the test.
      ssize_t n = ::send(fd_, bytes.data() + done, bytes.size() - done, MSG_NOSIGNAL);
      if (n <= 0) throw std::runtime_error("firefox: connection closed");
      done += static_cast<std::size_t>(n);
    }
  }

  // Appends what one recv gives, which may be less than the caller needs, so callers loop on their
  // own condition. Throws once the deadline has passed or the connection has ended.
  void fill(std::chrono::steady_clock::time_point end) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
        end - std::chrono::steady_clock::now());
    if (left.count() <= 0) throw std::runtime_error("firefox: no answer in time");
    pollfd p{fd_, POLLIN, 0};
    // A timeout or an interrupted poll returns with nothing added; the caller's next round throws
    // if the time is up.
    if (::poll(&p, 1, static_cast<int>(left.count())) <= 0) return;
    char chunk[65536];
    ssize_t n = ::recv(fd_, chunk, sizeof chunk, 0);
    if (n <= 0) throw std::runtime_error("firefox: exited");
    buffer_.append(chunk, static_cast<std::size_t>(n));
  }

  // One masked text frame (RFC 6455 §5.2), as a client must send.
  void send_text(const std::string& text) {
    // 0x81 is the final-fragment bit plus opcode 1, text.
    std::string frame(1, static_cast<char>(0x81));
    const std::size_t n = text.size();
    // Lengths below 126 fit in the second byte; 126 and 127 there announce a 16-bit or 64-bit
    // big-endian length. 200 bytes give 0xFE, 0x00, 0xC8, where 0xFE is the mask bit plus 126.
    if (n < 126) {
      frame.push_back(static_cast<char>(0x80 | n));
    } else if (n < 65536) {
      frame.push_back(static_cast<char>(0x80 | 126));
      frame.push_back(static_cast<char>(n >> 8));
      frame.push_back(static_cast<char>(n));
    } else {
      frame.push_back(static_cast<char>(0x80 | 127));
      for (int i = 7; i >= 0; --i)
        frame.push_back(static_cast<char>(static_cast<std::uint64_t>(n) >> (8 * i)));
    }
    // The key travels in the frame, so the receiver can undo any key and a constant one will do.
    const char mask[4] = {0x6b, 0x78, 0x31, 0x39};
    frame.append(mask, 4);
    for (std::size_t i = 0; i < n; ++i)
      frame.push_back(static_cast<char>(text[i] ^ mask[i % 4]));
    write_all(frame);
  }

  // The next whole message from the browser (unmasked frames, continuations
  // joined, control frames skipped).
  std::string read_message(std::chrono::steady_clock::time_point end) {
    std::string message;
    for (;;) {
      while (buffer_.size() < 2)
        fill(end);
      const auto b0 = static_cast<std::uint8_t>(buffer_[0]);
      // The top bit is the mask flag, which a server leaves clear; the other seven are the length
      // or the 126/127 marker.
      std::uint64_t n = static_cast<std::uint8_t>(buffer_[1]) & 0x7f;
      std::size_t at = 2;
      if (n >= 126) {
        const std::size_t width = n == 126 ? 2 : 8;
        while (buffer_.size() < 2 + width)
          fill(end);
        n = 0;
        for (std::size_t i = 0; i < width; ++i)
          n = n << 8 | static_cast<std::uint8_t>(buffer_[2 + i]);
        at += width;
      }
      // The frame is consumed only when it is complete, so buffer_ starts at a frame boundary on
      // each round.
      while (buffer_.size() < at + n)
        fill(end);
      // Opcodes from 8 up are control frames. They may arrive between the fragments of a message
      // and carry the final bit themselves, so they must neither add to the message nor end it.
      const bool control = (b0 & 0x08) != 0;
      if (!control) message.append(buffer_, at, n);
      buffer_.erase(0, at + n);
      if (!control && (b0 & 0x80)) return message;
    }
  }

  Json call(const std::string& method, Json params,
            std::chrono::milliseconds timeout = std::chrono::seconds(10)) {
    Json msg = {{"id", ++next_id_}, {"method", method}, {"params", std::move(params)}};
    send_text(msg.dump());
    const auto end = std::chrono::steady_clock::now() + timeout;
    for (;;) {
      Json answer = Json::parse(read_message(end));
      // Events carry no id, and a late answer to a command that timed out carries an older one;
      // both are dropped.
      if (!answer.contains("id") || answer["id"] != next_id_) continue;
      if (answer.value("type", "") == "error")
        throw std::runtime_error("firefox: " + method + ": " + answer.dump());
      return answer["result"];
    }
  }

  void stop() {
    if (pid_ > 0) {
      if (fd_ >= 0) {
        // An exception leaving the destructor would end the program, and a browser that does not
        // answer is ended by the signal below anyway.
        try {
          call("browser.close", Json::object(), std::chrono::seconds(2));
        } catch (const std::exception&) {
        }
      }
      ::kill(pid_, SIGTERM);
      reap_child(pid_, std::chrono::seconds(5));
      pid_ = -1;
    }
    if (fd_ >= 0) ::close(fd_);
    fd_ = -1;
    // The folder goes after the browser was reaped, as it writes there while running. The
    // error_code overload reports a failure without throwing.
    std::error_code ec;
    if (!profile_.empty()) std::filesystem::remove_all(profile_, ec);
  }

  std::filesystem::path profile_;
  pid_t pid_ = -1;
  int fd_ = -1;
  // Bytes received but not yet consumed; may hold part of a frame or several.
  std::string buffer_;
  // The page's browsing context id; empty until the constructor finds it.
  std::string context_;
  int next_id_ = 0;
};

}  // namespace korvexa::test
