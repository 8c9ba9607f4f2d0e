/*
 * Passes messages between two ends in one process, with flow control done by byte counts.
 * send_on() waits until there is room and pushes the message into the other end's inbound queue;
 * receive_on() takes from that queue, which moves waiting messages into the window and wakes the
 * sender. Both ends and the link share one State, whose methods leave the locking to their
 * callers. Waiting coroutines subscribe first, check under the lock, then sleep with it released.
 */
#include "session/memory_channel.hpp"

#include <deque>
#include <mutex>
#include <utility>

namespace korvexa::session {

namespace {

struct Queued {
  ChannelMessage message;
  std::size_t size;
};

std::size_t size_of(const ChannelMessage& m) {
  return std::visit([](const auto& v) { return v.size(); }, m);
}

}  // namespace

// Both ends share one lock; the watches and counters take their own locks
// inside it, never the other way round.
struct MemoryLink::State {
  explicit State(MemoryChannelOptions o) : options(std::move(o)) {
    const ChannelState initial = options.open ? ChannelState::open : ChannelState::connecting;
    for (End& e : ends)
      e.state.set(initial);
  }

  // The messages sent to one end, oldest first. The first `in_window` of them
  // are in the end's receive window, the rest in the sender's buffer. Every
  // change keeps the window filled, so a non-empty queue has a message in it.
  struct Inbound {
    std::deque<Queued> queue;
    std::size_t in_window = 0;
    std::size_t window_bytes = 0;
    std::size_t buffered = 0;  // the sender's buffered amount
  };

  struct End {
    Inbound inbound;
    // Compared with what this end has sent, which is counted in the peer's inbound.buffered and
    // not in this end's own.
    std::size_t low_threshold = 0;
    rt::Watch<ChannelState> state{ChannelState::connecting};
    rt::ChangeCounter arrived;  // a message reached the empty window, or the end closed
    rt::ChangeCounter drained;  // its buffered amount fell, or it stopped taking sends
  };

  static int peer(int side) { return 1 - side; }

  // Checks the state before the size, so an oversized message on a closed channel reports
  // "closed". A message of exactly max_message_size passes.
  std::optional<Error> refusal(int side, std::size_t size) const {
    switch (ends[side].state.get()) {
      case ChannelState::connecting:
        return Error{"not open"};
      case ChannelState::open:
        break;
      case ChannelState::closing:
      case ChannelState::closed:
        return Error{"closed"};
    }
    if (size > options.max_message_size) return Error{"message too large"};
    return std::nullopt;
  }

  // An empty buffer admits a message of any size, otherwise one larger than send_buffer would wait
  // for ever. With the default 16777216 and 14000000 buffered, a message of 2000000 bytes fits
  // (16000000) and one of 3000000 waits.
  bool has_room(int side, std::size_t size) const {
    const std::size_t buffered = ends[peer(side)].inbound.buffered;
    return buffered == 0 || buffered + size <= options.send_buffer;
  }

  // Counts the message as buffered first; fill_window() subtracts it again if it goes straight
  // into the window. The caller has already checked refusal() and has_room().
  void push(int side, Queued q) {
    End& to = ends[peer(side)];
    const bool was_empty = to.inbound.queue.empty();
    to.inbound.buffered += q.size;
    to.inbound.queue.push_back(std::move(q));
    fill_window(to.inbound);
    // A reader sleeps only on an empty queue, so further messages need no wake-up.
    if (was_empty) to.arrived.bump();
  }

  std::optional<ChannelMessage> take(int side) {
    End& me = ends[side];
    Inbound& in = me.inbound;
    if (in.queue.empty()) return std::nullopt;
    Queued q = std::move(in.queue.front());
    in.queue.pop_front();
    --in.in_window;
    in.window_bytes -= q.size;
    const std::size_t before = in.buffered;
    fill_window(in);
    // With a window of 1048576 and two messages of 600000 bytes, the second stays buffered, since
    // 1200000 would not fit. Taking the first lets it in, buffered falls from 600000 to 0, and the
    // peer's waiting sends and wait_low() calls look again.
    if (in.buffered < before) ends[peer(side)].drained.bump();
    // The last message sent before the close has been received, which completes the graceful close
    // for this end.
    if (in.queue.empty() && me.state.get() == ChannelState::closing)
      me.state.set(ChannelState::closed);
    return std::optional<ChannelMessage>(std::move(q.message));
  }

  void fill_window(Inbound& in) const {
    while (in.in_window < in.queue.size()) {
      const std::size_t size = in.queue[in.in_window].size;
      // Stops at the first message that does not fit, even if a later one is smaller, so the order
      // is kept. The in_window test lets an oversized message into an empty window, where it would
      // otherwise never be delivered.
      if (in.in_window > 0 && in.window_bytes + size > options.window) break;
      in.window_bytes += size;
      in.buffered -= size;
      ++in.in_window;
    }
  }

  bool low(int side) const {
    return ends[peer(side)].inbound.buffered <= ends[side].low_threshold ||
           ends[side].state.get() != ChannelState::open;
  }

  // receive() has nothing more to give.
  bool finished(int side) const {
    const ChannelState s = ends[side].state.get();
    return ends[side].inbound.queue.empty() &&
           (s == ChannelState::closing || s == ChannelState::closed);
  }

  void open() {
    for (End& e : ends)
      e.state.modify([](ChannelState& s) {
        if (s != ChannelState::connecting) return false;
        s = ChannelState::open;
        return true;
      });
  }

  void close() {
    for (End& e : ends) {
      // Decided for each end by itself: one with unread messages is closing until take() empties
      // its queue, while the other may be closed at once.
      const ChannelState next =
          e.inbound.queue.empty() ? ChannelState::closed : ChannelState::closing;
      const bool changed = e.state.modify([next](ChannelState& s) {
        if (s == ChannelState::closing || s == ChannelState::closed) return false;
        s = next;
        return true;
      });
      if (changed) wake(e);
    }
  }

  void drop() {
    for (End& e : ends) {
      e.inbound = Inbound{};
      if (e.state.get() != ChannelState::closed) e.state.set(ChannelState::closed);
      wake(e);
    }
  }

  static void wake(End& e) {
    e.arrived.bump();
    e.drained.bump();
  }

  std::mutex mutex;
  const MemoryChannelOptions options;
  End ends[2];
};

namespace {

using State = MemoryLink::State;

// The coroutines take the state by value: they keep it alive, whatever
// happens to the end that started them.
rt::awaitable<Result<void>> send_on(std::shared_ptr<State> s, int side, ChannelMessage m) {
  const std::size_t size = size_of(m);
  // Subscribed before the first check, so a bump that falls between releasing the lock and waiting
  // is not missed.
  auto drained = s->ends[side].drained.subscribe();
  for (;;) {
    {
      std::lock_guard lock(s->mutex);
      if (auto refused = s->refusal(side, size)) co_return fail(std::move(*refused));
      if (s->has_room(side, size)) {
        s->push(side, Queued{std::move(m), size});
        co_return Result<void>{};
      }
    }
    co_await drained.changed();
  }
}

rt::awaitable<std::optional<ChannelMessage>> receive_on(std::shared_ptr<State> s, int side) {
  auto arrived = s->ends[side].arrived.subscribe();
  for (;;) {
    {
      std::lock_guard lock(s->mutex);
      if (auto m = s->take(side)) co_return m;
      if (s->finished(side)) co_return std::nullopt;
    }
    co_await arrived.changed();
  }
}

rt::awaitable<void> wait_low_on(std::shared_ptr<State> s, int side) {
  auto drained = s->ends[side].drained.subscribe();
  for (;;) {
    {
      std::lock_guard lock(s->mutex);
      if (s->low(side)) co_return;
    }
    co_await drained.changed();
  }
}

class MemoryChannel final : public DataChannel {
 public:
  MemoryChannel(std::shared_ptr<State> s, int side) : s_(std::move(s)), side_(side) {}
  // The peer still receives what was sent before, then the end. Calls in progress hold State
  // through their own pointer.
  ~MemoryChannel() override { close(); }
  MemoryChannel(const MemoryChannel&) = delete;
  MemoryChannel& operator=(const MemoryChannel&) = delete;

  const std::string& label() const override { return s_->options.label; }
  std::size_t max_message_size() const override { return s_->options.max_message_size; }

  rt::awaitable<Result<void>> send_text(std::string text) override {
    return send_on(s_, side_, ChannelMessage(std::move(text)));
  }
  rt::awaitable<Result<void>> send_binary(protocol::SharedBytes bytes) override {
    return send_on(s_, side_, ChannelMessage(std::move(bytes)));
  }

  std::size_t buffered_amount() const override {
    std::lock_guard lock(s_->mutex);
    return s_->ends[State::peer(side_)].inbound.buffered;
  }
  void set_low_threshold(std::size_t bytes) override {
    std::lock_guard lock(s_->mutex);
    s_->ends[side_].low_threshold = bytes;
    s_->ends[side_].drained.bump();  // a higher threshold may let a waiter go
  }
  rt::awaitable<void> wait_low() override { return wait_low_on(s_, side_); }

  rt::awaitable<std::optional<ChannelMessage>> receive() override { return receive_on(s_, side_); }
  void close() override {
    std::lock_guard lock(s_->mutex);
    s_->close();
  }

  rt::WatchReceiver<ChannelState> state() const override {
    return s_->ends[side_].state.subscribe();
  }

 private:
  std::shared_ptr<State> s_;
  int side_;
};

}  // namespace

void MemoryLink::open() {
  std::lock_guard lock(s_->mutex);
  s_->open();
}

void MemoryLink::drop() {
  std::lock_guard lock(s_->mutex);
  s_->drop();
}

MemoryChannelPair memory_channel_pair(MemoryChannelOptions options) {
  auto s = std::make_shared<State>(std::move(options));
  return {std::make_shared<MemoryChannel>(s, 0), std::make_shared<MemoryChannel>(s, 1),
          MemoryLink(s)};
}

}  // namespace korvexa::session
