// LAN links: the handshake of an accepted connection and the link loop that
// every link, accepted or dialled, runs until it ends.

#include <chrono>
#include <cstdint>
#include <optional>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "engine/inner.hpp"
#include "lan/lan.hpp"
#include "lan/link_message.hpp"
#include "rt/mutex.hpp"
#include "rt/notify.hpp"
#include "rt/time.hpp"

namespace korvexa::lan {

namespace asio = boost::asio;
using namespace std::chrono_literals;

namespace {

constexpr auto kHandshake = 5s;
constexpr auto kQuiet = 30s;     // a ping after this long without any event
constexpr auto kSilence = 300s;  // more than this without anything received ends the link

// A link runs as three tasks on one strand: the reader (the link's own task),
// which handles each message to its end before it reads the next; the
// writer, which sends the queue's texts in order; and the quiet timer, which
// pings after 30 s without any event and ends a link that has received
// nothing for more than 300 s. They take turns, so the link handles one
// event at a time: while a signal is being handled nothing is sent.
struct LinkState {
  explicit LinkState(const rt::Executor& ex) : timer(ex) {}
  rt::TimePoint last_received = MonoClock::now();
  rt::TimePoint last_event = MonoClock::now();
  rt::Timer timer;
  rt::AsyncMutex turn;
  bool ended = false;
  int helpers = 2;  // the writer and the quiet timer, until they end
  rt::Notify helpers_done;
};

// Ends the link: the socket closes, so every pending read and write fails.
void end_link(LinkState& state, net::PlainWebSocket& ws) {
  if (state.ended) return;
  state.ended = true;
  ws.close();
  state.timer.cancel();
}

void helper_done(LinkState& state) {
  if (--state.helpers == 0) state.helpers_done.notify_one();
}

asio::awaitable<void> write_queue(std::shared_ptr<LinkState> state,
                                  std::shared_ptr<net::PlainWebSocket> ws,
                                  rt::Receiver<std::string>& queue) {
  while (!state->ended) {
    std::optional<std::string> text = queue.try_recv();  // a busy queue needs no wait
    if (!text) text = co_await queue.recv();
    if (state->ended) break;
    if (!text) {  // cannot happen while the loop holds its own sending end
      end_link(*state, *ws);
      break;
    }
    // The turn at once when it is free (the usual case), else after a wait.
    std::optional<rt::AsyncMutex::Guard> turn = state->turn.try_lock();
    if (!turn) turn.emplace(co_await state->turn.lock());
    if (state->ended) break;
    state->last_event = MonoClock::now();
    if (!co_await ws->write_text(*text)) end_link(*state, *ws);
    state->last_event = MonoClock::now();
  }
  helper_done(*state);
}

asio::awaitable<void> quiet_timer(std::shared_ptr<LinkState> state,
                                  std::shared_ptr<net::PlainWebSocket> ws) {
  while (!state->ended) {
    const rt::TimePoint due = state->last_event + kQuiet;
    if (MonoClock::now() < due) {
      state->timer.expires_at(due);
      (void)co_await state->timer.async_wait(asio::as_tuple(asio::use_awaitable));
      continue;  // an event in the meantime moved the mark
    }
    // The turn at once when it is free (the usual case), else after a wait.
    std::optional<rt::AsyncMutex::Guard> turn = state->turn.try_lock();
    if (!turn) turn.emplace(co_await state->turn.lock());
    if (state->ended) break;
    if (MonoClock::now() - state->last_received > kSilence) {
      end_link(*state, *ws);
      break;
    }
    if (!co_await ws->ping()) end_link(*state, *ws);
    state->last_event = MonoClock::now();
  }
  helper_done(*state);
}

// Handles one received message; false when the link ends.
// What a received message asks of the loop.
enum class Step : std::uint8_t { next, end, signal };

// Handles a message that needs no waiting; a signal is left to the caller
// with its payload, which the dispatch awaits.
Step on_message(Inner& engine, const LinkQueue& own, const Result<net::WsMessage>& m,
                std::string& payload) {
  if (!m) return Step::end;
  switch (m->kind) {
    case net::WsMessage::Kind::close:
      return Step::end;
    case net::WsMessage::Kind::binary:
      return Step::next;
    case net::WsMessage::Kind::text:
      break;
  }
  // Only a pairing message needs the whole document.
  Result<LinkMessage> message = read_link_message(m->data);
  if (!message) return Step::end;
  if (message->t == "signal") {
    payload = std::move(message->payload).value_or("");
    return Step::signal;
  }
  if (message->t.starts_with("pair-")) {
    Result<json::Value> whole = json::parse(m->data);
    if (!whole) return Step::end;
    engine.on_pair_lan(std::move(*whole), own);
  }
  return Step::next;
}

}  // namespace

asio::awaitable<void> accept_link(asio::ip::tcp::socket connection, std::shared_ptr<Inner> engine,
                                  LiveLinks live) {
  struct Release {
    LiveLinks live;
    ~Release() { live->fetch_sub(1); }
  } release{live};
  Result<net::PlainWebSocket> ws =
      co_await net::PlainWebSocket::accept(std::move(connection), kLinkLimits, kHandshake);
  if (!ws) co_return;
  auto [tx, rx] = rt::unbounded_channel<std::string>();
  co_await serve_link(std::move(*ws), std::move(engine), std::move(tx), std::move(rx));
}

asio::awaitable<void> serve_link(net::PlainWebSocket socket, std::shared_ptr<Inner> engine,
                                 LinkQueue own, rt::Receiver<std::string> queue) {
  auto ex = co_await asio::this_coro::executor;
  auto ws = std::make_shared<net::PlainWebSocket>(std::move(socket));
  auto state = std::make_shared<LinkState>(ex);
  // Pings, pongs and close frames count as received too; the hook runs
  // inside the read, on this strand.
  ws->on_control([s = state.get()]() { s->last_received = MonoClock::now(); });
  // The writer borrows the queue's receiving end: this task waits for the
  // writer's end before the queue goes.
  asio::co_spawn(ex, write_queue(state, ws, queue), asio::detached);
  asio::co_spawn(ex, quiet_timer(state, ws), asio::detached);

  while (!state->ended) {
    Result<net::WsMessage> m = co_await ws->read();
    if (state->ended) break;
    // The turn at once when it is free (the usual case), else after a wait.
    std::optional<rt::AsyncMutex::Guard> turn = state->turn.try_lock();
    if (!turn) turn.emplace(co_await state->turn.lock());
    if (state->ended) break;
    state->last_received = state->last_event = MonoClock::now();
    std::string payload;
    Step step = on_message(*engine, own, m, payload);
    if (step == Step::signal) co_await engine->incoming_signal(std::move(payload), own);
    const bool open = step != Step::end;
    state->last_event = MonoClock::now();
    if (!open) end_link(*state, *ws);
  }
  end_link(*state, *ws);

  // Every entry of this link goes, whichever device ids it was known under.
  std::vector<LinkQueue> dropped;  // released after the lock
  engine->links.with([&](IdMap<LinkQueue>& m) {
    for (auto it = m.begin(); it != m.end();) {
      if (it->second.same_channel(own)) {
        dropped.push_back(std::move(it->second));
        it = m.erase(it);
      } else {
        ++it;
      }
    }
  });
  dropped.clear();
  engine->pairing_link_closed(own);
  queue.close();  // senders see a closed queue; the writer wakes and ends
  while (state->helpers > 0)
    co_await state->helpers_done.wait();
}

}  // namespace korvexa::lan
