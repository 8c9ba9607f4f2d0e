#pragma once
// A share started on a bare engine inside the test's own network namespace,
// with a fixed interface list and route probe, and curl as its browser.

#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "engine/inner.hpp"
#include "rt/runtime.hpp"
#include "share/share.hpp"
#include "support/curl.hpp"
#include "support/engine_fixture.hpp"
#include "support/temp_dir.hpp"

namespace korvexa::test {

constexpr std::uint32_t ipv4(unsigned a, unsigned b, unsigned c, unsigned d) {
  return (a << 24) | (b << 16) | (c << 8) | d;
}

class ShareFixture : public ::testing::Test {
 protected:
  void SetUp() override {
    share::set_network(
        [] {
          return std::vector<share::InterfaceAddress>{{"eth0", ipv4(192, 168, 1, 20)}};
        },
        [] { return std::optional<std::uint32_t>(ipv4(192, 168, 1, 20)); });
    std::filesystem::create_directories(engine.receive_dir());
  }
  void TearDown() override {
    engine->stop_share();
    share::set_network({}, {});
  }

  Result<> start(std::vector<std::filesystem::path> paths, bool upload = false) {
    return rt::block_on(share::start(engine.shared(), std::move(paths), upload));
  }
  // Starts and expects success.
  share::SharePtr started(std::vector<std::filesystem::path> paths, bool upload = false) {
    Result<> r = start(std::move(paths), upload);
    EXPECT_TRUE(r) << (r ? "" : r.error().code);
    return running();
  }
  share::SharePtr running() {
    return std::dynamic_pointer_cast<share::Share>(engine->share.copy());
  }
  static std::string base(const share::Share& s) {
    return "http://127.0.0.1:" + std::to_string(s.port) + "/" + s.token + "/";
  }
  CurlReply get(const std::string& url, std::vector<std::string> extra = {}) {
    extra.push_back(url);
    return curl(scratch.path(), std::move(extra));
  }

  BareEngine engine;
  TempDir files;    // shared sources
  TempDir scratch;  // curl's own files
};

}  // namespace korvexa::test
