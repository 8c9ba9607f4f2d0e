/*
 * Joins two engines as peers whose signals cross in-process links while each builds its WebRTC
 * connections through its own connector. Construction pairs first, then links both directions,
 * then installs the connectors; destruction undoes this and waits for the connections to end.
 */
#include "support/rtc_session_fixture.hpp"

#include "rtc/peer_connection.hpp"
#include "support/session_fixture.hpp"
#include "support/wait.hpp"

namespace korvexa::test {

session::WebRtcOptions loopback_options() {
  session::WebRtcOptions o;
  o.host_addresses = {"127.0.0.1"};
  return o;
}

RtcJoined::RtcJoined(TestEngine& ea, TestEngine& eb, session::WebRtcOptions options)
    : RtcJoined(ea, eb, options, options) {}

// Each connector keeps its own options, so the two sides can differ; the three-argument
// constructor passes the same options twice.
RtcJoined::RtcJoined(TestEngine& ea, TestEngine& eb, session::WebRtcOptions options_a,
                     session::WebRtcOptions options_b)
    : a(ea.engine().shared()), b(eb.engine().shared()) {
  pair(ea, eb);
  link_signals(*a, b);
  link_signals(*b, a);
  auto ca = std::make_shared<session::WebRtcConnector>(a, std::move(options_a));
  auto cb = std::make_shared<session::WebRtcConnector>(b, std::move(options_b));
  a->connector.with([&](auto& c) { c = ca; });
  b->connector.with([&](auto& c) { c = cb; });
}

RtcJoined::~RtcJoined() {
  a->drop_sessions();
  b->drop_sessions();
  a->links.with([](IdMap<LinkQueue>& m) { m.clear(); });
  b->links.with([](IdMap<LinkQueue>& m) { m.clear(); });
  a->connector.with([](auto& c) { c.reset(); });
  b->connector.with([](auto& c) { c.reset(); });
  (void)wait_until([] { return rtc::live_connections() == 0; }, std::chrono::seconds(5));
}

}  // namespace korvexa::test
