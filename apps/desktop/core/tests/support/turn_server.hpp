#pragma once
// coturn on 127.0.0.1 for relay tests: started with a configuration of the
// test's own (UDP only, loopback only, one user with a password made for the
// run) and stopped again when the object goes. Use inside a loopback network
// namespace, where port 3478 is the test's alone.

#include <sys/types.h>

#include <cstdint>
#include <string>

#include "support/temp_dir.hpp"

namespace korvexa::test {

class TurnServer {
 public:
  // Throws when turnserver cannot be started or does not answer in time.
  TurnServer();
  // Time-limited credentials made from this secret (the server's shared-
  // secret scheme) in place of the one user.
  explicit TurnServer(std::string shared_secret);
  ~TurnServer();
  TurnServer(const TurnServer&) = delete;
  TurnServer& operator=(const TurnServer&) = delete;

  [[nodiscard]] std::string url() const { return "turn:127.0.0.1:" + std::to_string(port_); }
  [[nodiscard]] const std::string& username() const { return user_; }
  [[nodiscard]] const std::string& password() const { return password_; }

 private:
  TempDir dir_;
  std::uint16_t port_ = 3478;
  std::string user_ = "kx-test";
  std::string password_;
  std::string shared_secret_;
  pid_t pid_ = -1;
};

}  // namespace korvexa::test
