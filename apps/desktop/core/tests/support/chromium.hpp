#pragma once
// Headless Chromium (Debian's /usr/bin/chromium) as an independent WebRTC
// peer, driven over the DevTools protocol on a pipe (--remote-debugging-pipe:
// JSON messages ended by a NUL byte, commands on fd 3, answers on fd 4). No
// WebSocket client and no node packages are needed. Header-only, so the
// benchmarks can use it; run inside a loopback network namespace
// (loopback_netns.hpp), where Chromium needs --no-sandbox because the
// program is root of its user namespace.

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include "support/child_process.hpp"

extern char** environ;

namespace korvexa::test {

class Chromium {
 public:
  using Json = nlohmann::json;

  // Starts the browser with one empty page attached; throws when it does
  // not come up.
  Chromium() {
    char tmpl[] = "/tmp/kx-chromium-XXXXXX";
    if (mkdtemp(tmpl) == nullptr) throw std::runtime_error("chromium: no temporary folder");
    profile_ = tmpl;
    int to_browser[2], from_browser[2];
    if (pipe2(to_browser, O_CLOEXEC) != 0 || pipe2(from_browser, O_CLOEXEC) != 0)
      throw std::runtime_error("chromium: pipe");
    // Out of the way of 3 and 4, so the dup2s below cannot overwrite one
    // another or land on themselves (which would keep close-on-exec).
    for (int* fd : {&to_browser[0], &to_browser[1], &from_browser[0], &from_browser[1]}) {
      int moved = fcntl(*fd, F_DUPFD_CLOEXEC, 10);
      ::close(*fd);
      *fd = moved;
    }
    std::vector<std::string> args = {
        "chromium",
        "--headless=new",
        "--no-sandbox",
        "--disable-gpu",
        "--remote-debugging-pipe",
        "--user-data-dir=" + profile_.string(),
        "--no-first-run",
        "--no-default-browser-check",
        "--disable-extensions",
        "--disable-background-networking",
        "--disable-component-update",
        "--disable-sync",
        "--disable-dev-shm-usage",
        "--mute-audio",
        // WebRTC on loopback: gather there at all, and show addresses
        // instead of mDNS names, which nobody resolves in the namespace.
        "--allow-loopback-in-peer-connection",
        "--disable-features=WebRtcHideLocalIpsWithMdns",
        "--use-fake-ui-for-media-stream",
        "--use-fake-device-for-media-stream",
        "about:blank",
    };
    std::vector<char*> argv;
    for (auto& a : args)
      argv.push_back(a.data());
    argv.push_back(nullptr);
    const std::string log = (profile_ / "stderr.log").string();
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    posix_spawn_file_actions_adddup2(&fa, to_browser[0], 3);
    posix_spawn_file_actions_adddup2(&fa, from_browser[1], 4);
    posix_spawn_file_actions_addopen(&fa, 1, "/dev/null", O_WRONLY, 0);
    posix_spawn_file_actions_addopen(&fa, 2, log.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    int rc = posix_spawnp(&pid_, "chromium", &fa, nullptr, argv.data(), environ);
    posix_spawn_file_actions_destroy(&fa);
    ::close(to_browser[0]);
    ::close(from_browser[1]);
    out_ = to_browser[1];
    in_ = from_browser[0];
    if (rc != 0) {
      pid_ = -1;
      throw std::runtime_error("chromium: cannot start");
    }
    try {
      // A page from a file: a secure context, unlike about:blank, so that
      // getUserMedia exists (with it granted, Chromium gathers candidates
      // on every interface instead of the default route's, which a
      // loopback-only namespace does not have).
      const auto page = profile_ / "page.html";
      std::FILE* f = std::fopen(page.c_str(), "w");
      if (f == nullptr) throw std::runtime_error("chromium: cannot write the page");
      std::fputs("<!doctype html><title>korvexa test</title>", f);
      std::fclose(f);
      Json target =
          call("Target.createTarget", {{"url", "file://" + page.string()}}, "", kStartTimeout);
      Json attached =
          call("Target.attachToTarget", {{"targetId", target["targetId"]}, {"flatten", true}});
      session_ = attached["sessionId"].get<std::string>();
      // Until the page has loaded, scripts would run in about:blank.
      const auto end = std::chrono::steady_clock::now() + kStartTimeout;
      for (;;) {
        try {
          if (eval("location.protocol === 'file:' && document.readyState === 'complete'")
                  .get<bool>())
            break;
        } catch (const std::runtime_error&) {
          // the context went away while the page loaded
        }
        if (std::chrono::steady_clock::now() > end)
          throw std::runtime_error("chromium: the page did not load");
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
      }
    } catch (...) {
      stop();
      throw;
    }
  }

  ~Chromium() { stop(); }
  Chromium(const Chromium&) = delete;
  Chromium& operator=(const Chromium&) = delete;

  // The browser's main process; its descendants are the rest of it.
  [[nodiscard]] pid_t pid() const { return pid_; }
  // The DevTools session of the page, for commands of its own domains.
  [[nodiscard]] const std::string& session() const { return session_; }

  // Runs a script in the page; a promise is awaited. Returns its value and
  // throws with the page's message when it throws.
  Json eval(const std::string& expression,
            std::chrono::milliseconds timeout = std::chrono::seconds(10)) {
    Json r = call("Runtime.evaluate",
                  {{"expression", expression}, {"awaitPromise", true}, {"returnByValue", true}},
                  session_, timeout);
    if (r.contains("exceptionDetails")) {
      const Json& d = r["exceptionDetails"];
      std::string text = d.value("text", "exception");
      if (d.contains("exception") && d["exception"].contains("description"))
        text += ": " + d["exception"]["description"].get<std::string>();
      throw std::runtime_error("page: " + text);
    }
    const Json& result = r["result"];
    return result.contains("value") ? result["value"] : Json();
  }

  // One DevTools command; waits for its answer, skipping events.
  Json call(const std::string& method, Json params, const std::string& session = "",
            std::chrono::milliseconds timeout = std::chrono::seconds(10)) {
    Json msg = {{"id", ++next_id_}, {"method", method}, {"params", std::move(params)}};
    if (!session.empty()) msg["sessionId"] = session;
    std::string text = msg.dump();
    text.push_back('\0');
    for (std::size_t done = 0; done < text.size();) {
      ssize_t n = ::write(out_, text.data() + done, text.size() - done);
      if (n <= 0) throw std::runtime_error("chromium: pipe closed");
      done += static_cast<std::size_t>(n);
    }
    const auto end = std::chrono::steady_clock::now() + timeout;
    for (;;) {
      Json answer = Json::parse(read_message(end));
      if (!answer.contains("id") || answer["id"] != next_id_) continue;
      if (answer.contains("error"))
        throw std::runtime_error("chromium: " + method + ": " + answer["error"].dump());
      return answer["result"];
    }
  }

 private:
  static constexpr std::chrono::milliseconds kStartTimeout{20000};

  std::string read_message(std::chrono::steady_clock::time_point end) {
    for (;;) {
      if (auto nul = buffer_.find('\0'); nul != std::string::npos) {
        std::string msg = buffer_.substr(0, nul);
        buffer_.erase(0, nul + 1);
        return msg;
      }
      auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
          end - std::chrono::steady_clock::now());
      if (left.count() <= 0) throw std::runtime_error("chromium: no answer in time");
      pollfd p{in_, POLLIN, 0};
      if (::poll(&p, 1, static_cast<int>(left.count())) <= 0) continue;
      char chunk[65536];
      ssize_t n = ::read(in_, chunk, sizeof chunk);
      if (n <= 0) throw std::runtime_error("chromium: exited");
      buffer_.append(chunk, static_cast<std::size_t>(n));
    }
  }

  void stop() {
    if (pid_ > 0) {
      try {
        call("Browser.close", Json::object(), "", std::chrono::seconds(2));
      } catch (const std::exception&) {
      }
      reap_child(pid_, std::chrono::seconds(3));
      pid_ = -1;
    }
    if (out_ >= 0) ::close(out_);
    if (in_ >= 0) ::close(in_);
    out_ = in_ = -1;
    std::error_code ec;
    if (!profile_.empty()) std::filesystem::remove_all(profile_, ec);
  }

  std::filesystem::path profile_;
  pid_t pid_ = -1;
  int out_ = -1, in_ = -1;
  std::string buffer_;
  std::string session_;
  int next_id_ = 0;
};

}  // namespace korvexa::test
