#pragma once
// The history export: finished transfers as CSV text.

#include <string>
#include <vector>

#include "views.hpp"

namespace korvexa::history {

// UTF-8 with a byte-order mark; a header of 14 quoted column names, then
// one CR LF and one row per transfer, in the order given, with no line
// break at the end. Every cell is quoted, quotes doubled, and a text that a
// spreadsheet would take for a formula (first character TAB, CR, +, -, = or
// @) gets an apostrophe in front.
[[nodiscard]] std::string csv(const std::vector<TransferView>& rows);

}  // namespace korvexa::history
