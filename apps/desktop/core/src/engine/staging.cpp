// The staging list: sources the user picked, scanned once for display.

#include "base/unicode.hpp"
#include "engine/engine.hpp"
#include "engine/files.hpp"
#include "engine/inner.hpp"
#include "platform/file_tree.hpp"
#include "protocol/pairing.hpp"
#include "rt/blocking_result.hpp"
#include "transfer/chunker.hpp"

namespace korvexa {
namespace {

boost::asio::awaitable<Result<>> stage_paths(std::shared_ptr<Inner> e,
                                             std::vector<std::filesystem::path> paths) {
  for (const std::filesystem::path& path : paths) {
    // Each source alone, so that the unique-name and item-count rules of the
    // scan apply per source.
    // Named, not a temporary: GCC 12 destroys a lambda temporary inside a
    // co_await expression twice.
    auto job = [path] {
      const std::filesystem::path one[] = {path};
      return chunker::scan(one);
    };
    Result<Result<chunker::Scan>> task = co_await rt::blocking_result("scan", std::move(job));
    if (!task) co_return fail(task.error());  // the task itself failed: stop here
    Result<chunker::Scan>& scan = *task;
    if (!scan) {
      e->toast("error", scan.error().code);
      continue;
    }
    Result<platform::FileMeta> meta = platform::read_meta(path, true);
    e->staged.with([&](std::vector<StagedItem>& list) {
      for (const StagedItem& item : list)
        if (engine::same_path(item.path, path)) return;
      StagedItem item;
      item.id = protocol::random_id();
      item.name = engine::final_name(path).value_or(unicode::from_bytes_lossy(path.native()));
      item.path = path;
      item.size = scan->total;
      item.files = scan->files;
      item.folder = meta && meta->kind == platform::FileKind::directory;
      list.push_back(std::move(item));
    });
  }
  e->changed();
  co_return Result<>{};
}

}  // namespace

boost::asio::awaitable<Result<>> Engine::stage(std::vector<std::filesystem::path> paths) const {
  return stage_paths(inner_, std::move(paths));
}

void Engine::unstage(std::optional<std::string_view> id) const {
  inner_->staged.with([&](std::vector<StagedItem>& list) {
    if (!id) {
      list.clear();
      return;
    }
    std::erase_if(list, [&](const StagedItem& item) { return item.id == *id; });
  });
  inner_->changed();
}

}  // namespace korvexa
