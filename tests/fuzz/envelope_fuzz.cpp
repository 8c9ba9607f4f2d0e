// Signed envelopes as they arrive: the reader never crashes, and an
// envelope it accepts is written and read back unchanged.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "protocol/envelope.hpp"

using namespace korvexa;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  Result<protocol::Envelope> e = protocol::Envelope::deserialize(text);
  if (!e) return 0;
  Result<protocol::Envelope> again = protocol::Envelope::deserialize(e->serialize());
  if (!again || again->serialize() != e->serialize()) std::abort();
  return 0;
}
