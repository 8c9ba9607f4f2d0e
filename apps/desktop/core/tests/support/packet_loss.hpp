#pragma once
// Random loss on every UDP datagram this network namespace sends, made by an
// nftables rule with a random match (the kernel here has no netem). Use
// inside a loopback network namespace of the test's own: the rule never
// reaches another namespace, and it goes with the object.

#include <cstdint>
#include <string>

namespace korvexa::test {

class PacketLoss {
 public:
  // Throws when nft is missing or refuses the rule.
  explicit PacketLoss(unsigned percent);
  ~PacketLoss();
  PacketLoss(const PacketLoss&) = delete;
  PacketLoss& operator=(const PacketLoss&) = delete;

  // Packets the rule has dropped so far. A GSO send leaves the socket as one
  // packet, so the rule drops such a batch whole: loss comes in bursts.
  [[nodiscard]] std::uint64_t dropped() const;

 private:
  std::string table_;
};

}  // namespace korvexa::test
