// The ICE servers taken from the signaling service's "welcome".

#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "base/log.hpp"
#include "signaling/signaling.hpp"

namespace korvexa {
namespace {

// Feeds JSON texts to signaling::ice_servers and compares the servers it returns with expected
// ones. The helper takes the parsed value unchecked, so each text must be well-formed JSON even
// where its shape is wrong for the list. One test walks a table of shapes and URL schemes; the
// other mixes usable and unusable entries and also reads the log that the call leaves behind.
std::vector<IceServer> servers(std::string_view text) {
  return signaling::ice_servers(json::parse(text).value());
}

TEST(SignalingIce, EntriesKeepUdpUrlsInOrderAndTextCredentials) {
  struct Case {
    const char* name;
    const char* ice;
    std::vector<IceServer> want;
  };
  // Each wanted server is {urls, username, credential}, and {} means no server at all. In "mixed
  // list" the number 5 and the TCP URL drop out, which leaves stun:s:3478 and turn:t:3478 in their
  // order, with u and c. An entry left without URLs yields no server.
  const std::vector<Case> cases = {
      {"an object", R"({"urls":"stun:s:3478"})", {}},
      {"a text", R"("stun:s:3478")", {}},
      {"null", "null", {}},
      {"an empty list", "[]", {}},
      {"one text url", R"([{"urls":"stun:s:3478"}])", {{{"stun:s:3478"}, "", ""}}},
      {"turns: only", R"([{"urls":"turns:t:5349","username":"u","credential":"c"}])", {}},
      // Schemes are case-insensitive: capitals are still TURN over TLS.
      {"TURNS: in capitals", R"([{"urls":"TURNS:t:5349","username":"u","credential":"c"}])", {}},
      {"Turns: mixed", R"([{"urls":["Turns:t:5349"],"username":"u","credential":"c"}])", {}},
      {"turns without the colon",
       R"([{"urls":"turnsx:t","username":"u","credential":"c"}])",
       {}},  // kept by the filter, then unusable for the WebRTC layer
      {"mixed list",
       R"([{"urls":["stun:s:3478",5,"turn:t:3478?transport=tcp","turn:t:3478"],)"
       R"("username":"u","credential":"c"}])",
       {{{"stun:s:3478", "turn:t:3478"}, "u", "c"}}},
      {"TCP in capitals",
       R"([{"urls":["turn:t:3478?TRANSPORT=TCP","stun:s"],"username":"u","credential":"c"}])",
       {{{"stun:s"}, "u", "c"}}},
      {"numeric username", R"([{"urls":"stun:s","username":5}])", {{{"stun:s"}, "", ""}}},
      {"no urls, urls a number, not an object",
       R"([{"username":"u"},{"urls":7},"stun:s",{"urls":[]},{"urls":"stun:s2"}])",
       {{{"stun:s2"}, "", ""}}},
      {"order kept",
       R"([{"urls":"stun:a"},{"urls":"turn:b","username":"u","credential":"c"}])",
       {{{"stun:a"}, "", ""}, {{"turn:b"}, "u", "c"}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(servers(c.ice), c.want);
  }
}

// The WebRTC layer refuses a whole configuration for one server it cannot
// use, so such an entry used to make every session fail.
TEST(SignalingIce, EntriesTheWebRtcLayerCannotUseAreLeftOutWithOneWarningWithoutSecrets) {
  // The capture has to exist before the call below, which is where the warning is logged.
  log::Capture log("korvexa_core::signaling");
  // The first entry has a username but no credential. The last one loses its good stun URL too,
  // because bogus:x spoils the whole entry.
  std::vector<IceServer> got =
      servers(R"([{"urls":"turn:t:3478","username":"user-secret"},)"
              R"({"urls":"stun:good:3478"},)"
              R"({"urls":["stun:s:3478","bogus:x"],"username":"u","credential":"cred-secret"}])");
  EXPECT_EQ(got, (std::vector<IceServer>{{{"stun:good:3478"}, "", ""}}));
  std::vector<log::Line> lines = log.lines();
  // Two dropped entries give one line, so the warning counts per list. ASSERT stops here because
  // lines[0] is read next.
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_EQ(lines[0].level, spdlog::level::warn);
  for (const char* secret : {"user-secret", "cred-secret", "turn:t", "bogus"})
    EXPECT_EQ(lines[0].text.find(secret), std::string::npos) << lines[0].text;
}

}  // namespace
}  // namespace korvexa
