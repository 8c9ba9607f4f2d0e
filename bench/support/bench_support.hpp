#pragma once
// Pieces the benchmarks share: this process's CPU time and peak memory,
// large random files, two engines of one process as peers with a timed send
// between them, and a raw data channel pumped with back-pressure.

#include <sys/resource.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <random>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "engine/engine.hpp"
#include "engine/inner.hpp"
#include "rt/runtime.hpp"
#include "rtc/peer_connection.hpp"
#include "support/engine_peers.hpp"
#include "support/quiet_lan.hpp"
#include "support/rtc_harness.hpp"
#include "transfer/manager.hpp"
#include "transfer/sender.hpp"

namespace korvexa::bench {

using Clock = std::chrono::steady_clock;

// CPU time (user and system) of this process so far.
inline double cpu_seconds() {
  rusage u{};
  getrusage(RUSAGE_SELF, &u);
  return static_cast<double>(u.ru_utime.tv_sec + u.ru_stime.tv_sec) +
         static_cast<double>(u.ru_utime.tv_usec + u.ru_stime.tv_usec) / 1e6;
}

// The most memory this process has held at once.
inline double peak_mib() {
  rusage u{};
  getrusage(RUSAGE_SELF, &u);
  return static_cast<double>(u.ru_maxrss) / 1024.0;
}

// Wall and CPU seconds of one measured run.
struct Figures {
  double seconds = 0;
  double cpu = 0;
  // Of the sending connection: datagrams per send call, and of the
  // receiving one per read (0 where nobody counted).
  double per_send = 0;
  double per_read = 0;
};

// Datagrams per call of both connections of a pair, sender first.
inline void add_call_figures(Figures& f, const rtc::PeerConnection& sender,
                             const rtc::PeerConnection& receiver) {
  rtc::TransportStats s = sender.transport_stats();
  rtc::TransportStats r = receiver.transport_stats();
  if (s.send_calls > 0)
    f.per_send = static_cast<double>(s.datagrams_sent) / static_cast<double>(s.send_calls);
  if (r.receive_calls > 0)
    f.per_read = static_cast<double>(r.datagrams_received) / static_cast<double>(r.receive_calls);
}

inline void write_random(const std::filesystem::path& p, std::uint64_t size) {
  std::ofstream out(p, std::ios::binary);
  std::vector<std::uint64_t> block(std::min<std::uint64_t>(1 << 17, (size + 7) / 8));  // 1 MiB
  std::mt19937_64 gen(size);
  for (std::uint64_t done = 0; done < size;) {
    std::uint64_t n = std::min<std::uint64_t>(size - done, block.size() * 8);
    // Only as many words as this piece needs: small files are made by the ten thousand.
    for (std::size_t i = 0; i < (n + 7) / 8; ++i)
      block[i] = gen();
    out.write(reinterpret_cast<const char*>(block.data()), static_cast<std::streamsize>(n));
    done += n;
  }
}

// An engine keeping its data and received files under root/name.
inline Engine start_engine(const std::filesystem::path& root, const std::string& name) {
  EngineConfig c;
  c.data_dir = root / name / "data";
  c.default_receive_dir = root / name / "received";
  c.default_name = name;
  c.pair_base = "https://korvexa.example/p";
  c.lan_daemon = test::quiet_lan();  // no multicast on the machine's interfaces
  c.signaling_client = false;        // no service: the benchmarks stay on loopback
  Result<Engine> e = rt::block_on([](EngineConfig cfg) -> rt::awaitable<Result<Engine>> {
    co_return Engine::start(std::move(cfg));
  }(std::move(c)));
  if (!e) throw std::runtime_error("engine: " + e.error().code);
  return std::move(*e);
}

// Pairs the two engines and carries their signals both ways; each still
// needs a connector.
inline void join(Engine& a, Engine& b) {
  if (!a.inner().add_trusted(b.inner().my_info(), "sas") ||
      !b.inner().add_trusted(a.inner().my_info(), "sas"))
    throw std::runtime_error("pairing");
  test::link_signals(a.inner(), b.shared());
  test::link_signals(b.inner(), a.shared());
}

// Sends `source` from `a` to the device `to`, from the start of the sender
// until the transfer has ended; throws unless it completed.
inline Figures timed_send(Engine& a, const std::string& to, const std::filesystem::path& source) {
  TransferPtr t = test::make_send(a.inner(), to, {source});
  const double cpu0 = cpu_seconds();
  const auto t0 = Clock::now();
  sender::start(a.shared(), t);
  while (!t->status().finished() || t->started.load())
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  Figures f{std::chrono::duration<double>(Clock::now() - t0).count(), cpu_seconds() - cpu0};
  if (t->status() != transfer::Status::Completed)
    throw std::runtime_error("transfer ended " + std::string(t->status().word()));
  return f;
}

struct Pump {
  std::size_t message = 0;          // bytes of each message
  std::size_t high = 0;             // send while the buffered amount is at most this
  std::size_t low = 0;              // the low threshold that wakes the sender
  std::chrono::seconds drain{120};  // how long the last bytes may take to arrive
  bool udp_offload = true;          // rtc::Configuration::udp_offload of both ends
};

// Waits up to 5 s for every peer connection of the process to be gone, so
// that the next run starts without the last one's threads and sockets.
inline void wait_connections_gone() {
  for (int i = 0; i < 500 && rtc::live_connections() > 0; ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
}

inline void close_peers(test::PeerPair& p) {
  p.a->close();
  p.b->close();
  p.a.reset();
  p.b.reset();
  wait_connections_gone();
}

// Two loopback peer connections configured for the pump, not yet joined.
inline test::PeerPair loopback_peers(const Pump& pump) {
  test::PeerPair p;
  rtc::Configuration config = test::loopback_config();
  config.udp_offload = pump.udp_offload;
  p.a = *rtc::PeerConnection::create(rt::runtime().executor(), config);
  p.b = *rtc::PeerConnection::create(rt::runtime().executor(), config);
  return p;
}

// `total` bytes from one loopback peer connection to another as messages of
// `pump.message` bytes with back-pressure; the connections are closed after.
inline Figures pump_raw_channel(std::uint64_t total, const Pump& pump) {
  using namespace std::chrono_literals;
  test::PeerPair p = loopback_peers(pump);
  std::mutex m;
  std::condition_variable cv;
  std::uint64_t received = 0;
  p.b_consumer = [&](rtc::Message msg) -> rt::awaitable<void> {
    std::lock_guard lock(m);
    received += msg.data.size();
    if (received >= total) cv.notify_all();
    co_return;
  };
  if (std::string e = p.connect(); !e.empty()) throw std::runtime_error("connect: " + e);
  if (!p.wait_open()) throw std::runtime_error("the raw channel did not open");
  auto ch = p.ea->channel;
  ch->set_buffered_amount_low_threshold(pump.low);
  ch->on_buffered_amount_low([&] {
    std::lock_guard lock(m);
    cv.notify_all();
  });

  const double cpu0 = cpu_seconds();
  const auto t0 = Clock::now();
  std::uint64_t sent = 0;
  while (sent < total) {
    {
      std::unique_lock lock(m);
      cv.wait_for(lock, 200ms, [&] { return ch->buffered_amount() <= pump.high; });
    }
    while (sent < total && ch->buffered_amount() <= pump.high) {
      std::vector<std::uint8_t> msg(pump.message, static_cast<std::uint8_t>(sent));
      if (auto r = ch->send(std::move(msg)); !r)
        throw std::runtime_error("send: " + r.error().code);
      sent += pump.message;
    }
  }
  {
    std::unique_lock lock(m);
    if (!cv.wait_for(lock, pump.drain, [&] { return received >= total; }))
      throw std::runtime_error("the raw channel lost bytes: " + std::to_string(received) + " of " +
                               std::to_string(total) + " arrived");
  }
  Figures f{std::chrono::duration<double>(Clock::now() - t0).count(), cpu_seconds() - cpu0};
  add_call_figures(f, *p.a, *p.b);
  close_peers(p);
  return f;
}

// Two-way bulk: `total` bytes each way at once between two loopback peer
// connections, back-pressure on both ends. The figures of each direction run
// from the common start to the moment its last byte arrived, so a direction
// starved by the other shows as the slower one.
struct TwoWay {
  Figures a_to_b, b_to_a;
};

inline TwoWay pump_two_way(std::uint64_t total, const Pump& pump) {
  using namespace std::chrono_literals;
  test::PeerPair p = loopback_peers(pump);
  std::mutex m;
  std::condition_variable cv;
  std::uint64_t at_a = 0, at_b = 0;
  Clock::time_point done_a{}, done_b{};
  auto counter = [&](std::uint64_t& n, Clock::time_point& done) {
    return [&](rtc::Message msg) -> rt::awaitable<void> {
      std::lock_guard lock(m);
      n += msg.data.size();
      if (n >= total && done == Clock::time_point{}) {
        done = Clock::now();
        cv.notify_all();
      }
      co_return;
    };
  };
  p.b_consumer = counter(at_b, done_b);
  if (std::string e = p.connect(); !e.empty()) throw std::runtime_error("connect: " + e);
  if (!p.wait_open()) throw std::runtime_error("the raw channel did not open");
  std::shared_ptr<rtc::DataChannel> ch_a = p.ea->channel, ch_b = p.eb->channel;
  ch_a->on_message(counter(at_a, done_a));
  for (auto* ch : {&ch_a, &ch_b}) {
    (*ch)->set_buffered_amount_low_threshold(pump.low);
    (*ch)->on_buffered_amount_low([&] {
      std::lock_guard lock(m);
      cv.notify_all();
    });
  }
  const double cpu0 = cpu_seconds();
  const auto t0 = Clock::now();
  std::uint64_t sent_a = 0, sent_b = 0;
  while (sent_a < total || sent_b < total) {
    {
      std::unique_lock lock(m);
      cv.wait_for(lock, 200ms, [&] {
        return (sent_a < total && ch_a->buffered_amount() <= pump.high) ||
               (sent_b < total && ch_b->buffered_amount() <= pump.high);
      });
    }
    for (auto [ch, sent] : {std::pair{&ch_a, &sent_a}, std::pair{&ch_b, &sent_b}}) {
      while (*sent < total && (*ch)->buffered_amount() <= pump.high) {
        std::vector<std::uint8_t> msg(pump.message, static_cast<std::uint8_t>(*sent));
        if (auto r = (*ch)->send(std::move(msg)); !r)
          throw std::runtime_error("send: " + r.error().code);
        *sent += pump.message;
      }
    }
  }
  {
    std::unique_lock lock(m);
    if (!cv.wait_for(lock, pump.drain, [&] { return at_a >= total && at_b >= total; }))
      throw std::runtime_error("two-way: bytes lost");
  }
  const double cpu = cpu_seconds() - cpu0;
  TwoWay out;
  // The CPU time of the run, split evenly between its two directions.
  out.a_to_b = {std::chrono::duration<double>(done_b - t0).count(), cpu / 2};
  out.b_to_a = {std::chrono::duration<double>(done_a - t0).count(), cpu / 2};
  close_peers(p);
  return out;
}

}  // namespace korvexa::bench
