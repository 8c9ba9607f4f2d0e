#pragma once
// A test playing the sending side of one stream of a session by hand: it
// sends control messages and frames exactly as given, so that the receiver
// can be fed what an honest sender never sends.

#include <chrono>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include "protocol/control.hpp"
#include "protocol/frame.hpp"
#include "rt/runtime.hpp"
#include "rt/time.hpp"
#include "session/session.hpp"
#include "support/rt_wait.hpp"

namespace korvexa::test {

struct RawSender {
  session::ChannelSessionPtr session;
  std::uint32_t stream = 0;
  rt::Receiver<session::Incoming> replies;

  // A fresh stream on the same session.
  void next_stream() {
    auto opened = session->open_stream();
    stream = opened.first;
    replies = std::move(opened.second);
  }
  void send(protocol::Control c) {
    Result<> r = rt::block_on(session->send_control(std::move(c)));
    ASSERT_TRUE(r.has_value()) << r.error().code;
  }
  void send_frame(protocol::SharedBytes frame) {
    Result<> r = rt::block_on(session->send_frame(std::move(frame)));
    ASSERT_TRUE(r.has_value()) << r.error().code;
  }
  // The next control message from the receiver (real time, `limit` at most).
  std::optional<protocol::Control> next(
      std::chrono::milliseconds limit = std::chrono::milliseconds(5000)) {
    return rt::block_on(
        [](rt::Receiver<session::Incoming>& rx,
           std::chrono::milliseconds limit) -> rt::awaitable<std::optional<protocol::Control>> {
          for (;;) {
            auto r = co_await rt::first_of(rx.recv(), real_delay(limit));
            if (r.index() == 1) co_return std::nullopt;
            std::optional<session::Incoming> item = std::get<0>(std::move(r));
            if (!item) co_return std::nullopt;
            if (auto* c = std::get_if<protocol::Control>(&*item)) co_return *c;
          }
        }(replies, limit));
  }
  // A control message that is already here, if any.
  std::optional<protocol::Control> poll() {
    while (std::optional<session::Incoming> item = replies.try_recv())
      if (auto* c = std::get_if<protocol::Control>(&*item)) return *c;
    return std::nullopt;
  }
  // Offer and manifest of these items.
  void offer(protocol::Control::Offer o, const std::vector<protocol::ManifestItem>& items) {
    o.s = stream;
    send(o);
    send(protocol::Control::Manifest{stream, items});
    send(protocol::Control::ManifestEnd{stream, protocol::manifest_hash(items)});
  }
  // The reject reason of the next message, or the kind of what came instead.
  std::string reject_reason() {
    std::optional<protocol::Control> c = next();
    if (!c) return "(nothing)";
    if (const auto* r = c->as<protocol::Control::Reject>()) return r->reason;
    return std::string(protocol::kind_name(c->kind()));
  }
};

}  // namespace korvexa::test
