#pragma once
// Two engines of one process joined as peers over real WebRTC sessions on
// loopback: their signals travel over in-process links (as over a LAN link)
// and each engine makes its peer connections with a WebRTC connector of its
// own. Use inside a loopback network namespace (loopback_netns.hpp).

#include <memory>

#include "engine/inner.hpp"
#include "session/rtc_connector.hpp"
#include "support/engine_fixture.hpp"

namespace korvexa::test {

// Loopback candidates only.
[[nodiscard]] session::WebRtcOptions loopback_options();

struct RtcJoined {
  // Pairs the engines, links their signals both ways and gives each a
  // WebRTC connector with these options.
  RtcJoined(TestEngine& a, TestEngine& b, session::WebRtcOptions options = loopback_options());
  RtcJoined(TestEngine& a, TestEngine& b, session::WebRtcOptions options_a,
            session::WebRtcOptions options_b);
  // Shuts every session of both engines and waits for their connections to
  // end.
  ~RtcJoined();

  std::shared_ptr<Inner> a;
  std::shared_ptr<Inner> b;
};

}  // namespace korvexa::test
