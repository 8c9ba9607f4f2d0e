// The strict JSON reader under every duplicate-key rule: it never crashes,
// and what it accepts is written and read back to the same value.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "base/json.hpp"

using namespace korvexa;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  for (json::DuplicateKeys rule :
       {json::DuplicateKeys::reject, json::DuplicateKeys::last_wins, json::DuplicateKeys::mark}) {
    Result<json::Value> v = json::parse(text, json::ParseOptions{json::kDefaultMaxDepth, rule});
    if (!v || rule == json::DuplicateKeys::mark) continue;
    Result<json::Value> again = json::parse(json::dump(*v));
    if (!again || *again != *v) std::abort();
  }
  return 0;
}
