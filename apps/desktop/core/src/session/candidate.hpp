#pragma once
// The body of an "ice" signal: one ICE candidate in the form of the W3C
// candidate initialisation dictionary, written with all four keys and read
// strictly from a peer.

#include "base/json.hpp"
#include "base/result.hpp"
#include "rtc/peer_connection.hpp"

namespace korvexa::session {

// The body of an "ice" signal: candidate, sdpMLineIndex, sdpMid,
// usernameFragment, absent values as null.
[[nodiscard]] json::Value candidate_body(const rtc::IceCandidateInit& candidate);
// Reads a body (an object, or an array of the four values in that order);
// "candidate" is required. Error: "bad candidate".
[[nodiscard]] Result<rtc::IceCandidateInit> read_candidate(const json::Value& body);

}  // namespace korvexa::session
