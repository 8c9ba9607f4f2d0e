#pragma once
// Reading a LAN link's text message: whether it is JSON (RFC 8259, UTF-8)
// and, when it is an object, its "t" and "payload" members when they are
// strings. It builds no document, so the messages a link ignores (most of a
// busy link's traffic) cost one pass over their bytes; a pairing message is
// parsed in full by its handler's caller.

#include <optional>
#include <string>
#include <string_view>

#include "base/result.hpp"

namespace korvexa::lan {

struct LinkMessage {
  std::string t;                       // "" when missing or not a string
  std::optional<std::string> payload;  // when present and a string
};

// Errors: "not json" for anything that is not one JSON value with only
// white space around it (nesting deeper than 256 included), and
// "ambiguous" for an object that gives "t" or "payload" twice.
[[nodiscard]] Result<LinkMessage> read_link_message(std::string_view text);

}  // namespace korvexa::lan
