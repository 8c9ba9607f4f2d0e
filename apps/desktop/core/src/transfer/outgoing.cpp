// Outgoing transfers made from source paths: the one place where new sends
// are created, for the staged items and for the folder rules alike.

#include "base/clock.hpp"
#include "base/unicode.hpp"
#include "engine/files.hpp"
#include "engine/inner.hpp"
#include "platform/file_tree.hpp"
#include "protocol/control.hpp"
#include "protocol/pairing.hpp"
#include "rt/blocking_result.hpp"
#include "transfer/chunker.hpp"

namespace korvexa {

namespace {

// Everything after the scan; the coroutine stays small (GCC 12 warns about
// mismatched frame deallocation in large ones).
Result<std::vector<std::string>> create_sends(Inner& e,
                                              const std::vector<std::filesystem::path>& paths,
                                              const std::vector<std::string>& devices,
                                              std::optional<std::int64_t> start_at,
                                              const chunker::Scan& scan) {
  if (scan.items.empty()) return fail("nothing-staged");

  // Every device first: a call that fails here has made nothing, so the
  // caller may simply try again.
  std::vector<Trusted> peers;
  {
    auto map = e.trusted.lock();
    for (const std::string& id : devices) {
      auto it = map->find(id);
      if (it == map->end()) return fail("untrusted");
      peers.push_back(it->second);
    }
  }

  const std::uint32_t chunk_size = e.settings().chunk_size_kb * 1024;
  Result<platform::FileMeta> first_meta = platform::read_meta(paths.front(), true);
  const bool folder =
      paths.size() == 1 && first_meta && first_meta->kind == platform::FileKind::directory;
  const std::string& first = scan.items.front().p;
  const std::string name = first.substr(0, first.find('/'));
  const std::string kind = folder ? "folder" : scan.items.size() == 1 ? "file" : "files";
  const std::string mime = folder ? "" : scan.items.front().t.value_or("");
  const std::string manifest_hash = protocol::manifest_hash(scan.items);
  std::uint64_t chunk_total = 0;
  std::vector<StoredFile> files;
  files.reserve(scan.items.size());
  for (std::size_t i = 0; i < scan.items.size(); ++i) {
    const protocol::ManifestItem& item = scan.items[i];
    if (!item.is_dir()) chunk_total += chunker::chunk_count(item.s, chunk_size);
    StoredFile f;
    f.item = item;
    f.local = unicode::from_bytes_lossy(scan.paths[i].native());
    f.status = "pending";
    f.idx = static_cast<std::uint32_t>(i);
    files.push_back(std::move(f));
  }
  std::optional<std::string> parent;
  if (auto p = engine::parent_of(paths.front())) parent = unicode::from_bytes_lossy(p->native());

  // All rows in one transaction: a store that fails leaves no transfer
  // behind, so a retry cannot duplicate the ones made before the failure.
  std::vector<StoredTransfer> rows;
  rows.reserve(peers.size());
  for (const Trusted& peer : peers) {
    std::int64_t now = now_ms();
    StoredTransfer row;
    TransferView& v = row.view;
    v.id = protocol::random_id();
    v.direction = "send";
    v.peer_id = peer.id;
    v.peer_name = peer.name;
    v.name = name;
    v.kind = kind;
    v.mime = mime;
    v.total_size = scan.total;
    v.file_count = scan.files;
    v.chunk_size = chunk_size;
    v.chunk_count = chunk_total;
    v.status = transfer::Status::Pending;
    v.verification = "pending";
    v.created_at = now;
    v.path = parent;
    if (start_at && *start_at > now) v.scheduled_at = start_at;
    row.manifest_hash = manifest_hash;
    rows.push_back(std::move(row));
  }
  if (rows.empty()) return std::vector<std::string>{};
  KX_TRY(e.db.with([&](Db& d) { return d.insert_transfers(rows, files); }));
  std::vector<std::string> ids;
  for (const StoredTransfer& row : rows) {
    ids.push_back(row.view.id);
    TransferPtr t = transfer::Transfer::make(row.view, false, true);
    e.transfers.lock()->insert_or_assign(row.view.id, std::move(t));
  }
  e.wake.notify_one();
  e.changed();
  return ids;
}

}  // namespace

boost::asio::awaitable<Result<std::vector<std::string>>> Inner::send_paths(
    std::vector<std::filesystem::path> paths, std::vector<std::string> devices,
    std::optional<std::int64_t> start_at) {
  auto job = [&paths] { return chunker::scan(paths); };  // named: see rt/blocking_result.hpp
  Result<Result<chunker::Scan>> task = co_await rt::blocking_result("scan", std::move(job));
  if (!task) co_return fail(task.error());
  if (!*task) co_return fail(task->error());
  co_return create_sends(*this, paths, devices, start_at, **task);
}

}  // namespace korvexa
