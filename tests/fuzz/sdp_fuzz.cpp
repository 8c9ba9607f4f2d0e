// Session descriptions and candidate lines from a peer: the readers never
// crash, and a description they accept is written and read back.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "rtc/sdp.hpp"

using namespace korvexa;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  (void)rtc::sdp::parse_candidate(text);
  Result<rtc::sdp::Description> d = rtc::sdp::parse(text);
  if (!d) return 0;
  if (!rtc::sdp::parse(rtc::sdp::write(*d))) std::abort();
  return 0;
}
