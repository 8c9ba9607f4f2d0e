// Cleaning the partial folder of the receive folder: what no live transfer
// owns is moved aside under the admission lock, then measured and removed.

#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <mutex>
#include <shared_mutex>
#include <string>
#include <system_error>
#include <vector>

#include "base/log.hpp"
#include "base/unicode.hpp"
#include "engine/engine.hpp"
#include "engine/files.hpp"
#include "engine/inner.hpp"
#include "protocol/pairing.hpp"
#include "rt/blocking_result.hpp"
#include "transfer/receive_plan.hpp"

namespace korvexa {
namespace {

namespace fs = std::filesystem;
using transfer::Status;

// Statuses whose transfer may still write to its partial folder.
bool live(Status s) {
  return !s.finished();
}

// The bytes of regular files an entry holds; a link counts 0, whatever it
// points at.
std::uint64_t entry_size(const fs::path& p) {
  struct ::stat st {};
  if (::lstat(p.c_str(), &st) != 0) return 0;
  if (S_ISREG(st.st_mode)) return static_cast<std::uint64_t>(st.st_size);
  if (S_ISDIR(st.st_mode)) return engine::dir_size(p);
  return 0;
}

// Removes a folder tree, a plain file or a link (never what it points at).
void remove_entry(const fs::path& p) {
  std::error_code ec;
  fs::remove_all(p, ec);
}

}  // namespace

std::uint64_t Inner::clear_partials(const fs::path& partial) {
  // Names never given to a transfer: transfer ids are hexadecimal.
  const fs::path aside = partial / (".clean-" + protocol::random_id());
  std::vector<fs::path> taken;
  {
    std::unique_lock admission(partial_admission);
    IdSet owned;
    transfers.with([&](IdMap<TransferPtr>& m) {
      for (auto& [id, t] : m)
        if (t->started.load() || live(t->status())) owned.insert(id);
    });
    // Browser uploads enter the transfer map only once placed.
    share_uploads.with([&](IdSet& ids) { owned.insert(ids.begin(), ids.end()); });
    std::error_code ec;
    fs::directory_iterator it(partial, ec);
    if (ec) return 0;
    std::vector<std::pair<fs::path, std::string>> entries;
    for (; !ec && it != fs::directory_iterator(); it.increment(ec)) {
      const fs::path& p = it->path();
      std::string name = unicode::from_bytes_lossy(p.filename().native());
      if (!owned.contains(name)) entries.emplace_back(p, std::move(name));
    }
    if (!entries.empty() && !fs::create_directory(aside, ec)) return 0;
    for (auto& [p, name] : entries) {
      if (p == aside) continue;
      fs::path to = aside / p.filename();
      if (std::rename(p.c_str(), to.c_str()) == 0) taken.push_back(std::move(to));
    }
  }

  // Outside the lock: nothing that is taken up from now on owns these.
  std::uint64_t freed = 0;
  for (const fs::path& p : taken) {
    const std::uint64_t before = entry_size(p);
    remove_entry(p);
    std::error_code ec;
    const bool gone = fs::symlink_status(p, ec).type() == fs::file_type::not_found;
    // What could not be removed is not counted as freed.
    const std::uint64_t left = gone ? 0 : entry_size(p);
    freed += before > left ? before - left : 0;
  }
  std::error_code ec;
  fs::remove(aside, ec);    // only when empty
  fs::remove(partial, ec);  // only when empty
  return freed;
}

namespace {

boost::asio::awaitable<Result<std::uint64_t>> clean(std::shared_ptr<Inner> e, fs::path dest) {
  fs::path partial = dest / std::string(receiver::kPartialFolder);
  // Named, not a temporary: GCC 12 destroys a lambda temporary inside a
  // co_await expression twice.
  auto job = [e, partial = std::move(partial)] { return e->clear_partials(partial); };
  co_return co_await rt::blocking_result("task", std::move(job));
}

}  // namespace

boost::asio::awaitable<Result<std::uint64_t>> Engine::clear_temp() const {
  return clean(inner_, dest());
}

}  // namespace korvexa
