// The share's lifecycle: names, start errors, ports, addresses, the token
// check, the idle stop and overlapping starts. Runs in a network namespace of
// its own, so the share's fixed ports are free and only curl reaches them.

#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <future>
#include <thread>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/use_future.hpp>

#include <gtest/gtest.h>

#include "base/clock.hpp"
#include "share/share.hpp"
#include "support/loopback_netns.hpp"
#include "support/share_fixture.hpp"
#include "support/wait.hpp"

namespace korvexa {
namespace {

namespace fs = std::filesystem;
using test::ipv4;

// The call matters for its side effect: as the initialiser of a namespace-scope variable it runs
// during static initialisation, ahead of the test bodies. Nothing reads the value, hence
// maybe_unused.
[[maybe_unused]] const bool kInNamespace = test::enter_loopback_netns();

class ShareLife : public test::ShareFixture {};

TEST_F(ShareLife, NamesAndStartErrors) {
  test::write_file(files / "one.txt", "1");
  test::write_file(files / "two.txt", "22");
  test::write_file(files / "Photos/a.jpg", "a");
  test::write_file(files / "Photos/sub/b.jpg", "bb");
  fs::create_directories(files / "Empty");

  // `name_or_error` has two readings: with the prefix "error:" the start must fail with the rest
  // as its code, otherwise it is the exact share name. An empty string is therefore a real
  // expectation, as for the lone empty folder.
  struct Case {
    std::vector<std::string> paths;
    bool upload;
    std::string name_or_error;
    std::size_t files;
  };
  // `files` counts through subfolders: "one.txt" plus "Photos" gives 1 + 2 = 3, as
  // Photos/sub/b.jpg is included. An empty folder adds nothing, and beside a single file it leaves
  // the share named after that file.
  const Case cases[] = {
      {{}, false, "error:nothing-staged", 0},
      {{}, true, "KORVEXA", 0},
      {{"one.txt"}, false, "one.txt", 1},
      {{"Photos"}, false, "Photos", 2},
      {{"Empty"}, false, "", 0},
      {{"one.txt", "two.txt"}, false, "KORVEXA", 2},
      {{"one.txt", "Photos"}, false, "KORVEXA", 3},
      {{"one.txt", "Empty"}, false, "one.txt", 1},
      {{"missing"}, false, "error:source-missing", 0},
  };
  // There is no stop between cases, so each start meets whatever the previous case left. The order
  // matters for "missing": it follows a successful start, so running() being null there shows that
  // a failed start also clears the earlier share.
  for (const Case& c : cases) {
    std::vector<fs::path> paths;
    for (const auto& p : c.paths)
      paths.push_back(files / p);
    Result<> r = start(paths, c.upload);
    if (c.name_or_error.starts_with("error:")) {
      ASSERT_FALSE(r);
      EXPECT_EQ(r.error().code, c.name_or_error.substr(6));
      EXPECT_EQ(running(), nullptr);
      continue;
    }
    ASSERT_TRUE(r) << r.error().code;
    share::SharePtr s = running();
    ASSERT_NE(s, nullptr);
    EXPECT_EQ(s->name, c.name_or_error) << c.paths.size();
    EXPECT_EQ(s->files.size(), c.files);
    // The token goes into URL paths as it is, so it may hold only characters that need no
    // percent-encoding.
    EXPECT_EQ(s->token.size(), 22u);
    EXPECT_EQ(s->token.find_first_not_of(
                  "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_"),
              std::string::npos);
  }
  // Folders are kept for the archive, files in scan order.
  share::SharePtr s = started({files / "Photos", files / "Empty"});
  EXPECT_EQ(s->dirs, std::vector<std::string>{"Empty"});
  ASSERT_EQ(s->files.size(), 2u);
  // 1 byte of "a" plus 2 bytes of "bb". Photos is not in `dirs` because its files already imply
  // it.
  EXPECT_EQ(s->total, 3u);
}

TEST_F(ShareLife, FailingStartsLeaveNoShare) {
  test::write_file(files / "one.txt", "1");
  // This share has to be running first, so that the failing start below has something to replace
  // and `old` can be checked for the stop.
  share::SharePtr old = started({files / "one.txt"});

  // Both sources must come back empty: a primary address alone would still yield a "LAN" entry, as
  // InterfaceOrder shows.
  share::set_network([] { return std::vector<share::InterfaceAddress>{}; },
                     [] { return std::optional<std::uint32_t>(); });
  Result<> r = start({files / "one.txt"});
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().code, "share-no-network");
  EXPECT_EQ(running(), nullptr);
  EXPECT_TRUE(share::stopped(*old));

  // Runs the fixture's setup a second time inside the test, so the next start no longer meets the
  // empty network installed above and can get as far as the random source.
  SetUp();
  share::set_random_source(
      [](std::span<std::uint8_t>) { return Result<>(fail("random-unavailable")); });
  r = start({files / "one.txt"});
  // Cleared before the assertions: a failing ASSERT returns from the test at once and would leave
  // the failing source installed for later tests.
  share::set_random_source({});
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().code, "random-unavailable");
  EXPECT_EQ(running(), nullptr);
}

TEST_F(ShareLife, PortsAndAddresses) {
  test::write_file(files / "one.txt", "1");
  share::SharePtr s = started({files / "one.txt"});
  EXPECT_EQ(s->port, share::kFirstPort);
  ShareView v = s->view();
  ASSERT_EQ(v.addresses.size(), 1u);
  EXPECT_EQ(v.addresses[0].label, "eth0");
  // The port is spelled out, so together with the check of s->port this also pins the value of
  // kFirstPort.
  EXPECT_EQ(v.addresses[0].url, "http://192.168.1.20:48620/" + s->token + "/");
  EXPECT_EQ(engine->share_view(), v);
  // Without this stop the share itself would hold kFirstPort, and the first bind below would wait
  // in vain.
  engine->stop_share();

  // Another program holds the ten ports: the system chooses one.
  std::vector<int> held;
  for (unsigned p = share::kFirstPort; p < share::kFirstPort + share::kPortCount; ++p) {
    int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    // Zero initialisation leaves sin_addr at INADDR_ANY, so each port is taken on all IPv4
    // addresses and not just on loopback.
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(static_cast<std::uint16_t>(p));
    // The stopped share's listener closes when its task has ended.
    ASSERT_TRUE(test::wait_until([&] {
      return ::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;
    })) << p;
    ASSERT_EQ(::listen(fd, 1), 0);
    held.push_back(fd);
  }
  // The held sockets stay open across this start. Closing them earlier would free the usual ports,
  // and the fallback would not be exercised.
  s = started({files / "one.txt"});
  for (int fd : held)
    ::close(fd);
  EXPECT_GE(s->port, 1024);
  EXPECT_FALSE(s->port >= share::kFirstPort && s->port <= share::kFirstPort + share::kPortCount);
  EXPECT_EQ(s->view().addresses.at(0).url,
            "http://192.168.1.20:" + std::to_string(s->port) + "/" + s->token + "/");
  EXPECT_EQ(get(base(*s)).status, 200);
}

TEST_F(ShareLife, InterfaceOrder) {
  using A = share::InterfaceAddress;
  // The probe's address first among real interfaces, virtual ones last.
  share::set_network(
      [] {
        return std::vector<A>{
            {"utun4", ipv4(10, 8, 0, 2)},          {"docker0", ipv4(172, 17, 0, 1)},
            {"bridge100", ipv4(10, 0, 0, 5)},      {"lo", ipv4(127, 0, 0, 1)},
            {"eth1", ipv4(169, 254, 1, 1)},        {"wlan0", ipv4(8, 1, 2, 3)},
            {"en0", ipv4(192, 168, 1, 20)},        {"eth2", ipv4(172, 20, 0, 3)},
            {"MyVirtualNic", ipv4(192, 168, 9, 9)}};
      },
      [] { return std::optional<std::uint32_t>(ipv4(192, 168, 1, 20)); });
  std::vector<std::string> names;
  for (const A& a : share::addresses())
    names.push_back(a.name + " " + share::dotted(a.address));
  EXPECT_EQ(names, (std::vector<std::string>{
                       "en0 192.168.1.20", "bridge100 10.0.0.5", "eth2 172.20.0.3", "wlan0 8.1.2.3",
                       "MyVirtualNic 192.168.9.9", "utun4 10.8.0.2", "docker0 172.17.0.1"}));

  // A primary address no interface lists comes once, as "LAN".
  share::set_network(
      [] {
        return std::vector<A>{{"tap0", ipv4(10, 1, 1, 1)}};
      },
      [] { return std::optional<std::uint32_t>(ipv4(192, 168, 5, 5)); });
  EXPECT_EQ(share::addresses(),
            (std::vector<A>{{"LAN", ipv4(192, 168, 5, 5)}, {"tap0", ipv4(10, 1, 1, 1)}}));

  struct RankCase {
    const char* name;
    std::uint32_t address;
    std::optional<std::uint32_t> primary;
    share::Rank rank;
  };
  const RankCase ranks[] = {
      {"en0", ipv4(192, 168, 1, 20), ipv4(192, 168, 1, 20), {false, false, false, false}},
      {"en0", ipv4(192, 168, 1, 20), std::nullopt, {false, true, false, false}},
      {"WG0", ipv4(10, 0, 0, 1), std::nullopt, {true, true, false, true}},
      {"vEthernet (WSL)", ipv4(172, 31, 0, 1), std::nullopt, {true, true, false, true}},
      {"bridge100", ipv4(192, 0, 2, 1), std::nullopt, {false, true, true, false}},
      {"eth0", ipv4(172, 32, 0, 1), std::nullopt, {false, true, true, true}},
      {"eth0", ipv4(172, 16, 0, 1), std::nullopt, {false, true, false, true}},
  };
  for (const RankCase& c : ranks)
    EXPECT_EQ(share::interface_rank({c.name, c.address}, c.primary), c.rank) << c.name;
}

TEST_F(ShareLife, SystemInterfacesAndRouteProbe) {
  // The namespace gets an interface with a default route (a veth pair, or
  // loopback itself where veth is missing); the real enumeration and probe
  // (which sends nothing) find its address and leave out 127.0.0.1.
  std::string dev = "kx0";
  // A non-zero exit is taken to mean that veth is missing, and the test goes on with loopback
  // instead of failing.
  if (test::run_program({"ip", "link", "add", "kx0", "type", "veth", "peer", "name", "kx1"}) == 0) {
    // One end of a veth pair has carrier only while its peer is up, so kx1 has to be raised as
    // well.
    ASSERT_EQ(test::run_program({"ip", "link", "set", "kx1", "up"}), 0);
  } else {
    dev = "lo";
  }
  ASSERT_EQ(test::run_program({"ip", "addr", "add", "10.77.0.1/24", "dev", dev}), 0);
  ASSERT_EQ(test::run_program({"ip", "link", "set", dev, "up"}), 0);
  // Comes after the address and the link: the kernel refuses a route through a device that is
  // down.
  ASSERT_EQ(test::run_program({"ip", "route", "add", "default", "dev", dev}), 0);
  // Empty functions replace the fixed lists used by the other tests, so addresses() asks the
  // system itself.
  share::set_network({}, {});
  const auto list = share::addresses();
  // The list is already captured, and the cleanup runs before it is compared, so a mismatch cannot
  // leave the interface or route behind for later tests in this namespace. Deleting kx0 takes its
  // peer, address and route along; on loopback the route and the address must be removed one by
  // one.
  if (dev == "kx0") {
    (void)test::run_program({"ip", "link", "del", "kx0"});
  } else {
    (void)test::run_program({"ip", "route", "del", "default"});
    (void)test::run_program({"ip", "addr", "del", "10.77.0.1/24", "dev", "lo"});
  }
  EXPECT_EQ(list, (std::vector<share::InterfaceAddress>{{dev, ipv4(10, 77, 0, 1)}}));
}

TEST_F(ShareLife, TokenCheck) {
  test::write_file(files / "one.txt", "1");
  share::SharePtr s = started({files / "one.txt"}, true);
  const std::string root = "http://127.0.0.1:" + std::to_string(s->port) + "/";
  std::string wrong = s->token;
  // Keeps the length and the alphabet and changes one character; the choice between 'A' and 'B'
  // makes sure it differs whatever the token holds there.
  wrong[5] = wrong[5] == 'A' ? 'B' : 'A';

  // Describes the reply to a wrong token: the text "404" without the two headers checked last.
  // Page, file and archive URLs must all give this same reply, so it does not reveal which paths
  // exist.
  auto expect_404 = [&](const std::string& url, const std::string& what) {
    test::CurlReply r = get(url);
    EXPECT_EQ(r.status, 404) << what;
    EXPECT_EQ(r.body, "404") << what;
    EXPECT_EQ(r.header("content-type"), "text/plain; charset=utf-8") << what;
    EXPECT_FALSE(r.has("x-content-type-options")) << what;
    EXPECT_FALSE(r.has("cache-control")) << what;
  };
  EXPECT_EQ(get(base(*s)).status, 200);
  expect_404(root + s->token.substr(1) + "/", "short");
  expect_404(root + s->token + "x/", "long");
  expect_404(root + wrong + "/", "one character");
  expect_404(root + wrong + "/f/0", "file");
  expect_404(root + wrong + "/all.zip", "archive");

  // Without the trailing slash the 404 has an empty body, which tells it apart from the
  // wrong-token reply with its "404" text.
  test::CurlReply bare = get(root + s->token);
  EXPECT_EQ(bare.status, 404);
  EXPECT_EQ(bare.body, "");
  EXPECT_EQ(get(base(*s), {"-X", "PUT"}).status, 405);
  EXPECT_EQ(get(root + "nothing/here/at/all").status, 404);
  // "%zz" is not a valid escape, since z is no hex digit, so the request is malformed (400) even
  // under the right token.
  EXPECT_EQ(get(base(*s) + "f/%zz").status, 400);

  // Replaced: the old token no longer opens anything, on the old port or the new.
  const std::string old_page = base(*s);
  share::SharePtr next = started({files / "one.txt"}, true);
  EXPECT_NE(next->token, s->token);
  // Puts the old token into the new share's URL. Each base() call returns its own string; the
  // position found in one fits the other because their text is equal.
  expect_404(base(*next).replace(base(*next).find(next->token), next->token.size(), s->token),
             "replaced");
  engine->stop_share();
  EXPECT_EQ(running(), nullptr);
  // `next` still owns the share after the slot is emptied, so its stopped state can be read.
  EXPECT_TRUE(share::stopped(*next));
}

TEST_F(ShareLife, StopWithoutShareSignalsAChange) {
  const std::uint64_t before = engine->changes.value();
  engine->stop_share();
  EXPECT_GT(engine->changes.value(), before);
}

TEST_F(ShareLife, IdleStopNeverWhileBusyAndNotAtEquality) {
  // Must exist before the share starts, so that last_activity is taken from the manual clock and
  // the sums below hold to the millisecond.
  clock::Manual manual;
  test::write_file(files / "one.txt", "1");
  share::SharePtr s = started({files / "one.txt"});
  const std::int64_t t0 = s->last_activity.load();

  // Each check raises a change; wait for the one after an advance.
  auto check_after = [&](std::chrono::seconds by) {
    // Read before the advance; read after it, the count could already include the change, and the
    // wait would run out.
    const std::uint64_t before = engine->changes.value();
    manual.advance(by);
    ASSERT_TRUE(test::wait_until([&] { return engine->changes.value() > before; }));
    // That a share is still running cannot be waited for, so this short real pause gives a wrong
    // stop time to show.
    std::this_thread::sleep_for(std::chrono::milliseconds(30));
  };
  check_after(std::chrono::seconds(3600));
  // 3600 s is exactly kIdleMs, so the share sits on the limit, where it must survive: only a
  // longer idle time stops it.
  EXPECT_EQ(now_ms(), t0 + share::kIdleMs);
  EXPECT_EQ(running(), s) << "stopped at the very millisecond";

  {
    // While this guard lives, the clock moves 15 s and then 7200 s, well past the limit, without a
    // stop.
    share::Busy busy(s);
    check_after(std::chrono::seconds(15));
    check_after(std::chrono::seconds(7200));
    EXPECT_EQ(running(), s) << "stopped while a request ran";
  }
  // The guard's end counts as activity.
  check_after(std::chrono::seconds(3600));
  // The guard ended at t0 + 10815 s, so 3600 s later the share is on the limit again. Counted from
  // t0 it would have been stopped long before.
  EXPECT_EQ(running(), s);
  // 15 s past the limit with no request running, so this time the stop must come.
  manual.advance(std::chrono::seconds(15));
  EXPECT_TRUE(test::wait_until([&] { return running() == nullptr; }));
}

TEST_F(ShareLife, OverlappingStartsLeaveOneListener) {
  // Before, a start that replaced another's share in the slot did not tell
  // it to stop: its listener answered (404s) for up to an hour.
  for (int i = 0; i < 300; ++i)
    test::write_file(files / "many" / (std::to_string(i) + ".txt"), "x");
  std::vector<std::future<Result<>>> starts;
  for (int i = 0; i < 4; ++i) {
    auto task = share::start(engine.shared(), {files / "many"}, false);
    // Each start gets its own strand and so can run in parallel with the others; on a shared
    // strand their handlers would run one at a time. The 300 files make each scan longer, so the
    // starts are likelier to overlap.
    starts.push_back(boost::asio::co_spawn(rt::current_runtime().make_strand(), std::move(task),
                                           boost::asio::use_future));
  }
  // All four must report success, including those whose share is replaced straight away.
  for (auto& f : starts)
    ASSERT_TRUE(f.get());
  share::SharePtr s = running();
  ASSERT_NE(s, nullptr);
  auto listening = [&](unsigned port) {
    int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(static_cast<std::uint16_t>(port));
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    const bool ok = ::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;
    ::close(fd);
    return ok;
  };
  // Replaced listeners close some time after their start has returned, hence the wait. Four starts
  // that each take the lowest free port reach kFirstPort + 3 at most, so four ports are enough to
  // probe.
  EXPECT_TRUE(test::wait_until([&] {
    int open = 0;
    for (unsigned p = share::kFirstPort; p < share::kFirstPort + 4; ++p)
      open += listening(p) ? 1 : 0;
    return open == 1;
  })) << "more than one listener";
  // A count of one could also be met by a leftover listener, so the open port must be that of the
  // share in the slot.
  EXPECT_TRUE(listening(s->port));
}

}  // namespace
}  // namespace korvexa
