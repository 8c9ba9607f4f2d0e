#pragma once
// Ending a helper process a fixture started (a browser, a relay server).

#include <signal.h>
#include <sys/types.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <string>
#include <thread>
#include <vector>

namespace korvexa::test {

// Waits up to `grace` for the child to exit after it was asked to, then
// kills it; reaps it either way.
inline void reap_child(pid_t pid, std::chrono::milliseconds grace) {
  int status = 0;
  const auto end = std::chrono::steady_clock::now() + grace;
  while (waitpid(pid, &status, WNOHANG) == 0) {
    if (std::chrono::steady_clock::now() > end) {
      ::kill(pid, SIGKILL);
      waitpid(pid, &status, 0);
      break;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
}

// Replaces the process with the command (looked up on PATH); returns only
// when it could not be run.
inline void exec_command(std::vector<std::string> cmd) {
  std::vector<char*> argv;
  for (auto& s : cmd)
    argv.push_back(s.data());
  argv.push_back(nullptr);
  execvp(argv[0], argv.data());
}

}  // namespace korvexa::test
