// Control messages from a peer: the reader never crashes, and a message it
// accepts is written and read back unchanged.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "protocol/control.hpp"

using namespace korvexa;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  Result<protocol::Control> c = protocol::Control::deserialize(text);
  if (!c) return 0;
  Result<protocol::Control> again = protocol::Control::deserialize(c->serialize());
  if (!again || !(*again == *c)) std::abort();
  return 0;
}
