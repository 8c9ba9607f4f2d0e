#include "support/session_fixture.hpp"

#include <stdexcept>
#include <thread>

#include "base/crypto.hpp"
#include "rt/runtime.hpp"
#include "session/session.hpp"
#include "transfer/chunker.hpp"

namespace korvexa::test {
namespace {

rt::awaitable<void> carry(rt::Receiver<std::string> rx, std::weak_ptr<Inner> to) {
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

}  // namespace

void link_signals(Inner& from, const std::shared_ptr<Inner>& to) {
  auto [tx, rx] = rt::unbounded_channel<std::string>();
  from.links.with(
      [&](IdMap<LinkQueue>& m) { m.insert_or_assign(to->identity.device_id(), std::move(tx)); });
  rt::spawn(carry(std::move(rx), to));
}

Joined::Joined(TestEngine& ea, TestEngine& eb, session::MemoryChannelOptions options)
    : a(ea.engine().shared()),
      b(eb.engine().shared()),
      exchange(std::make_shared<session::MemoryExchange>(std::move(options))) {
  pair(ea, eb);
  link_signals(*a, b);
  link_signals(*b, a);
  a->connector.with([&](auto& c) { c = exchange; });
  b->connector.with([&](auto& c) { c = exchange; });
}

Joined::~Joined() {
  a->drop_sessions();
  b->drop_sessions();
  a->links.with([](IdMap<LinkQueue>& m) { m.clear(); });
  b->links.with([](IdMap<LinkQueue>& m) { m.clear(); });
}

void advance_in_steps(clock::Manual& manual, std::chrono::nanoseconds by) {
  using namespace std::chrono_literals;
  while (by > 0ns) {
    std::chrono::nanoseconds step = std::min<std::chrono::nanoseconds>(by, 1s);
    manual.advance(step);
    by -= step;
    std::this_thread::sleep_for(2ms);
  }
}

TransferPtr make_send(Inner& from, const std::string& to,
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
