// Our multicast DNS responder and browser against an independent one:
// avahi-daemon, with its own configuration and a private D-Bus system bus,
// runs in the other namespace of a veth pair; the engines run in ours.

#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <fstream>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "engine/inner.hpp"
#include "support/child_process.hpp"
#include "support/engine_fixture.hpp"
#include "support/raw_ws.hpp"
#include "support/temp_dir.hpp"
#include "support/veth_netns.hpp"
#include "support/wait.hpp"

// Checks service discovery from both ends: avahi-browse reads what an engine advertises, an engine
// lists what avahi-publish offers, and two engines in one namespace find each other. The suite
// starts a D-Bus daemon and then avahi-daemon, shares both among its tests through static members,
// and runs every peer command with the address in bus_. This constant is set during static
// initialisation, ahead of the tests and the engines they create. When it is false, suite setup
// returns early and each test skips itself. Results arrive asynchronously, so the tests poll with
// a time limit.
static const bool kInPair = korvexa::test::enter_veth_pair();

namespace korvexa {
namespace {

using namespace std::chrono_literals;
using test::TestEngine;

// The parse result is dereferenced unchecked, so text has to be valid JSON.
json::Value patch(std::string_view text) {
  return *json::parse(text);
}

// A program run in the other namespace, with the private system bus.
class PeerProcess {
 public:
  // Forks, then runs the command through "ip netns exec" in the child. The parent returns without
  // waiting for the program to be ready, so callers poll for a sign of it. If fork fails, pid_
  // stays -1 and stop() does nothing.
  PeerProcess(const std::vector<std::string>& command, const std::string& bus,
              const std::filesystem::path& log) {
    const test::VethPair pair = test::veth_pair();
    std::vector<std::string> cmd = {"ip", "netns", "exec", pair.peer};
    cmd.insert(cmd.end(), command.begin(), command.end());
    pid_ = fork();
    if (pid_ == 0) {
      setenv("DBUS_SYSTEM_BUS_ADDRESS", bus.c_str(), 1);
      // Append mode matters because the bus daemon and avahi-daemon write to the same log: each
      // write goes to the end instead of over the other's output.
      int fd = ::open(log.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0644);
      if (fd >= 0) {
        dup2(fd, 1);
        dup2(fd, 2);
      }
      test::exec_command(std::move(cmd));
      // Reached only if the exec did not replace the child. _exit skips the exit handlers and
      // stdio buffers copied from the test program, which must not run or be flushed twice.
      _exit(127);
    }
  }
  ~PeerProcess() { stop(); }
  // May be called more than once: pid_ becomes 0 after the first stop, so the destructor does
  // nothing after an explicit call. The guard also keeps 0 and -1 away from kill(), where they
  // mean the caller's process group and every process it may signal.
  void stop() {
    if (pid_ <= 0) return;
    ::kill(pid_, SIGTERM);
    test::reap_child(pid_, 3000ms);
    pid_ = 0;
  }

 private:
  pid_t pid_ = -1;
};

// What a command run in the other namespace prints.
std::string peer_output(const std::string& command, const std::string& bus) {
  const test::VethPair pair = test::veth_pair();
  // popen hands this line to a shell, so command is subject to shell quoting and expansion. The
  // timeout bounds a command that hangs. Errors and the exit status are dropped, so a failed
  // command looks like one that printed little or nothing.
  std::string line = "DBUS_SYSTEM_BUS_ADDRESS=" + bus + " timeout 10 ip netns exec " + pair.peer +
                     " " + command + " 2>/dev/null";
  std::string out;
  if (FILE* f = popen(line.c_str(), "r")) {
    char buf[4096];
    std::size_t n;
    while ((n = fread(buf, 1, sizeof buf, f)) > 0)
      out.append(buf, n);
    pclose(f);
  }
  return out;
}

// avahi-daemon on a private system bus in the other namespace, for the
// whole suite.
class Avahi : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    // Leaves the static pointers null, which the deletes in TearDownTestSuite accept.
    if (!kInPair) return;
    dir_ = new test::TempDir();
    const test::VethPair pair = test::veth_pair();
    bus_ = "unix:path=" + (dir_->path() / "bus").string();
    // The temporary stream is closed at the end of the statement, so the file is complete before
    // dbus-daemon is started on it.
    std::ofstream(dir_->path() / "bus.conf")
        << "<!DOCTYPE busconfig PUBLIC \"-//freedesktop//DTD D-Bus Bus Configuration 1.0//EN\" "
           "\"http://www.freedesktop.org/standards/dbus/1.0/busconfig.dtd\">\n"
           "<busconfig><type>system</type><listen>"
        << bus_
        << "</listen><auth>EXTERNAL</auth><policy context=\"default\"><allow user=\"*\"/>"
           "<allow own=\"*\"/><allow send_destination=\"*\"/><allow receive_sender=\"*\"/>"
           "</policy></busconfig>\n";
    std::ofstream(dir_->path() / "avahi.conf")
        << "[server]\nuse-ipv4=yes\nuse-ipv6=no\nallow-interfaces=" << pair.peer_link
        << "\nenable-dbus=yes\n[wide-area]\nenable-wide-area=no\n"
           "[publish]\npublish-hinfo=no\npublish-workstation=no\n";
    const std::filesystem::path log = dir_->path() / "peer.log";
    dbus_ = new PeerProcess({"dbus-daemon", "--config-file=" + (dir_->path() / "bus.conf").string(),
                             "--nofork", "--nopidfile"},
                            bus_, log);
    // avahi-daemon connects to this bus as it starts, so the socket has to exist first.
    ASSERT_TRUE(test::wait_until([] { return std::filesystem::exists(dir_->path() / "bus"); }));
    // Its pid file and socket go to a /run of its own.
    avahi_ = new PeerProcess(
        {"unshare", "-m", "--propagation", "private", "sh", "-c",
         "mount -t tmpfs tmpfs /run && exec avahi-daemon -f " +
             (dir_->path() / "avahi.conf").string() + " --no-drop-root --no-chroot --no-rlimits"},
        bus_, log);
    // The log is read again from the beginning at each poll, so it does not matter whether the
    // message was written before or after the wait began.
    ASSERT_TRUE(test::wait_until(
        [] {
          std::ifstream in(dir_->path() / "peer.log");
          std::stringstream s;
          s << in.rdbuf();
          return s.str().find("Server startup complete") != std::string::npos;
        },
        15s));
  }
  void SetUp() override {
    if (!kInPair) GTEST_SKIP() << "no veth pair here: the root is no mount point (a chroot?)";
  }
  static void TearDownTestSuite() {
    // Avahi stops before the bus it is connected to, and the directory with their socket,
    // configuration and logs goes last.
    delete avahi_;
    delete dbus_;
    delete dir_;
  }

  static std::string browse() { return peer_output("avahi-browse -rpt _korvexa._tcp", bus_); }
  // The service is offered for as long as the avahi-publish process runs, so the caller must hold
  // on to the returned pointer. The arguments are the name, type, port and then the TXT entries.
  static std::unique_ptr<PeerProcess> publish(const std::vector<std::string>& args) {
    std::vector<std::string> cmd = {"avahi-publish", "-s"};
    cmd.insert(cmd.end(), args.begin(), args.end());
    return std::make_unique<PeerProcess>(cmd, bus_, dir_->path() / "publish.log");
  }
  // An engine on our own responder (the daemon the application runs).
  static void real_daemon(EngineConfig& c) { c.lan_daemon = nullptr; }

  static inline test::TempDir* dir_ = nullptr;
  static inline std::string bus_;
  static inline PeerProcess* dbus_ = nullptr;
  static inline PeerProcess* avahi_ = nullptr;
};

// Empty fields are kept, so a field's index does not depend on the others being filled: "a;;b"
// gives "a", "" and "b", and an empty line gives one empty string.
std::vector<std::string> split(const std::string& line, char sep) {
  std::vector<std::string> out;
  std::string cur;
  for (char c : line) {
    if (c == sep) {
      out.push_back(cur);
      cur.clear();
    } else {
      cur.push_back(c);
    }
  }
  out.push_back(cur);
  return out;
}

TEST_F(Avahi, AvahiBrowseFindsOurServiceWithItsPortAndTxt) {
  TestEngine alpha("Alpha", nullptr, real_daemon);
  const std::string instance = "korvexa-" + alpha.id().substr(0, 12);
  std::optional<std::vector<std::string>> found;
  ASSERT_TRUE(test::wait_until(
      [&] {
        std::istringstream lines(browse());
        for (std::string line; std::getline(lines, line);) {
          std::vector<std::string> f = split(line, ';');
          // In avahi-browse's parsable output "=" marks a resolved record. The size check covers
          // the indexes used below: 3 is the instance, 4 the type, 6 the host, 7 the address, 8
          // the port and 9 the TXT data.
          if (f.size() >= 10 && f[0] == "=" && f[3] == instance) found = f;
        }
        return found.has_value();
      },
      20s));
  const std::vector<std::string>& f = *found;
  EXPECT_EQ(f[4], "_korvexa._tcp");
  EXPECT_EQ(f[6], instance + ".local");
  EXPECT_EQ(f[7], test::veth_pair().our_address);
  for (const char* entry : {"\"v=1\"", "\"name=Alpha\"", "\"type=desktop\"", "\"os=macOS\""})
    EXPECT_NE(f[9].find(entry), std::string::npos) << entry << " in " << f[9];
  EXPECT_NE(f[9].find("\"id=" + alpha.id() + "\""), std::string::npos);
  // The advertised port is the listener's.
  test::RawWebSocket ws(static_cast<std::uint16_t>(std::stoi(f[8])));
  EXPECT_TRUE(ws.handshake());
}

TEST_F(Avahi, OurBrowserResolvesAvahiPublishAndSeesItGo) {
  TestEngine alpha("Alpha", nullptr, real_daemon);
  const std::string id = "00112233445566778899aabbccddeeff";
  std::unique_ptr<PeerProcess> pub = publish({"korvexa-peer", "_korvexa._tcp", "4242", "v=1",
                                              "id=" + id, "name=Pub", "os=Linux", "type=tv"});
  ASSERT_TRUE(test::wait_until([&] { return alpha->nearby.lock()->contains(id); }, 20s));
  // Copies the entry, as the lock is held only until the end of this statement.
  Nearby n = alpha->nearby.lock()->at(id);
  EXPECT_EQ(n.name, "Pub");
  EXPECT_EQ(n.os, "Linux");
  EXPECT_EQ(n.type, "tv");
  EXPECT_EQ(n.addresses, std::vector<std::string>{test::veth_pair().peer_address + ":4242"});
  EXPECT_EQ(n.service, "korvexa-peer._korvexa._tcp.local.");

  pub->stop();  // avahi withdraws the service with a goodbye
  EXPECT_TRUE(test::wait_until([&] { return !alpha->nearby.lock()->contains(id); }, 10s));
}

TEST_F(Avahi, TwoEnginesFindEachOtherAndSeeAGoodbye) {
  TestEngine alpha("Alpha", nullptr, real_daemon);
  TestEngine beta("Beta", nullptr, real_daemon);
  ASSERT_TRUE(test::wait_until(
      [&] {
        return alpha->nearby.lock()->contains(beta.id()) &&
               beta->nearby.lock()->contains(alpha.id());
      },
      20s));
  Nearby b = alpha->nearby.lock()->at(beta.id());
  EXPECT_EQ(b.name, "Beta");
  ASSERT_EQ(b.addresses.size(), 1u);
  // Both engines run in our namespace, so Beta is listed with our address and only the port, the
  // part after the colon, leads to its listener.
  EXPECT_TRUE(b.addresses[0].starts_with(test::veth_pair().our_address + ":"));
  test::RawWebSocket ws(
      static_cast<std::uint16_t>(std::stoi(b.addresses[0].substr(b.addresses[0].find(':') + 1))));
  EXPECT_TRUE(ws.handshake());

  // Beta's LAN run ends: its responder says goodbye.
  ASSERT_TRUE(beta.engine().update_settings(patch(R"({"lanDiscovery":false})")));
  EXPECT_TRUE(test::wait_until([&] { return !alpha->nearby.lock()->contains(beta.id()); }, 10s));
}

}  // namespace
}  // namespace korvexa
