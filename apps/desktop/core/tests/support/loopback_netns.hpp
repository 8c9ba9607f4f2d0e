#pragma once
// Puts a test or benchmark program inside a network namespace of its own whose
// only interface is loopback, so WebRTC traffic (ours, coturn's, Chromium's)
// can use nothing but 127.0.0.1 and ::1. Header-only: benchmarks, which do
// not link the test support library, use it too.
//
// Use from a static initializer, before any thread starts:
//   static const bool kInNamespace = korvexa::test::enter_loopback_netns();
// The program re-executes itself under `unshare -n` (as root) or
// `unshare -rn` (otherwise: a user namespace in which it is root), then brings
// lo up. When namespaces are unavailable it exits at once with a message,
// so a test fails clearly instead of hanging. Listing tests needs no
// namespace and runs as is.

#include <fcntl.h>
#include <net/if.h>
#include <sched.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "support/child_process.hpp"

namespace korvexa::test {

inline constexpr const char* kNetnsMarker = "KORVEXA_LOOPBACK_NETNS";

[[noreturn]] inline void netns_fail(const std::string& what) {
  std::fprintf(stderr, "loopback network namespace: %s\n", what.c_str());
  std::fflush(stderr);
  _exit(1);
}

inline std::vector<std::string> own_arguments() {
  std::ifstream in("/proc/self/cmdline", std::ios::binary);
  std::string all((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  std::vector<std::string> args;
  std::string cur;
  for (char c : all) {
    if (c == '\0') {
      args.push_back(cur);
      cur.clear();
    } else {
      cur.push_back(c);
    }
  }
  if (!cur.empty()) args.push_back(cur);
  return args;
}

// Inside the namespace: lo up, and no other interface.
inline void bring_loopback_up() {
  int fd = ::socket(AF_INET, SOCK_DGRAM, 0);
  if (fd < 0) netns_fail(std::string("socket: ") + std::strerror(errno));
  ifreq ifr{};
  std::strncpy(ifr.ifr_name, "lo", IFNAMSIZ - 1);
  if (ioctl(fd, SIOCGIFFLAGS, &ifr) != 0) netns_fail(std::string("lo: ") + std::strerror(errno));
  ifr.ifr_flags |= IFF_UP;
  if (ioctl(fd, SIOCSIFFLAGS, &ifr) != 0) netns_fail(std::string("lo up: ") + std::strerror(errno));
  ::close(fd);
  struct if_nameindex* names = if_nameindex();
  if (names == nullptr) netns_fail("cannot list interfaces");
  for (struct if_nameindex* p = names; p->if_index != 0; ++p) {
    if (std::strcmp(p->if_name, "lo") != 0) {
      std::string n = p->if_name;
      if_freenameindex(names);
      netns_fail("unexpected interface " + n);
    }
  }
  if_freenameindex(names);
}

inline bool enter_loopback_netns() {
  std::vector<std::string> args = own_arguments();
  for (const auto& a : args)
    if (a.starts_with("--gtest_list_tests")) return false;
  if (std::getenv(kNetnsMarker) != nullptr) {
    bring_loopback_up();
    return true;
  }
  const bool root = geteuid() == 0;
  // Probe in a child first, so a refusal is reported in plain words.
  pid_t probe = fork();
  if (probe < 0) netns_fail(std::string("fork: ") + std::strerror(errno));
  if (probe == 0) {
    int flags = CLONE_NEWNET | (root ? 0 : CLONE_NEWUSER);
    _exit(unshare(flags) == 0 ? 0 : (errno & 0x7f) | 0x80);
  }
  int status = 0;
  waitpid(probe, &status, 0);
  if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) {
    int err = WIFEXITED(status) ? (WEXITSTATUS(status) & 0x7f) : 0;
    netns_fail(std::string("cannot create one (") + (err ? std::strerror(err) : "probe died") +
               "); this program needs `unshare -n` as root or user namespaces otherwise");
  }

  char exe[4096];
  ssize_t n = readlink("/proc/self/exe", exe, sizeof exe - 1);
  if (n <= 0) netns_fail("cannot find own executable");
  exe[n] = '\0';
  setenv(kNetnsMarker, "1", 1);
  std::vector<std::string> cmd = {"unshare"};
  if (!root) cmd.push_back("-r");
  cmd.push_back("-n");
  cmd.push_back("--");
  cmd.push_back(exe);
  for (std::size_t i = 1; i < args.size(); ++i)
    cmd.push_back(args[i]);
  exec_command(std::move(cmd));
  netns_fail(std::string("cannot run unshare: ") + std::strerror(errno));
}

}  // namespace korvexa::test
