#pragma once
// Two engines of one process as peers, without any test framework, so that
// the benchmarks use them too: signals carried between the engines as a LAN
// link would, and a pending send stored as staging makes one.

#include <filesystem>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

#include "base/crypto.hpp"
#include "engine/inner.hpp"
#include "protocol/control.hpp"
#include "rt/runtime.hpp"
#include "session/session.hpp"
#include "transfer/chunker.hpp"

namespace korvexa::test {

namespace detail {

inline rt::awaitable<void> carry_signals(rt::Receiver<std::string> rx, std::weak_ptr<Inner> to) {
  while (std::optional<std::string> text = co_await rx.recv()) {
    std::shared_ptr<Inner> target = to.lock();
    if (!target) co_return;
    Result<json::Value> message = json::parse(*text);
    if (!message) continue;
    std::string payload = json::text_field(*message, "payload");
    if (std::optional<protocol::Envelope> env = target->open_signal(payload))
      (void)co_await session::on_signal(target, std::move(*env));
  }
}

}  // namespace detail

// Delivers every signal that `from` sends to `to` as `to`'s incoming
// signal handling would.
inline void link_signals(Inner& from, const std::shared_ptr<Inner>& to) {
  auto [tx, rx] = rt::unbounded_channel<std::string>();
  from.links.with(
      [&](IdMap<LinkQueue>& m) { m.insert_or_assign(to->identity.device_id(), std::move(tx)); });
  rt::spawn(detail::carry_signals(std::move(rx), to));
}

// A pending send of the sources from `from` to the device `to`, stored and
// in the transfer map, as staging makes one.
[[nodiscard]] inline TransferPtr make_send(Inner& from, const std::string& to,
                                           const std::vector<std::filesystem::path>& sources) {
  Result<chunker::Scan> scan = chunker::scan(sources);
  if (!scan) throw std::runtime_error("scan: " + scan.error().code);
  Result<std::vector<std::uint8_t>> raw = crypto::random_bytes(16);
  if (!raw) throw std::runtime_error("random");
  std::string peer_name = from.trusted.with([&](IdMap<Trusted>& m) {
    auto it = m.find(to);
    return it == m.end() ? std::string("?") : it->second.name;
  });
  Settings settings = from.settings();

  TransferView v;
  v.id = crypto::hex(*raw);
  v.direction = "send";
  v.peer_id = to;
  v.peer_name = peer_name;
  v.name = sources.size() == 1 ? sources[0].filename().string() : "files";
  bool single_file = scan->items.size() == 1 && !scan->items[0].is_dir();
  v.kind = single_file ? "file" : (sources.size() == 1 ? "folder" : "files");
  if (single_file && scan->items[0].t) v.mime = *scan->items[0].t;
  v.total_size = scan->total;
  v.file_count = scan->files;
  v.chunk_size = settings.chunk_size_kb * 1024;
  for (const auto& item : scan->items)
    v.chunk_count += chunker::chunk_count(item.s, v.chunk_size);
  v.created_at = now_ms();

  std::vector<StoredFile> files;
  for (std::size_t i = 0; i < scan->items.size(); ++i)
    files.push_back(StoredFile{scan->items[i], scan->paths[i].string(), "pending", std::nullopt,
                               static_cast<std::uint32_t>(i)});
  StoredTransfer row{v, protocol::manifest_hash(scan->items), "", "rename", false};
  Result<> stored = from.db.with([&](Db& d) { return d.insert_transfer(row, files); });
  if (!stored) throw std::runtime_error("store: " + stored.error().code);
  TransferPtr t = transfer::Transfer::make(v, false, true);
  from.transfers.with([&](IdMap<TransferPtr>& m) { m.insert_or_assign(t->id, t); });
  return t;
}

}  // namespace korvexa::test
