#pragma once
// curl as the HTTP client of the share tests and benchmark: one child
// process per request, its answer read back from files. Requests go to
// 127.0.0.1 only. Header-only, so the benchmarks can use it.

#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <map>
#include <sstream>
#include <stdexcept>
#include <string>
#include <vector>

extern char** environ;

namespace korvexa::test {

struct CurlReply {
  int exit = -1;   // curl's exit status (18: the body ended before its length)
  int status = 0;  // the HTTP status; 0 when none arrived
  std::multimap<std::string, std::string> headers;  // names lower case, in order
  std::string body;
  std::string head;  // the head as received

  [[nodiscard]] std::string header(const std::string& name) const {
    auto it = headers.find(name);
    return it == headers.end() ? std::string() : it->second;
  }
  [[nodiscard]] bool has(const std::string& name) const { return headers.count(name) > 0; }
};

// Runs a program and waits for it; its exit status (-1 when it did not run).
inline int run_program(const std::vector<std::string>& args,
                       const std::string& out_file = "/dev/null") {
  std::vector<char*> argv;
  std::vector<std::string> copy = args;
  for (auto& a : copy)
    argv.push_back(a.data());
  argv.push_back(nullptr);
  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  posix_spawn_file_actions_addopen(&fa, 1, out_file.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
  posix_spawn_file_actions_addopen(&fa, 2, out_file.c_str(), O_WRONLY | O_APPEND, 0600);
  pid_t pid = -1;
  int rc = posix_spawnp(&pid, argv[0], &fa, nullptr, argv.data(), environ);
  posix_spawn_file_actions_destroy(&fa);
  if (rc != 0) return -1;
  int status = 0;
  waitpid(pid, &status, 0);
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

inline std::string slurp(const std::filesystem::path& p) {
  std::ifstream in(p, std::ios::binary);
  return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

// curl with these extra arguments; `dir` holds its files.
inline CurlReply curl(const std::filesystem::path& dir, std::vector<std::string> extra) {
  const auto body = dir / "curl.body";
  const auto head = dir / "curl.head";
  std::vector<std::string> args = {"curl", "-s", "--noproxy", "*",  "--max-time",
                                   "60",   "-o", body,        "-D", head};
  args.insert(args.end(), extra.begin(), extra.end());
  CurlReply r;
  r.exit = run_program(args);
  r.body = slurp(body);
  r.head = slurp(head);
  std::istringstream lines(r.head);
  std::string line;
  while (std::getline(lines, line)) {
    if (!line.empty() && line.back() == '\r') line.pop_back();
    if (line.rfind("HTTP/", 0) == 0) {
      r.headers.clear();
      r.status = std::stoi(line.substr(line.find(' ') + 1, 3));
      continue;
    }
    auto colon = line.find(':');
    if (colon == std::string::npos) continue;
    std::string name = line.substr(0, colon);
    for (char& c : name)
      c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    std::string value = line.substr(colon + 1);
    while (!value.empty() && value.front() == ' ')
      value.erase(0, 1);
    r.headers.emplace(name, value);
  }
  std::filesystem::remove(body);
  std::filesystem::remove(head);
  return r;
}

}  // namespace korvexa::test
