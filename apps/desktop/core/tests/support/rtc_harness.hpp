#pragma once
// Pieces shared by the WebRTC tests and benchmark: a recorder of one
// connection's events, and the signalling glue that links two of our peer
// connections in one process. Header-only, like loopback_netns.hpp. The
// connections run on the process's runtime (rt::runtime()), which outlives
// every connection a test leaves lingering.

#include <chrono>
#include <condition_variable>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "rt/runtime.hpp"
#include "rtc/peer_connection.hpp"

namespace korvexa::test {

// Waits on a predicate over shared state, woken by notify().
class Waiter {
 public:
  template <class Pred>
  bool wait_for(Pred pred, std::chrono::milliseconds timeout) {
    std::unique_lock lock(mutex);
    return cv.wait_for(lock, timeout, pred);
  }
  void notify() { cv.notify_all(); }
  std::mutex mutex;

 private:
  std::condition_variable cv;
};

// Everything one connection and its channel report.
struct PeerEvents {
  Waiter w;
  std::vector<rtc::PeerConnectionState> states;
  std::vector<rtc::IceCandidateInit> candidates;
  bool gathering_done = false;
  std::shared_ptr<rtc::DataChannel> channel;
  int opens = 0, closes = 0, lows = 0;
  std::deque<rtc::Message> messages;

  bool saw(rtc::PeerConnectionState s) {
    for (auto x : states)
      if (x == s) return true;
    return false;
  }
  bool wait_state(rtc::PeerConnectionState s, std::chrono::milliseconds t) {
    return w.wait_for([&] { return saw(s); }, t);
  }
  bool wait_open(std::chrono::milliseconds t) {
    return w.wait_for([&] { return opens > 0; }, t);
  }
  bool wait_closed(std::chrono::milliseconds t) {
    return w.wait_for([&] { return closes > 0; }, t);
  }
  bool wait_messages(std::size_t n, std::chrono::milliseconds t) {
    return w.wait_for([&] { return messages.size() >= n; }, t);
  }
};

// Hooks a channel's events into a recorder. Messages are kept unless
// `consume` is set, in which case it decides what happens to each one.
inline void watch_channel(
    const std::shared_ptr<rtc::DataChannel>& ch, const std::shared_ptr<PeerEvents>& ev,
    std::function<boost::asio::awaitable<void>(rtc::Message)> consume = nullptr) {
  std::weak_ptr<PeerEvents> w = ev;
  {
    std::lock_guard lock(ev->w.mutex);
    ev->channel = ch;
  }
  ch->on_open([w] {
    if (auto e = w.lock()) {
      std::lock_guard lock(e->w.mutex);
      ++e->opens;
      e->w.notify();
    }
  });
  ch->on_close([w] {
    if (auto e = w.lock()) {
      std::lock_guard lock(e->w.mutex);
      ++e->closes;
      e->w.notify();
    }
  });
  ch->on_buffered_amount_low([w] {
    if (auto e = w.lock()) {
      std::lock_guard lock(e->w.mutex);
      ++e->lows;
      e->w.notify();
    }
  });
  if (consume) {
    ch->on_message(std::move(consume));
  } else {
    ch->on_message([w](rtc::Message m) -> boost::asio::awaitable<void> {
      if (auto e = w.lock()) {
        std::lock_guard lock(e->w.mutex);
        e->messages.push_back(std::move(m));
        e->w.notify();
      }
      co_return;
    });
  }
}

inline void watch_connection(const std::shared_ptr<rtc::PeerConnection>& pc,
                             const std::shared_ptr<PeerEvents>& ev) {
  std::weak_ptr<PeerEvents> w = ev;
  pc->on_connection_state_change([w](rtc::PeerConnectionState s) {
    if (auto e = w.lock()) {
      std::lock_guard lock(e->w.mutex);
      e->states.push_back(s);
      e->w.notify();
    }
  });
}

// Carries candidates from one connection to another, holding them until the
// receiver has its remote description, as the session layer does.
// A filter may rewrite a candidate or drop it (nullopt).
using CandidateFilter = std::function<std::optional<rtc::IceCandidateInit>(rtc::IceCandidateInit)>;

class CandidateRelay {
 public:
  explicit CandidateRelay(std::weak_ptr<rtc::PeerConnection> to, CandidateFilter filter = {})
      : to_(std::move(to)), filter_(std::move(filter)) {}

  void deliver(const std::optional<rtc::IceCandidateInit>& c) {
    rtc::IceCandidateInit init = c ? *c : rtc::IceCandidateInit{"", "0", 0, std::nullopt};
    if (filter_) {
      auto kept = filter_(std::move(init));
      if (!kept) return;
      init = std::move(*kept);
    }
    std::lock_guard lock(mutex_);
    if (!ready_) {
      held_.push_back(std::move(init));
      return;
    }
    if (auto to = to_.lock()) (void)to->add_ice_candidate(init);
  }
  void remote_set() {
    std::lock_guard lock(mutex_);
    ready_ = true;
    auto to = to_.lock();
    for (auto& c : held_)
      if (to) (void)to->add_ice_candidate(c);
    held_.clear();
  }

 private:
  std::weak_ptr<rtc::PeerConnection> to_;
  CandidateFilter filter_;
  std::mutex mutex_;
  bool ready_ = false;
  std::vector<rtc::IceCandidateInit> held_;
};

// Two connections of ours in one process, the first offering.
struct PeerPair {
  std::shared_ptr<rtc::PeerConnection> a, b;
  std::shared_ptr<PeerEvents> ea = std::make_shared<PeerEvents>();
  std::shared_ptr<PeerEvents> eb = std::make_shared<PeerEvents>();
  std::shared_ptr<CandidateRelay> to_a, to_b;
  // When set, decides what happens to each message on b's channel.
  std::function<boost::asio::awaitable<void>(rtc::Message)> b_consumer;
  // When set, every candidate on its way to a (b) passes here.
  CandidateFilter to_a_filter, to_b_filter;

  // Offers from a, answers from b; both channels get recorded. Returns an
  // error text, empty on success.
  std::string connect(const std::string& label = "korvexa/1",
                      std::function<void(std::string&)> tamper_answer = nullptr) {
    to_a = std::make_shared<CandidateRelay>(a, to_a_filter);
    to_b = std::make_shared<CandidateRelay>(b, to_b_filter);
    watch_connection(a, ea);
    watch_connection(b, eb);
    a->on_ice_candidate([r = to_b](std::optional<rtc::IceCandidateInit> c) { r->deliver(c); });
    b->on_ice_candidate([r = to_a](std::optional<rtc::IceCandidateInit> c) { r->deliver(c); });
    std::weak_ptr<PeerEvents> wb = eb;
    b->on_data_channel([wb, consume = b_consumer](std::shared_ptr<rtc::DataChannel> ch) {
      if (auto e = wb.lock()) {
        watch_channel(ch, e, consume);
        // The channel is open when it is announced; record that too.
        std::lock_guard lock(e->w.mutex);
        e->w.notify();
      }
    });
    auto ch = a->create_data_channel(label);
    if (!ch) return ch.error().code;
    watch_channel(*ch, ea);
    auto offer = a->create_offer();
    if (!offer) return offer.error().code;
    if (auto r = a->set_local_description(*offer); !r) return r.error().code;
    if (auto r = b->set_remote_description(*offer); !r) return r.error().code;
    to_b->remote_set();
    auto answer = b->create_answer();
    if (!answer) return answer.error().code;
    if (auto r = b->set_local_description(*answer); !r) return r.error().code;
    rtc::SessionDescription sent = *answer;
    if (tamper_answer) tamper_answer(sent.sdp);
    if (auto r = a->set_remote_description(sent); !r) return r.error().code;
    to_a->remote_set();
    return {};
  }

  // Both channels open.
  bool wait_open(std::chrono::milliseconds t = std::chrono::seconds(10)) {
    return ea->wait_open(t) && eb->wait_open(t);
  }
};

inline rtc::Configuration loopback_config() {
  rtc::Configuration c;
  c.host_addresses = {"127.0.0.1"};
  return c;
}

}  // namespace korvexa::test
