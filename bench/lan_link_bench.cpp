// LAN link throughput on 127.0.0.1: 100000 text messages of 1 KiB pushed onto
// a dialled link's queue and read by an accepting link loop that ignores
// them, beside the same messages between two plain WebSocket ends of the
// same library; then sealed signals opened per second beside the rate of a
// single-core ECDSA verification. Prints one line per figure.

#include <atomic>
#include <chrono>
#include <cstdio>
#include <memory>
#include <string>
#include <thread>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "engine/inner.hpp"
#include "lan/lan.hpp"
#include "protocol/envelope.hpp"
#include "protocol/signature.hpp"
#include "rt/runtime.hpp"
#include "support/bench_support.hpp"
#include "support/loopback_netns.hpp"

using namespace korvexa;
namespace asio = boost::asio;
using asio::ip::tcp;
using bench::Clock;

static const bool kInNamespace = test::enter_loopback_netns();

namespace {

constexpr int kMessages = 100000;
constexpr std::size_t kSize = 1024;

// A text of `kSize` bytes that the link loop reads as JSON and ignores.
std::string filler() {
  std::string head = R"({"t":"bench","p":")";
  return head + std::string(kSize - head.size() - 2, 'x') + "\"}";
}

std::shared_ptr<tcp::acceptor> listener() {
  auto a = std::make_shared<tcp::acceptor>(rt::runtime().executor());
  a->open(tcp::v4());
  a->bind(tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0));
  a->listen();
  return a;
}

void print(const char* what, const bench::Figures& f) {
  const double mb = static_cast<double>(kMessages) * kSize / 1e6;
  std::printf("%s: %d messages of %zu B in %.3f s: %.0f messages/s, %.1f MB/s, %.2f CPU s\n", what,
              kMessages, kSize, f.seconds, kMessages / f.seconds, mb / f.seconds, f.cpu);
}

// The LAN link: alpha dials beta's accepting loop.
bench::Figures link_run(const std::filesystem::path& root) {
  Engine a = bench::start_engine(root, "alpha");
  Engine b = bench::start_engine(root, "beta");
  std::shared_ptr<Inner> alpha = a.shared(), beta = b.shared();
  (void)beta->add_trusted(alpha->my_info(), "code");
  auto acceptor = listener();
  const tcp::endpoint at = acceptor->local_endpoint();
  rt::spawn(
      [](std::shared_ptr<tcp::acceptor> acc, std::shared_ptr<Inner> e) -> rt::awaitable<void> {
        auto [ec, s] = co_await acc->async_accept(asio::as_tuple(asio::use_awaitable));
        if (ec) co_return;
        auto live = std::make_shared<std::atomic<int>>(1);
        co_await lan::accept_link(std::move(s), e, live);
      }(acceptor, beta));

  std::optional<LinkQueue> queue = rt::block_on(
      [](std::shared_ptr<Inner> e, tcp::endpoint to) -> rt::awaitable<std::optional<LinkQueue>> {
        Result<net::PlainWebSocket> ws = co_await lan::dial(to);
        if (!ws) co_return std::nullopt;
        auto [tx, rx] = rt::unbounded_channel<std::string>();
        rt::spawn(lan::serve_link(std::move(*ws), e, tx, std::move(rx)));
        co_return tx;
      }(alpha, at));
  if (!queue) throw std::runtime_error("dial failed");

  // The last message is a signal that beta opens: once it has registered
  // the link, every message before it has been read.
  const std::string text = filler();
  std::string sealed = protocol::seal_signal(alpha->identity, beta->identity.device_id(), "-",
                                             "poke", json::Value{{"id", "none"}});
  const std::string last = json::dump(json::SortedValue{{"payload", sealed}, {"t", "signal"}});
  const double cpu0 = bench::cpu_seconds();
  const auto start = Clock::now();
  for (int i = 0; i < kMessages - 1; ++i)
    (void)queue->try_send(text);
  (void)queue->try_send(last);
  while (!beta->links.lock()->contains(alpha->identity.device_id()))
    std::this_thread::sleep_for(std::chrono::microseconds(200));
  const std::chrono::duration<double> took = Clock::now() - start;
  bench::Figures f{took.count(), bench::cpu_seconds() - cpu0};
  alpha->links.lock()->clear();
  beta->links.lock()->clear();
  return f;
}

// Two plain WebSocket ends: one writes, the other reads and drops.
bench::Figures plain_run() {
  auto acceptor = listener();
  const tcp::endpoint at = acceptor->local_endpoint();
  auto received = std::make_shared<std::atomic<int>>(0);
  rt::spawn([](std::shared_ptr<tcp::acceptor> acc,
               std::shared_ptr<std::atomic<int>> count) -> rt::awaitable<void> {
    auto [ec, s] = co_await acc->async_accept(asio::as_tuple(asio::use_awaitable));
    if (ec) co_return;
    Result<net::PlainWebSocket> ws = co_await net::PlainWebSocket::accept(
        std::move(s), lan::kLinkLimits, std::chrono::seconds(5));
    if (!ws) co_return;
    for (;;) {
      Result<net::WsMessage> m = co_await ws->read();
      if (!m || m->kind == net::WsMessage::Kind::close) co_return;
      count->fetch_add(1);
    }
  }(acceptor, received));

  const std::string text = filler();
  const double cpu0 = bench::cpu_seconds();
  const auto start = Clock::now();
  rt::block_on([](tcp::endpoint to, std::string t,
                  std::shared_ptr<std::atomic<int>> count) -> rt::awaitable<void> {
    Result<net::PlainWebSocket> ws =
        co_await net::PlainWebSocket::dial(to, lan::kLinkLimits, std::chrono::seconds(5));
    if (!ws) throw std::runtime_error("plain dial failed");
    for (int i = 0; i < kMessages; ++i)
      if (!co_await ws->write_text(t)) throw std::runtime_error("plain write failed");
    // Kept open until everything is read.
    while (count->load() < kMessages)
      co_await rt::sleep(std::chrono::microseconds(200));
  }(at, text, received));
  const std::chrono::duration<double> took = Clock::now() - start;
  return bench::Figures{took.count(), bench::cpu_seconds() - cpu0};
}

// Sealed signals opened (parsed, addressed, signature checked) per second
// on one thread, beside plain ECDSA P-256 verifications.
void signal_rates(const std::filesystem::path& root) {
  Engine a = bench::start_engine(root, "sealer");
  Engine b = bench::start_engine(root, "opener");
  std::shared_ptr<Inner> alpha = a.shared(), beta = b.shared();
  (void)beta->add_trusted(alpha->my_info(), "code");
  const std::string sealed =
      protocol::seal_signal(alpha->identity, beta->identity.device_id(), "s", "offer",
                            json::Value{{"sdp", std::string(1500, 'v')}});
  constexpr int kRounds = 3000;
  auto start = Clock::now();
  int opened = 0;
  for (int i = 0; i < kRounds; ++i)
    opened += beta->open_signal(sealed).has_value() ? 1 : 0;
  std::chrono::duration<double> took = Clock::now() - start;
  if (opened != kRounds) throw std::runtime_error("a signal did not open");
  std::printf("sealed signals opened: %.0f/s (one thread, 1.5 kB offer)\n", kRounds / took.count());

  const std::string message(200, 'm');
  const std::string sig = alpha->identity.sign(message);
  const std::string key = alpha->identity.public_key();
  start = Clock::now();
  int good = 0;
  for (int i = 0; i < kRounds; ++i)
    good += protocol::verify(key, message, sig) ? 1 : 0;
  took = Clock::now() - start;
  if (good != kRounds) throw std::runtime_error("a signature did not verify");
  std::printf("ECDSA P-256 verifications: %.0f/s (one core)\n", kRounds / took.count());
}

}  // namespace

int main() {
  (void)kInNamespace;
  std::filesystem::path root =
      std::filesystem::temp_directory_path() / ("korvexa-lan-bench-" + std::to_string(getpid()));
  std::filesystem::create_directories(root);
  // Rounds taken in turn, the best of each kept: a busy machine slows single
  // rounds of either by far more than the difference measured.
  bench::Figures plain{1e9, 0}, link{1e9, 0};
  for (int round = 0; round < 5; ++round) {
    const bench::Figures p = plain_run();
    const bench::Figures l = link_run(root / std::to_string(round));
    if (p.seconds < plain.seconds) plain = p;
    if (l.seconds < link.seconds) link = l;
  }
  print("plain WebSocket (best of 5)", plain);
  print("LAN link (best of 5)", link);
  std::printf("LAN link / plain WebSocket: %.2f (target at least 0.8)\n",
              plain.seconds / link.seconds);
  signal_rates(root);
  std::filesystem::remove_all(root);
  return 0;
}
