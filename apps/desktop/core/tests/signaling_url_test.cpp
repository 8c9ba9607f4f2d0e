// Which signaling addresses the settings accept.

#include <gtest/gtest.h>

#include "signaling/signaling.hpp"

namespace korvexa {
namespace {

TEST(SignalingUrl, AllowsSecureAddressesAndPlainOnesOnlyToPrivateHosts) {
  const std::vector<std::pair<const char*, bool>> cases = {
      {"wss://signal.korvexa.example/ws", true},
      {"wss://anything", true},
      {"wss://", true},
      {"ws://LOCALHOST/ws", false},
      {"ws://localhost./ws", false},
      {"ws://192.168.1.20:8080/ws", true},
      {"ws://10.0.0.1", true},
      {"ws://127.0.0.1", true},
      {"ws://10.0.0.1/a:b:c", true},
      {"ws://10.0.0.1:80:80/ws", false},
      {"ws://user@10.0.0.1/ws", false},
      {"ws://localhost/ws", true},
      {"ws://localhost:8080/ws", true},
      {"ws://localhost", true},
      {"ws://127.0.0.1:9000/ws", true},
      {"ws://10.1.2.3/ws", true},
      {"ws://172.16.0.1/ws", true},
      {"ws://172.31.255.255:1/ws", true},
      {"ws://192.168.0.10/ws", true},
      {"ws://255.255.255.255", false},
      {"ws://172.32.0.1/ws", false},
      {"ws://172.15.0.1/ws", false},
      {"ws://192.169.0.1/ws", false},
      {"ws://8.8.8.8/ws", false},
      {"ws://signal.example.net/ws", false},
      {"ws://", false},
      {"ws:///ws", false},
      {"http://10.0.0.1/ws", false},
      {"WSS://signal.example.net/ws", false},
      {"ftp://x", false},
      {"", false},
      // Hostile hosts that a careless check would take for private ones.
      {"ws://127.0.0.1:80@evil.example/ws", false},
      {"ws://127.0.0.1@evil.example/ws", false},
      {"ws://localhost.evil.example/ws", false},
      {"ws://10.0.0.1.evil.example/ws", false},
      {"ws://192.168.1.1evil/ws", false},
      {"ws://010.0.0.1/ws", false},
      {"ws://127.1/ws", false},
      {"ws://127.0.0.1?x=/ws", false},
      {"ws://127.0.0.1#/ws", false},
      {"ws://127.0.0.1\\@evil.example/ws", false},
      {"ws://[::1]:8080/ws", false},
      {"ws://10.0.0.1:/ws", false},
      {"ws://10.0.0.1:123456/ws", false},
      {"ws://0x7f.0.0.1/ws", false},
      {"ws://1.2.3.4.5/ws", false},
      {"ws://localhost:8080:8080/ws", false},
      {"ws:// 10.0.0.1/ws", false},
  };
  // A mismatch prints its URL and the loop goes on, so one run shows all wrong verdicts.
  for (const auto& [url, allowed] : cases)
    EXPECT_EQ(signaling::url_allowed(url), allowed) << url;
}

}  // namespace
}  // namespace korvexa
