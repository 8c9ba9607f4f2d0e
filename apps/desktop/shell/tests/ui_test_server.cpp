// A real backend behind the interface's pages, for their end-to-end tests
// (never part of the program): one or two real engines, each with the
// program's command dispatcher and forwarders, served on a port of 127.0.0.1
// of its own: the embedded page under its policy, `call` as POST /call, the
// events as a server-sent stream at /events. The native dialogs, the
// clipboard and the opener are recording stand-ins that the test answers and
// reads through /test/... (pick: the next picker's paths; save: the next save
// dialog's path or null; settings: a patch applied to the engine; csv: the
// history as the export writes it; log: what the stand-ins were asked).
//
// The engines talk to a signaling service of the server's own on loopback
// (the test service, with its pairing side), as a user's engines talk to
// theirs: pairing codes come from it and sealed signals without a LAN link
// travel through it. With --two the two engines trust each other and also
// reach each other over in-process links and WebRTC on loopback, so run it
// inside a loopback-only network namespace; with --strangers they do not know
// each other yet and have only the service between them.
//
// With --data DIR the engines keep their data and receive folders in DIR
// (DIR/<name>/data, DIR/<name>/received) and the service its port
// (DIR/signal-port), so a server started again on the same folder is the
// same two devices after a restart: the stored settings stand as they were
// left. Without it each run gets fresh temporary folders.
//
// Usage: ui_test_server [--two | --strangers] [--data DIR]. Prints one line
// "ready " + JSON [{port, id, name, receiveDir}] once serving; ends when its
// input closes.

#include <arpa/inet.h>
#include <brotli/decode.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdio>
#include <deque>
#include <fstream>
#include <iostream>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "assets.hpp"
#include "commands.hpp"
#include "db/db.hpp"
#include "forward.hpp"
#include "rt/channel.hpp"
#include "rt/runtime.hpp"
#include "settings/settings.hpp"
#include "signal/pairing.hpp"
#include "support/engine_fixture.hpp"
#include "support/rtc_session_fixture.hpp"
#include "support/signal_server.hpp"

namespace korvexa::shell {
namespace {

namespace fs = std::filesystem;

// Request limits of a server that only a test on this machine talks to.
constexpr std::size_t kHeaderLimit = 64 * 1024;
constexpr std::size_t kBodyLimit = 1024 * 1024;

bool send_all(int fd, std::string_view data) {
  while (!data.empty()) {
    const ssize_t n = ::send(fd, data.data(), data.size(), MSG_NOSIGNAL);
    if (n <= 0) return false;
    data.remove_prefix(static_cast<std::size_t>(n));
  }
  return true;
}

// The desktop around one engine: events go to the open event streams, each
// pick waits for the test's answer, and the clipboard and opener record.
class ServerApp final : public App {
 public:
  struct NoLaunch final : LaunchAtLogin {
    Result<bool> is_enabled() override { return false; }
    Result<> enable() override { return {}; }
    Result<> disable() override { return {}; }
  };

  ServerApp() {
    auto [tx, rx] = rt::unbounded_channel<std::vector<fs::path>>();
    picks_ = std::move(tx);
    picks_rx_ = std::move(rx);
    auto [stx, srx] = rt::unbounded_channel<std::optional<fs::path>>();
    saves_ = std::move(stx);
    saves_rx_ = std::move(srx);
  }

  void add_stream(int fd) {
    std::lock_guard lock(m_);
    streams_.push_back(fd);
  }
  void drop_stream(int fd) {
    std::lock_guard lock(m_);
    std::erase(streams_, fd);
  }
  // The answer of the next picker.
  void answer_pick(std::vector<fs::path> paths) { (void)picks_.try_send(std::move(paths)); }
  // The answer of the next save dialog: a path, or none for a cancel.
  void answer_save(std::optional<fs::path> path) { (void)saves_.try_send(std::move(path)); }
  // What a save dialog proposing this name answers: the test's next answer.
  boost::asio::awaitable<Result<std::optional<fs::path>>> next_save(std::string proposed) {
    record("saving", std::move(proposed));
    std::optional<std::optional<fs::path>> chosen = co_await saves_rx_.recv();
    if (!chosen) co_return fail("dialog: closed");
    co_return std::move(*chosen);
  }
  json::Value log() {
    std::lock_guard lock(m_);
    return log_;
  }

  void emit(std::string_view event, json::Value payload) override {
    const std::string text =
        "event: " + std::string(event) +
        "\ndata: " + payload.dump(-1, ' ', false, json::Value::error_handler_t::replace) + "\n\n";
    std::lock_guard lock(m_);
    for (int fd : streams_)
      (void)send_all(fd, text);
  }
  void show_main_window() override { record("shown", ""); }
  void set_auto_tick(bool) override {}
  Result<> notify(const std::string& title, const std::string& body) override {
    record("notified", title + "|" + body);
    return {};
  }
  LaunchAtLogin& launch_at_login() override { return launch_; }
  boost::asio::awaitable<Result<std::vector<fs::path>>> pick(Pick what) override {
    record("picked", what == Pick::files ? "files" : "folders");
    std::optional<std::vector<fs::path>> chosen = co_await picks_rx_.recv();
    if (!chosen) co_return fail("dialog: closed");
    co_return std::move(*chosen);
  }
  boost::asio::awaitable<Result<std::optional<fs::path>>> save_file(std::string name,
                                                                    SaveFilter) override {
    return next_save(std::move(name));
  }
  boost::asio::awaitable<Result<>> copy_text(std::string text) override {
    record("copied", text);
    co_return Result<>{};
  }
  Result<> open(const std::string& path) override {
    record("opened", path);
    return {};
  }
  Result<> reveal(const std::string& path) override {
    record("revealed", path);
    return {};
  }
  void quit(int) override {}

 private:
  void record(const char* what, std::string text) {
    std::lock_guard lock(m_);
    log_[what].push_back(std::move(text));
  }

  std::mutex m_;
  std::vector<int> streams_;
  json::Value log_ = json::Value::object();
  NoLaunch launch_;
  rt::Sender<std::vector<fs::path>> picks_;
  rt::Receiver<std::vector<fs::path>> picks_rx_;
  rt::Sender<std::optional<fs::path>> saves_;
  rt::Receiver<std::optional<fs::path>> saves_rx_;
};

struct Request {
  std::string method;
  std::string path;
  std::string body;
};

std::optional<Request> read_request(int fd) {
  std::string data;
  std::size_t end = std::string::npos;
  char buf[8192];
  while ((end = data.find("\r\n\r\n")) == std::string::npos) {
    if (data.size() > kHeaderLimit) return std::nullopt;
    const ssize_t n = ::recv(fd, buf, sizeof buf, 0);
    if (n <= 0) return std::nullopt;
    data.append(buf, static_cast<std::size_t>(n));
  }
  Request r;
  const std::string head = data.substr(0, end);
  const std::size_t sp1 = head.find(' ');
  const std::size_t sp2 = head.find(' ', sp1 + 1);
  if (sp1 == std::string::npos || sp2 == std::string::npos) return std::nullopt;
  r.method = head.substr(0, sp1);
  r.path = head.substr(sp1 + 1, sp2 - sp1 - 1);
  r.path = r.path.substr(0, r.path.find_first_of("?#"));
  std::size_t length = 0;
  for (std::size_t at = head.find("\r\n"); at != std::string::npos;
       at = head.find("\r\n", at + 2)) {
    std::string line = head.substr(at + 2, head.find("\r\n", at + 2) - at - 2);
    for (std::size_t i = 0; i < line.size() && line[i] != ':'; ++i)
      line[i] = static_cast<char>(std::tolower(static_cast<unsigned char>(line[i])));
    if (line.starts_with("content-length:")) length = std::stoul(line.substr(15));
  }
  if (length > kBodyLimit) return std::nullopt;
  r.body = data.substr(end + 4);
  while (r.body.size() < length) {
    const ssize_t n = ::recv(fd, buf, sizeof buf, 0);
    if (n <= 0) return std::nullopt;
    r.body.append(buf, static_cast<std::size_t>(n));
  }
  r.body.resize(length);
  return r;
}

void respond(int fd, int status, std::string_view type, std::string_view body,
             std::string_view extra = "") {
  const char* reason = status == 200 ? "OK" : status == 404 ? "Not Found" : "Bad Request";
  std::string head = "HTTP/1.1 " + std::to_string(status) + " " + reason +
                     "\r\nContent-Type: " + std::string(type) +
                     "\r\nContent-Length: " + std::to_string(body.size()) +
                     "\r\nCache-Control: no-store\r\nConnection: close\r\n" + std::string(extra) +
                     "\r\n";
  (void)send_all(fd, head + std::string(body));
}

// One engine's port.
struct Site {
  explicit Site(test::TestEngine& e) : engine(e) {}
  test::TestEngine& engine;
  ServerApp app;
  int listener = -1;
  std::uint16_t port = 0;
};

void serve_asset(int fd, const std::string& path) {
  const assets::Asset* asset = assets::find(path == "/" ? "/index.html" : path);
  if (asset == nullptr) {
    respond(fd, 404, "text/plain", "404");
    return;
  }
  std::string plain(asset->plain_size, '\0');
  std::size_t size = plain.size();
  if (BrotliDecoderDecompress(asset->brotli.size(), asset->brotli.data(), &size,
                              reinterpret_cast<std::uint8_t*>(plain.data())) !=
      BROTLI_DECODER_RESULT_SUCCESS) {
    respond(fd, 400, "text/plain", "corrupt");
    return;
  }
  respond(fd, 200, asset->mime, plain,
          "Content-Security-Policy: " + std::string(assets::policy()) +
              "\r\nX-Content-Type-Options: nosniff\r\n");
}

void handle(Site& site, int fd) {
  std::optional<Request> req = read_request(fd);
  if (!req) {
    ::close(fd);
    return;
  }
  const Engine engine = site.engine.engine();
  if (req->method == "GET" && req->path == "/events") {
    (void)send_all(fd,
                   "HTTP/1.1 200 OK\r\nContent-Type: text/event-stream\r\nCache-Control: "
                   "no-store\r\n\r\n: open\n\n");
    site.app.add_stream(fd);
    char buf[256];
    while (::recv(fd, buf, sizeof buf, 0) > 0) {
    }
    site.app.drop_stream(fd);
  } else if (req->method == "POST" && req->path == "/call") {
    json::Value body = json::Value::parse(req->body, nullptr, false);
    if (!body.is_object() || !body.contains("cmd") || !body["cmd"].is_string()) {
      respond(fd, 400, "text/plain; charset=utf-8", "invalid-args");
    } else {
      commands::Reply reply =
          rt::block_on(commands::call(body["cmd"].get<std::string>(),
                                      body.value("args", json::Value::object()), engine, site.app));
      if (reply) {
        respond(fd, 200, "application/json",
                reply->dump(-1, ' ', false, json::Value::error_handler_t::replace));
      } else {
        respond(fd, 400, "text/plain; charset=utf-8", reply.error());
      }
    }
  } else if (req->method == "POST" && req->path == "/test/pick") {
    json::Value body = json::Value::parse(req->body, nullptr, false);
    site.app.answer_pick(commands::arg_paths(body, "paths"));
    respond(fd, 200, "application/json", "null");
  } else if (req->method == "POST" && req->path == "/test/save") {
    json::Value body = json::Value::parse(req->body, nullptr, false);
    std::optional<std::string> path = commands::arg_opt_str(body, "path");
    site.app.answer_save(path ? std::optional<fs::path>(*path) : std::nullopt);
    respond(fd, 200, "application/json", "null");
  } else if (req->method == "POST" && req->path == "/test/settings") {
    // Settings the page cannot change in a test, a speed limit say.
    json::Value body = json::Value::parse(req->body, nullptr, false);
    if (Result<> r = engine.update_settings(body); r) {
      respond(fd, 200, "application/json", "null");
    } else {
      respond(fd, 400, "text/plain; charset=utf-8", r.error().code);
    }
  } else if (req->method == "GET" && req->path == "/test/csv") {
    Result<std::string> csv = engine.history_csv();
    respond(fd, csv ? 200 : 400, "text/csv; charset=utf-8", csv ? *csv : csv.error().code);
  } else if (req->method == "GET" && req->path == "/test/log") {
    respond(fd, 200, "application/json", site.app.log().dump());
  } else if (req->method == "GET") {
    serve_asset(fd, req->path);
  } else {
    respond(fd, 404, "text/plain", "404");
  }
  ::close(fd);
}

void listen_on_loopback(Site& site) {
  site.listener = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (site.listener < 0 ||
      ::bind(site.listener, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 ||
      ::listen(site.listener, 64) != 0)
    throw std::runtime_error("listen on 127.0.0.1");
  socklen_t len = sizeof addr;
  ::getsockname(site.listener, reinterpret_cast<sockaddr*>(&addr), &len);
  site.port = ntohs(addr.sin_port);
  std::thread([&site] {
    while (true) {
      const int fd = ::accept(site.listener, nullptr, nullptr);
      if (fd < 0) continue;
      std::thread([&site, fd] { handle(site, fd); }).detach();
    }
  }).detach();
}

struct Options {
  bool two = false;
  bool strangers = false;
  std::optional<fs::path> data;
};

// The service's port kept in the data folder, 0 before the first run.
std::uint16_t kept_port(const Options& o) {
  if (!o.data) return 0;
  std::ifstream in(*o.data / "signal-port");
  unsigned port = 0;
  in >> port;
  return port <= 65535 ? static_cast<std::uint16_t>(port) : 0;
}

// An engine on the service: on its first start its settings name the
// service (and English); started again on kept folders it reads what it
// stored.
std::function<void(const fs::path&)> first_settings(const std::string& url) {
  return [url](const fs::path& data_dir) {
    if (fs::exists(data_dir / "korvexa.db")) return;
    Settings settings = Settings::defaults();
    settings.signaling_url = url;
    settings.language = "en";
    Result<Db> db = Db::open(data_dir / "korvexa.db");
    if (!db || !db->set_setting("settings", settings.to_text()))
      throw std::runtime_error("settings");
  };
}

int run(const Options& o) {
  test::SignalServer::Options service_options;
  service_options.port = kept_port(o);
  test::SignalServer service(service_options);
  signal::serve_pairing(service.service());
  if (o.data) {
    fs::create_directories(*o.data);
    std::ofstream(*o.data / "signal-port") << service.port() << "\n";
  }
  std::deque<test::TestEngine> engines;
  const auto add = [&](const std::string& name) {
    engines.emplace_back(name, first_settings(service.url()), [&](EngineConfig& c) {
      if (o.data) {
        c.data_dir = *o.data / name / "data";
        c.default_receive_dir = *o.data / name / "received";
      }
      c.signaling_client = true;
    });
  };
  add("Alpha");
  if (o.two || o.strangers) add("Beta");
  std::optional<test::RtcJoined> joined;
  if (o.two) joined.emplace(engines[0], engines[1]);
  std::deque<Site> sites;
  json::Value ready = json::Value::array();
  for (test::TestEngine& e : engines) {
    Site& site = sites.emplace_back(e);
    listen_on_loopback(site);
    spawn_background_tasks(site.app, e.engine());
    ready.push_back({{"port", site.port},
                     {"id", e.id()},
                     {"name", e.engine().settings().device_name},
                     {"receiveDir", e.engine().dest().native()}});
  }
  std::cout << "ready " << ready.dump() << std::endl;
  std::string line;
  while (std::getline(std::cin, line)) {
  }
  // The engines' tasks hold on to them until the process ends.
  std::_Exit(0);
}

}  // namespace
}  // namespace korvexa::shell

int main(int argc, char** argv) try {
  korvexa::shell::Options o;
  for (int i = 1; i < argc; ++i) {
    const std::string_view arg = argv[i];
    if (arg == "--two") {
      o.two = true;
    } else if (arg == "--strangers") {
      o.strangers = true;
    } else if (arg == "--data" && i + 1 < argc) {
      o.data = argv[++i];
    } else {
      std::fprintf(stderr, "usage: ui_test_server [--two | --strangers] [--data DIR]\n");
      return 2;
    }
  }
  return korvexa::shell::run(o);
} catch (const std::exception& e) {
  std::fprintf(stderr, "ui_test_server: %s\n", e.what());
  return 1;
}
