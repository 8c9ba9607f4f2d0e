// Received files (list, lookup, delete, rename) and the storage figures of
// the receive folder.

#include <fcntl.h>
#include <stdio.h>
#include <unistd.h>

#include <cerrno>
#include <system_error>

#include "base/unicode.hpp"
#include "engine/engine.hpp"
#include "engine/files.hpp"
#include "engine/inner.hpp"
#include "platform/file_tree.hpp"
#include "rt/blocking_result.hpp"
#include "validation/validation.hpp"

namespace korvexa {
namespace {

// The system's message text becomes the error, so EINVAL reaches the caller as wording such as
// "Invalid argument", unlike the fixed codes "not-found" or "bad-name".
std::unexpected<Error> os_error(int err) {
  return fail(std::error_code(err, std::system_category()).message());
}

// A stored path with a NUL byte would reach the system cut short, naming
// another file.
bool cut_short(const std::filesystem::path& p) {
  return p.native().find('\0') != std::string::npos;
}

bool is_regular_file(const std::filesystem::path& p) {
  if (cut_short(p)) return false;
  Result<platform::FileMeta> meta = platform::read_meta(p, true);
  return meta && meta->kind == platform::FileKind::regular;
}

// Takes the engine pointer by value, so the coroutine frame keeps the engine alive across the
// suspension. The rows are copied out under the db lock, and the slower file checks then run as a
// blocking job without it.
boost::asio::awaitable<Result<std::vector<ReceivedView>>> list_received(std::shared_ptr<Inner> e) {
  Result<std::vector<ReceivedView>> rows = e->db.with([](Db& d) { return d.received(); });
  if (!rows) co_return fail(rows.error());
  auto job = [rows = std::move(*rows)]() mutable {
    for (ReceivedView& row : rows)
      row.exists = is_regular_file(row.path);
    // A capture is not moved implicitly on return, so without std::move the whole list would be
    // copied. This empties the capture, so the job can run only once.
    return std::move(rows);
  };
  co_return co_await rt::blocking_result("task", std::move(job));
}

boost::asio::awaitable<Result<StorageView>> storage_of(std::shared_ptr<Inner> e,
                                                       std::filesystem::path dest) {
  Result<std::vector<ReceivedView>> rows = e->db.with([](Db& d) { return d.received(); });
  if (!rows) co_return fail(rows.error());
  auto job = [rows = std::move(*rows), dest = std::move(dest)] {
    StorageView v;
    v.free = engine::free_space(dest);
    v.location = unicode::from_bytes_lossy(dest.native());
    v.partial_bytes = engine::dir_size(dest / ".korvexa-partial");
    // Adds up sizes row by row: a row whose file cannot be read adds nothing, and a path held by
    // two rows counts twice.
    for (const ReceivedView& row : rows)
      if (Result<platform::FileMeta> meta = platform::read_meta(row.path, true);
          meta && !cut_short(row.path))
        v.received_bytes += meta->size;
    return v;
  };
  co_return co_await rt::blocking_result("task", std::move(job));
}

}  // namespace

boost::asio::awaitable<Result<std::vector<ReceivedView>>> Engine::received() const {
  return list_received(inner_);
}

Result<std::string> Engine::received_path(std::string_view id) const {
  // A store failure returns here with its own error; only a lookup that worked but gave no path
  // becomes "not-found".
  std::optional<std::string> path =
      KX_TRY(inner_->db.with([&](Db& d) { return d.received_path(id); }));
  if (!path) return fail("not-found");
  return std::move(*path);
}

Result<> Engine::delete_received(std::string_view id) const {
  std::filesystem::path path = KX_TRY(received_path(id));
  if (cut_short(path)) return os_error(EINVAL);
  // A plain removal: a folder that took the file's place stays, with an error.
  if (::unlink(path.c_str()) != 0 && errno != ENOENT) return os_error(errno);
  // The path is cleared only after the file is gone. If the unlink fails, the row still names the
  // file; if this update fails, a repeated call passes the unlink through ENOENT and gets here
  // again.
  KX_TRY(inner_->db.with([&](Db& d) { return d.set_received_path(id, std::nullopt); }));
  inner_->history_changed();
  return {};
}

Result<> Engine::rename_received(std::string_view id, std::string_view name) const {
  std::filesystem::path old_path = KX_TRY(received_path(id));
  if (cut_short(old_path)) return os_error(EINVAL);
  std::string_view trimmed = unicode::trim(name);
  std::vector<std::string_view> segments = KX_TRY(validation::parse_relative_path(trimmed));
  if (segments.size() != 1) return fail("bad-name");
  // A name that sanitizing would alter is refused, so the user never ends up with a different name
  // from the one typed, apart from the trimmed ends.
  if (validation::sanitize_segment(trimmed, true) != trimmed) return fail("bad-name");

  // Only the last component changes, so the file stays in its folder: /r/a.txt with "b.txt" gives
  // /r/b.txt.
  std::filesystem::path new_path = old_path;
  new_path.replace_filename(std::string(trimmed));
  if (engine::same_path(new_path, old_path)) return {};
  if (platform::read_meta(new_path, false)) return fail("name-exists");
  // Another program can create the target after the check above; the rename then reports EEXIST
  // instead of overwriting that file.
  if (int err = engine::rename_no_replace(old_path, new_path)) {
    if (err == EEXIST) return fail("name-exists");
    return os_error(err);
  }
  std::string stored = unicode::from_bytes_lossy(new_path.native());
  KX_TRY(inner_->db.with([&](Db& d) { return d.set_received_path(id, stored); }));
  inner_->history_changed();
  return {};
}

std::filesystem::path Engine::dest() const {
  return std::filesystem::path(inner_->settings().receive_dir);
}

// Not a coroutine itself: dest() is read at the call, so a later change of the receive folder does
// not affect a result still awaited.
boost::asio::awaitable<Result<StorageView>> Engine::storage() const {
  return storage_of(inner_, dest());
}

}  // namespace korvexa
