#pragma once
// Reading and writing of the session descriptions this layer speaks: one
// application m-line carrying SCTP over DTLS over ICE (RFC 8841, RFC 8839,
// RFC 8122), and the candidate attribute of trickled candidates.

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/result.hpp"

namespace korvexa::rtc::sdp {

// a=setup (RFC 4145 §4, RFC 8842): who opens the DTLS connection.
enum class Setup { actpass, active, passive };

// The facts of one description that the connection needs.
struct Description {
  std::string session_id;  // o= line; written only
  std::string ice_ufrag;
  std::string ice_pwd;
  std::string fingerprint;  // sha-256, upper-case hex pairs joined by ':'
  Setup setup = Setup::actpass;
  std::string mid;  // empty when the section has none
  std::uint16_t sctp_port = 5000;
  // a=max-message-size; 0 means the peer takes messages of any size.
  // RFC 8841 §6.1: 65536 when the attribute is absent.
  std::size_t max_message_size = 65536;
  std::vector<std::string> candidates;  // attribute values "candidate:..."
  bool end_of_candidates = false;
};

// Longest description accepted; ours are a few hundred bytes.
inline constexpr std::size_t kMaxSdpSize = 65536;

[[nodiscard]] Result<Description> parse(std::string_view text);
[[nodiscard]] std::string write(const Description& d);

enum class CandidateType { host, srflx, prflx, relay };

struct Candidate {
  std::string foundation;
  std::uint32_t component = 1;
  std::string transport;  // lower case: "udp", "tcp", ...
  std::uint32_t priority = 0;
  std::string address;  // IPv4, IPv6 or a host name
  std::uint16_t port = 0;
  CandidateType type = CandidateType::host;
  std::optional<std::string> related_address;
  std::optional<std::uint16_t> related_port;
  std::optional<std::string> tcptype;
  std::optional<std::string> ufrag;
};

// Reads a candidate attribute ("candidate:..." with or without "a=").
[[nodiscard]] Result<Candidate> parse_candidate(std::string_view attribute);

// True for IPv4 and IPv6 literals, false for host names.
[[nodiscard]] bool is_ip_literal(std::string_view address);

[[nodiscard]] std::string_view to_string(CandidateType t);
[[nodiscard]] std::string_view to_string(Setup s);

}  // namespace korvexa::rtc::sdp
