// The share commands on a real engine and share server, inside a network
// namespace of the test's own with a fixed interface list.

#include <gtest/gtest.h>

#include "commands.hpp"
#include "engine/inner.hpp"
#include "fake_app.hpp"
#include "rt/runtime.hpp"
#include "share/share.hpp"
#include "support/engine_fixture.hpp"
#include "support/loopback_netns.hpp"

namespace korvexa::shell {
namespace {

namespace fs = std::filesystem;
using korvexa::test::BareEngine;
using korvexa::test::write_file;

// Drives the share commands through commands::call and checks both the reply and the share entry
// of the engine's state. The namespace is entered by this initialiser, during static
// initialisation and so before main runs a test. The fixture then puts fixed network answers in
// place, and takes them away again after stopping the share.
[[maybe_unused]] const bool kInNamespace = korvexa::test::enter_loopback_netns();

class ShellShare : public ::testing::Test {
 protected:
  ShellShare() {
    // Both answers give the same address, packed with its first octet in the top byte. The u
    // suffix matters: 192 << 24 is 3221225472, which does not fit a signed 32-bit int.
    share::set_network(
        [] {
          return std::vector<share::InterfaceAddress>{{"eth0", (192u << 24) | (168u << 16) | 20u}};
        },
        [] { return std::optional<std::uint32_t>((192u << 24) | (168u << 16) | 20u); });
    fs::create_directories(a.receive_dir());
  }
  ~ShellShare() override {
    // The share stops while the fixed network is still in place. The network functions are not
    // part of the fixture, so without the reset they would outlive it.
    a->stop_share();
    share::set_network({}, {});
  }
  commands::Reply call(std::string cmd, json::Value args = json::Value::object()) {
    return rt::block_on(commands::call(std::move(cmd), std::move(args), a.engine(), app));
  }
  json::Value shown() { return a.engine().state().to_value()["share"]; }

  BareEngine a{"Alpha"};
  test::FakeApp app;
};

TEST_F(ShellShare, StartAndStop) {
  const json::Value kNull(nullptr);
  // Nothing staged and no uploads: nothing to share.
  EXPECT_EQ(call("startShare", json::Value{{"files", true}, {"upload", false}}),
            std::unexpected(std::string("nothing-staged")));
  EXPECT_TRUE(shown().is_null());

  // Without files the share only takes uploads, whatever `upload` says.
  for (const json::Value& args : {json::Value{{"files", false}, {"upload", false}},
                                  json::Value::object(), json::Value{{"files", "true"}}}) {
    // An absent key and the string "true" both count as false for `files`. The second and third
    // rounds start on top of a running share, which is accepted.
    EXPECT_EQ(call("startShare", args), kNull) << args.dump();
    ASSERT_TRUE(shown().is_object());
    EXPECT_EQ(shown()["upload"], true);
    EXPECT_EQ(shown()["files"], 0);
  }

  write_file(a.root() / "one.txt", "1");
  write_file(a.root() / "two.txt", "22");
  json::Value paths =
      json::Value::array({(a.root() / "one.txt").native(), (a.root() / "two.txt").native()});
  ASSERT_EQ(call("stage", json::Value{{"paths", paths}}), kNull);
  EXPECT_EQ(call("startShare", json::Value{{"files", true}, {"upload", false}}), kNull);
  EXPECT_EQ(shown()["files"], 2);
  // The total is in bytes: 1 from one.txt and 2 from two.txt.
  EXPECT_EQ(shown()["total"], 3);
  EXPECT_EQ(shown()["upload"], false);
  EXPECT_EQ(call("startShare", json::Value{{"files", true}, {"upload", true}}), kNull);
  EXPECT_EQ(shown()["upload"], true);

  EXPECT_EQ(call("stopShare"), kNull);
  EXPECT_TRUE(shown().is_null());
  // Stopping when no share runs succeeds as well.
  EXPECT_EQ(call("stopShare"), kNull);
}

}  // namespace
}  // namespace korvexa::shell
