/*
 * Runs one file share at a time over HTTP: start() ends the share before it, scans the paths,
 * binds a port, fills a Share and puts it into the engine's slot, then spawns share_task, which
 * serves the routes until the server ends, a stop is raised or the idle watch gives up. That slot
 * decides what counts as running: stopped() and admits() compare against it, and share_task
 * empties it at the end. Requests report through Busy and touch(), whose counter and time the idle
 * watch reads.
 */
#include "share/share.hpp"

#include <algorithm>
#include <array>
#include <chrono>
#include <mutex>
#include <random>
#include <utility>
#include <variant>

#include <boost/asio/ip/tcp.hpp>

#include "base/base64url.hpp"
#include "base/clock.hpp"
#include "base/crypto.hpp"
#include "base/log.hpp"
#include "engine/inner.hpp"
#include "rt/blocking_result.hpp"
#include "rt/runtime.hpp"
#include "rt/time.hpp"
#include "share/download.hpp"
#include "share/page.hpp"
#include "share/upload.hpp"
#include "share/zip.hpp"
#include "transfer/chunker.hpp"

namespace korvexa::share {
namespace {

namespace asio = boost::asio;
using asio::ip::tcp;
namespace fs = std::filesystem;

constexpr std::chrono::seconds kIdleCheck{15};

spdlog::logger& logger() {
  return log::target("korvexa_core::share");
}

std::mutex random_mutex;
RandomSource random_override;

Result<> fill_random(std::span<std::uint8_t> out) {
  {
    // The override runs while the mutex is held, so it must not call set_random_source(), which
    // takes the same non-recursive mutex.
    std::lock_guard lock(random_mutex);
    if (random_override) return random_override(out);
  }
  return crypto::fill_random(out);
}

// The first free port of the range, else one the system chooses.
std::optional<tcp::acceptor> listen(const asio::any_io_executor& ex) {
  // Ten ports from 48620 to 48629, then 0, with which bind lets the system pick a free one.
  std::array<std::uint16_t, kPortCount + 1> ports{};
  for (std::uint16_t i = 0; i < kPortCount; ++i)
    ports[i] = static_cast<std::uint16_t>(kFirstPort + i);
  ports[kPortCount] = 0;
  for (std::uint16_t port : ports) {
    tcp::acceptor a(ex);
    boost::system::error_code ec;
    a.open(tcp::v4(), ec);
    if (ec) continue;
    // Connections of an ended share in TIME_WAIT must not keep a new share
    // off its port; a port another socket listens on still counts as taken.
    a.set_option(asio::socket_base::reuse_address(true), ec);
    a.bind(tcp::endpoint(asio::ip::address_v4::any(), port), ec);
    if (ec) continue;
    a.listen(asio::socket_base::max_listen_connections, ec);
    if (ec) continue;
    return a;
  }
  return std::nullopt;
}

// What ended a share's server task: its server (with the server's
// outcome), its stop, or its idle watch.
struct Ended {
  Result<> server;
};

// A request in progress holds the share open however old last_activity is. With none, the share
// ends at the first check after kIdleMs have passed since the last touch(), so up to 15 seconds
// late.
asio::awaitable<Ended> idle_watch(SharePtr share) {
  while (true) {
    co_await rt::sleep(kIdleCheck);
    share->engine->changed();
    if (share->active.load() == 0 &&
        now_ms() > share->last_activity.load(std::memory_order_relaxed) + kIdleMs)
      co_return Ended{};
  }
}

asio::awaitable<Ended> stop_wait(SharePtr share) {
  co_await share->stop.wait();
  co_return Ended{};
}

asio::awaitable<Ended> serving(tcp::acceptor acceptor, std::shared_ptr<const net::http::Router> r) {
  co_return Ended{co_await net::http::serve(std::move(acceptor), std::move(r))};
}

asio::awaitable<void> share_task(tcp::acceptor acceptor, std::shared_ptr<const net::http::Router> r,
                                 SharePtr share) {
  // Of several ends ready at once the first listed wins: list them in an
  // order drawn at random, so none is favoured.
  std::array<asio::awaitable<Ended>, 3> ends = {serving(std::move(acceptor), std::move(r)),
                                                stop_wait(share), idle_watch(share)};
  std::array<std::size_t, 3> order = {0, 1, 2};
  std::shuffle(order.begin(), order.end(), std::minstd_rand(std::random_device{}()));
  auto first = co_await rt::first_of(std::move(ends[order[0]]), std::move(ends[order[1]]),
                                     std::move(ends[order[2]]));
  const Ended ended = std::visit([](Ended& e) { return std::move(e); }, first);
  if (!ended.server) logger().warn("share: {}", ended.server.error().code);
  std::shared_ptr<Inner> engine = share->engine;
  // By now a later start() may have stored its own share, so the slot is emptied only if it still
  // holds this one. Share and engine point at each other, and emptying the slot breaks that cycle.
  engine->share.with([&](std::shared_ptr<korvexa::Share>& slot) {
    if (slot.get() == share.get()) slot.reset();
  });
  engine->changed();
}

}  // namespace

void Share::touch() noexcept {
  last_activity.store(now_ms(), std::memory_order_relaxed);
}

ShareView Share::view() const {
  ShareView v;
  for (const InterfaceAddress& a : addresses())
    v.addresses.push_back(ShareAddress{
        a.name, "http://" + dotted(a.address) + ":" + std::to_string(port) + "/" + token + "/"});
  v.name = name;
  v.files = static_cast<std::uint32_t>(files.size());
  v.total = total;
  v.upload = upload;
  v.expires_at = last_activity.load(std::memory_order_relaxed) + kIdleMs;
  v.downloads = downloads.load();
  v.uploads = uploads.load();
  v.active = active.load();
  return v;
}

Busy::Busy(SharePtr share) : share_(std::move(share)) {
  share_->active.fetch_add(1);
  share_->engine->changed();
}

Busy::~Busy() {
  // The move leaves share_ null, so however often the guard is handed on, the count falls once.
  if (!share_) return;  // moved from
  share_->active.fetch_sub(1);
  // The idle hour counts from the end of the request, since a long one may have begun over an hour
  // ago.
  share_->touch();
  share_->engine->changed();
}

bool stopped(const Share& share) {
  // Every share has a token of its own, so the running share is this one
  // exactly when it is this very object.
  return share.engine->share.with(
      [&](std::shared_ptr<korvexa::Share>& slot) { return slot.get() != &share; });
}

bool admits(const Share& share, std::string_view t) {
  const bool running = !stopped(share);
  if (t.size() != share.token.size()) return false;
  const bool same = crypto::constant_time_equal(crypto::as_bytes(t), crypto::as_bytes(share.token));
  return running && same;
}

net::http::Response not_found() {
  return net::http::text(404, "404");
}

// The token is part of the URL, so no-referrer keeps it out of the Referer header of links
// followed from here. nosniff holds the browser to the declared type, no-store keeps the response
// out of caches and DENY keeps it out of frames.
net::http::Response& secure(net::http::Response& r) {
  r.set("x-content-type-options", "nosniff");
  r.set("referrer-policy", "no-referrer");
  r.set("cache-control", "no-store");
  r.set("x-frame-options", "DENY");
  return r;
}

// Each handler holds its own SharePtr, so a request still running after the share has left the
// slot works on a valid object; upload() and all_zip() turn new requests away then through
// admits().
net::http::Router router(const SharePtr& share) {
  net::http::Router r;
  r.get("/{t}/", [share](net::http::Request& q) { return page(share, q); });
  r.get("/{t}/f/{i:u64}", [share](net::http::Request& q) { return file(share, q); });
  r.get("/{t}/all.zip", [share](net::http::Request& q) { return all_zip(share, q); });
  r.put("/{t}/up/{name}", [share](net::http::Request& q) { return upload(share, q); });
  return r;
}

void set_random_source(RandomSource source) {
  std::lock_guard lock(random_mutex);
  random_override = std::move(source);
}

asio::awaitable<Result<>> start(std::shared_ptr<Inner> engine, std::vector<fs::path> paths,
                                bool upload) {
  // The old share is stopped before any check, so a start that then fails does not bring it back.
  engine->stop_share();

  bool one_folder = false;
  if (paths.size() == 1) {
    std::error_code ec;
    one_folder = fs::is_directory(paths.front(), ec) && !ec;
  }
  if (paths.empty() && !upload) co_return fail("nothing-staged");

  auto job = [&paths] { return chunker::scan(paths); };  // named: see rt/blocking_result.hpp
  Result<Result<chunker::Scan>> task = co_await rt::blocking_result("scan", std::move(job));
  if (!task) co_return fail(task.error());
  if (!*task) co_return fail(task->error());
  chunker::Scan& scan = **task;

  std::optional<tcp::acceptor> acceptor = listen(rt::current_runtime().executor());
  if (!acceptor) co_return fail("share-port");
  if (addresses().empty()) co_return fail("share-no-network");

  auto share = std::make_shared<Share>();
  for (std::size_t i = 0; i < scan.items.size(); ++i) {
    const protocol::ManifestItem& item = scan.items[i];
    if (item.is_dir())
      share->dirs.push_back(item.p);
    else
      share->files.push_back(SharedFile{item.p, scan.paths[i], item.s, item.m});
  }
  // The top segment of the first file's path, "photos" for "photos/trip/a.jpg"; a name without a
  // slash is taken whole, since substr clips npos to the end.
  std::string first;
  if (!share->files.empty()) {
    const std::string& p = share->files.front().name;
    first = p.substr(0, p.find('/'));
  }
  share->name = (one_folder || share->files.size() == 1) ? first : "KORVEXA";

  // 16 bytes are 128 bits, which at 6 bits a character need the 22 characters of the token.
  std::array<std::uint8_t, 16> random{};
  if (Result<> r = fill_random(random); !r) co_return fail(r.error());
  share->token = base64url::encode(std::span<const std::uint8_t>(random));

  boost::system::error_code ec;
  // Asked from the socket, because with port 0 the number is known only after the bind.
  const tcp::endpoint local = acceptor->local_endpoint(ec);
  if (ec) co_return fail(ec.message());
  share->port = local.port();
  share->engine = engine;
  share->total = scan.total;
  share->upload = upload;
  share->touch();

  // A start that overlapped this one may have stored its share meanwhile:
  // it is replaced, and told to stop, so its listener closes now.
  std::shared_ptr<korvexa::Share> displaced;
  // From here on handlers and views can see the share, so each of its plain fields has to be set
  // above this line.
  engine->share.with(
      [&](std::shared_ptr<korvexa::Share>& slot) { displaced = std::exchange(slot, share); });
  if (displaced) displaced->raise_stop();
  engine->changed();

  // The share is in the slot before its server task starts, as admits() would refuse a request
  // that came in earlier.
  auto routes = std::make_shared<const net::http::Router>(router(share));
  rt::spawn(share_task(std::move(*acceptor), std::move(routes), share));
  co_return Result<>();
}

}  // namespace korvexa::share
