/*
 * Each step is one run of the nft tool through a shell. The constructor makes table, chain and
 * rule in that order, as each lives in the one before; deleting the table removes all three, and
 * the drop count is parsed from nft's listing.
 */
#include "support/packet_loss.hpp"

#include <unistd.h>

#include <array>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <stdexcept>

namespace korvexa::test {
namespace {

// Runs nft with the given arguments; its output, or an exception.
std::string nft(const std::string& args) {
  std::string cmd = "nft " + args + " 2>&1";
  std::unique_ptr<FILE, int (*)(FILE*)> pipe(popen(cmd.c_str(), "r"), &pclose);
  if (!pipe) throw std::runtime_error("nft: cannot run");
  std::string out;
  std::array<char, 512> buf{};
  while (std::fgets(buf.data(), buf.size(), pipe.get()) != nullptr)
    out += buf.data();
  // release() keeps the deleter from closing the pipe a second time; the exit status is needed
  // here.
  int status = pclose(pipe.release());
  if (status != 0) throw std::runtime_error("nft " + args + ": " + out);
  return out;
}

}  // namespace

PacketLoss::PacketLoss(unsigned percent) : table_("korvexa_loss_" + std::to_string(::getpid())) {
  nft("add table inet " + table_);
  nft("add chain inet " + table_ + " out '{ type filter hook output priority 0; }'");
  // The number drawn is 0 to 99, so 20 percent matches 0 to 19. The quotes keep the shell from
  // taking < as a redirection.
  nft("add rule inet " + table_ + " out meta l4proto udp numgen random mod 100 '<' " +
      std::to_string(percent) + " counter drop");
}

PacketLoss::~PacketLoss() {
  try {
    nft("delete table inet " + table_);
  } catch (const std::exception&) {
    // The namespace, and the rule with it, ends with the test anyway.
  }
}

std::uint64_t PacketLoss::dropped() const {
  std::string out = nft("list chain inet " + table_ + " out");
  auto at = out.find("counter packets ");
  if (at == std::string::npos) return 0;
  // 16 is the length of "counter packets "; parsing stops at the first non-digit.
  return std::strtoull(out.c_str() + at + 16, nullptr, 10);
}

}  // namespace korvexa::test
