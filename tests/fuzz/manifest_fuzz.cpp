// A manifest as a peer sends it and the names the receive plan makes of its
// paths: checks and clean-ups never crash, and a path the relative-path
// check accepts gives a safe path with no segment that leads anywhere else.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "protocol/control.hpp"
#include "validation/validation.hpp"

using namespace korvexa;

namespace {

void check_path(std::string_view p) {
  (void)validation::clean_display_name(p, "?");
  (void)validation::numbered_name(p, 7);
  Result<std::vector<std::string_view>> segments = validation::parse_relative_path(p);
  if (!segments) return;
  for (bool strict : {false, true}) {
    Result<std::string> safe = validation::safe_relative_path(p, strict);
    if (!safe) std::abort();  // a checked path always has a safe form
    Result<std::vector<std::string_view>> again = validation::parse_relative_path(*safe);
    if (!again || again->size() != segments->size()) std::abort();
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  check_path(text);
  Result<protocol::Control> c = protocol::Control::deserialize(text);
  if (!c) return 0;
  if (const auto* m = c->as<protocol::Control::Manifest>()) {
    (void)protocol::manifest_hash(m->items);
    for (const protocol::ManifestItem& item : m->items)
      check_path(item.p);
  }
  return 0;
}
