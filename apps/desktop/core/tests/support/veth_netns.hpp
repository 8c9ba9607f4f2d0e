#pragma once
// Runs a test program in the first of two network namespaces joined by a
// veth pair with private addresses that exist only there, so that real
// multicast DNS traffic goes between the two and nowhere else. The program
// forks: the parent makes the namespaces, runs the child (itself again)
// inside the first under `ip netns exec`, then ends whatever still runs in
// either namespace, deletes both (which removes the veth pair) and exits
// with the child's status. Needs root. Header-only.
//
// Use from a static initializer, before any thread starts:
//   static const bool kInPair = korvexa::test::enter_veth_pair();
// Listing tests needs no namespace and runs as is.

#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <string>
#include <vector>

#include "support/child_process.hpp"
#include "support/loopback_netns.hpp"

namespace korvexa::test {

struct VethPair {
  std::string ours;       // our namespace
  std::string peer;       // the other one
  std::string peer_link;  // the interface in the other one
  std::string our_address = "10.213.7.1";
  std::string peer_address = "10.213.7.2";
};

inline constexpr const char* kVethMarker = "KORVEXA_VETH_PAIR";

inline VethPair veth_pair() {
  const char* tag = std::getenv(kVethMarker);
  std::string t = tag != nullptr ? tag : "";
  return VethPair{"kx" + t + "a", "kx" + t + "b", "kx" + t + "b"};
}

inline void veth_sh(const std::string& command, bool must) {
  int rc = std::system(command.c_str());
  if (must && rc != 0) netns_fail("`" + command + "` failed");
}

inline void veth_cleanup(const VethPair& p) {
  for (const std::string& ns : {p.peer, p.ours})
    veth_sh("for p in $(ip netns pids " + ns + " 2>/dev/null); do kill -9 $p; done", false);
  veth_sh("ip netns del " + p.ours + " 2>/dev/null", false);
  veth_sh("ip netns del " + p.peer + " 2>/dev/null", false);
}

inline pid_t& veth_child() {
  static pid_t pid = 0;
  return pid;
}

inline void veth_forward(int) {
  if (veth_child() > 0) ::kill(veth_child(), SIGKILL);
}

// `ip netns exec` and `ip -n` make the root a slave mount, which fails where
// the root is no mount point (a chroot): there the pair cannot be made.
inline bool root_is_mount_point() {
  std::ifstream in("/proc/self/mountinfo");
  std::string id, parent, dev, root, point;
  std::string rest;
  while (in >> id >> parent >> dev >> root >> point) {
    if (point == "/") return true;
    std::getline(in, rest);
  }
  return false;
}

// True inside the pair; false when listing tests, or when the pair cannot be
// made here (the tests then skip, saying why).
inline bool enter_veth_pair() {
  std::vector<std::string> args = own_arguments();
  for (const auto& a : args)
    if (a.starts_with("--gtest_list_tests")) return false;
  if (std::getenv(kVethMarker) != nullptr) return true;
  if (geteuid() != 0) netns_fail("the veth pair needs root (`ip netns add`)");
  if (!root_is_mount_point()) return false;

  setenv(kVethMarker, std::to_string(getpid()).c_str(), 1);
  const VethPair p = veth_pair();
  const std::string a_link = p.ours, b_link = p.peer_link;
  veth_cleanup(p);
  veth_sh("ip netns add " + p.ours, true);
  veth_sh("ip netns add " + p.peer, true);
  veth_sh("ip link add " + a_link + " type veth peer name " + b_link, true);
  veth_sh("ip link set " + a_link + " netns " + p.ours, true);
  veth_sh("ip link set " + b_link + " netns " + p.peer, true);
  veth_sh("ip -n " + p.ours + " addr add " + p.our_address + "/24 dev " + a_link, true);
  veth_sh("ip -n " + p.peer + " addr add " + p.peer_address + "/24 dev " + b_link, true);
  for (const auto& [ns, link] : {std::pair{p.ours, a_link}, std::pair{p.peer, b_link}}) {
    veth_sh("ip -n " + ns + " link set lo up", true);
    veth_sh("ip -n " + ns + " link set " + link + " up", true);
  }

  char exe[4096];
  ssize_t n = readlink("/proc/self/exe", exe, sizeof exe - 1);
  if (n <= 0) netns_fail("cannot find own executable");
  exe[n] = '\0';
  std::fflush(nullptr);
  pid_t child = fork();
  if (child < 0) netns_fail("fork failed");
  if (child == 0) {
    std::vector<std::string> cmd = {"ip", "netns", "exec", p.ours, exe};
    for (std::size_t i = 1; i < args.size(); ++i)
      cmd.push_back(args[i]);
    exec_command(std::move(cmd));
    _exit(127);
  }
  // A time-out stops the parent: end the child and clean up all the same.
  veth_child() = child;
  signal(SIGTERM, veth_forward);
  signal(SIGINT, veth_forward);
  int status = 0;
  while (waitpid(child, &status, 0) < 0) {
  }
  veth_cleanup(p);
  _exit(WIFEXITED(status) ? WEXITSTATUS(status) : 1);
}

}  // namespace korvexa::test
