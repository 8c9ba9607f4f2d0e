// The body of an "ice" signal: the reader never crashes, and a candidate it
// accepts is written and read back unchanged.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "base/json.hpp"
#include "session/candidate.hpp"

using namespace korvexa;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  Result<json::Value> body = json::parse(text);
  if (!body) return 0;
  Result<rtc::IceCandidateInit> c = session::read_candidate(*body);
  if (!c) return 0;
  Result<rtc::IceCandidateInit> again = session::read_candidate(session::candidate_body(*c));
  if (!again || again->candidate != c->candidate || again->sdp_mid != c->sdp_mid ||
      again->sdp_mline_index != c->sdp_mline_index ||
      again->username_fragment != c->username_fragment)
    std::abort();
  return 0;
}
