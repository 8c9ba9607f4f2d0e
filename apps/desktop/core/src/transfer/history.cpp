/*
 * Writes transfer rows as CSV text and serves the engine's history calls. Engine::history reads
 * rows from the store, and history_csv runs that same query before handing the result to csv,
 * which passes each value through cell. Deleting touches two places, the store and the map of
 * transfers in memory, in that order.
 */
#include "transfer/history.hpp"

#include <cmath>
#include <string_view>

#include <fmt/format.h>

#include "engine/inner.hpp"

namespace korvexa::history {
namespace {

constexpr std::string_view kHeader =
    "\xEF\xBB\xBF\"id\",\"direction\",\"name\",\"type\",\"files\",\"size_bytes\",\"device\","
    "\"status\",\"started_ms\",\"completed_ms\",\"duration_s\",\"avg_bytes_per_s\",\"relay\","
    "\"verification\"";

// The apostrophe goes inside the quotes, so the text -5" comes out as "'-5""". An empty text gives
// just the two quotes.
void cell(std::string& out, std::string_view text) {
  out += '"';
  if (!text.empty()) {
    char first = text.front();
    if (first == '\t' || first == '\r' || first == '+' || first == '-' || first == '=' ||
        first == '@')
      out += '\'';
  }
  for (char c : text) {
    if (c == '"') out += '"';
    out += c;
  }
  out += '"';
}

std::string optional_ms(const std::optional<std::int64_t>& ms) {
  return ms ? std::to_string(*ms) : std::string();
}

// Nearest whole number, exact halves to even, without a decimal point.
std::string whole(double v) {
  // In the default rounding mode 2.5 gives 2 and 3.5 gives 4.
  return fmt::format("{:.0f}", std::nearbyint(v));
}

}  // namespace

std::string csv(const std::vector<TransferView>& rows) {
  std::string out(kHeader);
  for (const TransferView& t : rows) {
    std::string duration;
    // Whole seconds with the fraction dropped: 1999 ms gives 1. Unless both times are known the
    // cell stays empty.
    if (t.started_at && t.completed_at)
      duration = std::to_string((*t.completed_at - *t.started_at) / 1000);
    // The order must match the column names in kHeader, since nothing else ties a value to its
    // column.
    const std::string cells[] = {
        t.id,
        t.direction,
        t.name,
        t.mime.empty() ? t.kind : t.mime,
        std::to_string(t.file_count),
        std::to_string(t.total_size),
        t.peer_name,
        std::string(t.status.word()),
        optional_ms(t.started_at),
        optional_ms(t.completed_at),
        duration,
        whole(t.avg_speed),
        t.relay ? "true" : "false",
        t.verification,
    };
    out += "\r\n";
    bool first = true;
    for (const std::string& c : cells) {
      if (!first) out += ',';
      first = false;
      cell(out, c);
    }
  }
  return out;
}

}  // namespace korvexa::history

namespace korvexa {

Result<std::vector<TransferView>> Engine::history(std::string_view search,
                                                  std::string_view direction,
                                                  std::string_view status) const {
  return inner_->db.with([&](Db& d) { return d.history(search, direction, status); });
}

Result<> Engine::delete_history(std::optional<std::string_view> id) const {
  // The store reads an empty id as every finished transfer; so must the
  // map, or the rows would go while the transfers stayed on screen.
  if (id && id->empty()) id.reset();
  // The store goes first: if it fails, the function returns here and the map keeps its transfers.
  KX_TRY(inner_->db.with([&](Db& d) { return d.delete_history(id); }));
  inner_->transfers.with([&](IdMap<TransferPtr>& m) {
    // Only finished transfers leave memory, even when id names one still under way. status() takes
    // the transfer's own lock inside the map's.
    std::erase_if(m, [&](const auto& entry) {
      return (!id || entry.first == *id) && entry.second->status().finished();
    });
  });
  inner_->history_changed();
  return {};
}

Result<std::string> Engine::history_csv() const {
  std::vector<TransferView> rows = KX_TRY(history("", "all", "all"));
  return history::csv(rows);
}

}  // namespace korvexa
