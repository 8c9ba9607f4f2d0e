/*
 * Carries out the page's commands by turning a name and JSON arguments into calls on the engine
 * and the app. The outermost step is call, which awaits dispatch; that finds the handler in
 * kCommands by name and awaits it in turn. Handlers take references that stay valid across their
 * waits because dispatch's own frame holds the arguments and the engine, while the App must
 * outlive the whole call. Missing arguments become defaults rather than errors. A failure travels
 * back as a Result until call logs its code and shortens it for the page.
 */
#include "commands.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <limits>
#include <system_error>

#include "base/log.hpp"
#include "base/unicode.hpp"
#include "rt/blocking_result.hpp"
#include "tray.hpp"

namespace korvexa::shell::commands {
namespace {

using Handler = boost::asio::awaitable<Result<json::Value>> (*)(const json::Value& args,
                                                                const Engine& engine, App& app);

// The null reply for handlers that wait for nothing. Those are plain functions, not coroutines:
// their engine call has already run by the time they return this awaitable, and awaiting it merely
// yields the null.
boost::asio::awaitable<Result<json::Value>> done() {
  co_return json::Value(nullptr);
}

// ---- staging and sending

boost::asio::awaitable<Result<json::Value>> cmd_state(const json::Value&, const Engine& engine,
                                                      App&) {
  co_return engine.state().to_value();
}

boost::asio::awaitable<Result<json::Value>> cmd_stage(const json::Value& args, const Engine& engine,
                                                      App&) {
  Result<> r = co_await engine.stage(arg_paths(args, "paths"));
  // The error is wrapped again because the types differ: a Result<> cannot be returned where a
  // Result<json::Value> is due. The same step recurs in the handlers below.
  if (!r) co_return fail(r.error());
  co_return json::Value(nullptr);
}

// Shared by the two picking commands, which return this coroutine unstarted for dispatch to await.
// It keeps references to the engine and the app, so they must live until it ends.
boost::asio::awaitable<Result<json::Value>> stage_picked(const Engine& engine, App& app,
                                                         Pick what) {
  Result<std::vector<std::filesystem::path>> chosen = co_await app.pick(what);
  if (!chosen) co_return fail(chosen.error());
  // A cancelled picker gives an empty list, which goes to the engine like any other; there is no
  // early return here, unlike in the handlers that need exactly one folder.
  Result<> r = co_await engine.stage(std::move(*chosen));
  if (!r) co_return fail(r.error());
  co_return json::Value(nullptr);
}

boost::asio::awaitable<Result<json::Value>> cmd_pick_files(const json::Value&, const Engine& engine,
                                                           App& app) {
  return stage_picked(engine, app, Pick::files);
}

boost::asio::awaitable<Result<json::Value>> cmd_pick_folder(const json::Value&,
                                                            const Engine& engine, App& app) {
  // Despite the singular command name, this picker admits several folders.
  return stage_picked(engine, app, Pick::folders);
}

boost::asio::awaitable<Result<json::Value>> cmd_unstage(const json::Value& args,
                                                        const Engine& engine, App&) {
  // A missing id arrives as an empty string, not as nullopt. The nullopt form belongs to
  // clearStaged, which means everything staged.
  engine.unstage(arg_str(args, "id"));
  return done();
}

boost::asio::awaitable<Result<json::Value>> cmd_clear_staged(const json::Value&,
                                                             const Engine& engine, App&) {
  engine.unstage(std::nullopt);
  return done();
}

boost::asio::awaitable<Result<json::Value>> cmd_send_staged(const json::Value& args,
                                                            const Engine& engine, App&) {
  Result<> r = co_await engine.send_staged(arg_strings(args, "devices"), arg_time(args, "at"));
  // Reached after the engine's send call has completed; an absent or unusable "at" was passed on
  // as nullopt, so the engine can tell it from a real time.
  if (!r) co_return fail(r.error());
  co_return json::Value(nullptr);
}

boost::asio::awaitable<Result<json::Value>> cmd_copy_text(const json::Value& args,
                                                          const Engine& engine, App& app) {
  // Named, not a temporary: GCC 12 destroys a temporary argument of a
  // coroutine inside a co_await expression twice.
  std::string text = arg_str(args, "text");
  Result<> r = co_await app.copy_text(std::move(text));
  if (!r) co_return fail(r.error());
  // The toast comes after the error check, so the page is told of a copy only once the clipboard
  // call has succeeded.
  engine.toast("success", "text-copied");
  co_return json::Value(nullptr);
}

boost::asio::awaitable<Result<json::Value>> cmd_open_received_folder(const json::Value&,
                                                                     const Engine& engine,
                                                                     App& app) {
  open_received_folder(app, engine);
  return done();
}

// ---- transfer control, approvals and folder rules

boost::asio::awaitable<Result<json::Value>> cmd_pause(const json::Value& args, const Engine& engine,
                                                      App&) {
  engine.pause(arg_str(args, "id"));
  return done();
}

boost::asio::awaitable<Result<json::Value>> cmd_resume(const json::Value& args,
                                                       const Engine& engine, App&) {
  // A named string moved into the call, for the reason given in cmd_copy_text; pairNearby and
  // deviceRevoke do the same.
  std::string id = arg_str(args, "id");
  co_await engine.resume(std::move(id));
  co_return json::Value(nullptr);
}

boost::asio::awaitable<Result<json::Value>> cmd_cancel(const json::Value& args,
                                                       const Engine& engine, App&) {
  engine.cancel(arg_str(args, "id"));
  return done();
}

boost::asio::awaitable<Result<json::Value>> cmd_approve(const json::Value& args,
                                                        const Engine& engine, App&) {
  // The conflict choice stays optional on its way to the engine: leaving it out gives nullopt,
  // while sending "" gives an empty string. Reading it with arg_str would merge the two.
  engine.approve(arg_str(args, "id"), arg_opt_str(args, "conflict"));
  return done();
}

boost::asio::awaitable<Result<json::Value>> cmd_decline(const json::Value& args,
                                                        const Engine& engine, App&) {
  engine.decline(arg_str(args, "id"));
  return done();
}

boost::asio::awaitable<Result<json::Value>> cmd_add_auto_send(const json::Value& args,
                                                              const Engine& engine, App& app) {
  Result<std::vector<std::filesystem::path>> chosen = co_await app.pick(Pick::folder);
  if (!chosen) co_return fail(chosen.error());
  // Cancelling is not an error: the page gets null and no rule is added. The check must also
  // precede front(), which is undefined on an empty vector.
  if (chosen->empty()) co_return json::Value(nullptr);
  Result<> r = engine.add_auto(arg_str(args, "device"), chosen->front());
  if (!r) co_return fail(r.error());
  co_return json::Value(nullptr);
}

boost::asio::awaitable<Result<json::Value>> cmd_set_auto_send(const json::Value& args,
                                                              const Engine& engine, App&) {
  // A missing or non-boolean "on" reads as false, so an incomplete request switches the rule off,
  // never on.
  engine.set_auto(arg_str(args, "id"), arg_flag(args, "on"));
  return done();
}

boost::asio::awaitable<Result<json::Value>> cmd_remove_auto_send(const json::Value& args,
                                                                 const Engine& engine, App&) {
  engine.remove_auto(arg_str(args, "id"));
  return done();
}

// ---- the local share

boost::asio::awaitable<Result<json::Value>> cmd_start_share(const json::Value& args,
                                                            const Engine& engine, App&) {
  // Both flags default to false; a share offers files or accepts uploads only when the page sends
  // a literal true for it.
  Result<> r = co_await engine.start_share(arg_flag(args, "files"), arg_flag(args, "upload"));
  if (!r) co_return fail(r.error());
  co_return json::Value(nullptr);
}

boost::asio::awaitable<Result<json::Value>> cmd_stop_share(const json::Value&, const Engine& engine,
                                                           App&) {
  engine.stop_share();
  return done();
}

// ---- pairing

boost::asio::awaitable<Result<json::Value>> cmd_start_pairing(const json::Value&,
                                                              const Engine& engine, App&) {
  engine.start_pairing();
  return done();
}

boost::asio::awaitable<Result<json::Value>> cmd_join_pairing(const json::Value& args,
                                                             const Engine& engine, App&) {
  engine.join_pairing(arg_str(args, "input"));
  return done();
}

boost::asio::awaitable<Result<json::Value>> cmd_pair_nearby(const json::Value& args,
                                                            const Engine& engine, App&) {
  std::string id = arg_str(args, "id");
  co_await engine.pair_nearby(std::move(id));
  co_return json::Value(nullptr);
}

boost::asio::awaitable<Result<json::Value>> cmd_confirm_pairing(const json::Value& args,
                                                                const Engine& engine, App&) {
  // Anything but a JSON true counts as a refusal, so a malformed request cannot confirm a pairing.
  engine.confirm_pairing(arg_flag(args, "yes"));
  return done();
}

boost::asio::awaitable<Result<json::Value>> cmd_close_pairing(const json::Value&,
                                                              const Engine& engine, App&) {
  engine.close_pairing();
  return done();
}

// ---- devices

boost::asio::awaitable<Result<json::Value>> cmd_device_auto(const json::Value& args,
                                                            const Engine& engine, App&) {
  Result<> r = engine.set_auto_receive(arg_str(args, "id"), arg_flag(args, "on"));
  if (!r) co_return fail(r.error());
  co_return json::Value(nullptr);
}

boost::asio::awaitable<Result<json::Value>> cmd_device_rename(const json::Value& args,
                                                              const Engine& engine, App&) {
  Result<> r = engine.rename_device(arg_str(args, "id"), arg_str(args, "name"));
  if (!r) co_return fail(r.error());
  co_return json::Value(nullptr);
}

boost::asio::awaitable<Result<json::Value>> cmd_device_revoke(const json::Value& args,
                                                              const Engine& engine, App&) {
  std::string id = arg_str(args, "id");
  Result<> r = co_await engine.revoke(std::move(id));
  if (!r) co_return fail(r.error());
  co_return json::Value(nullptr);
}

// ---- settings, storage and checks

boost::asio::awaitable<Result<json::Value>> cmd_settings(const json::Value& args,
                                                         const Engine& engine, App&) {
  // This is a copy, so erasing a key below leaves the caller's arguments alone. It may hold any
  // JSON type, or null when the page sent no patch.
  json::Value patch = arg_object(args, "patch");
  // The receive folder changes only through its dialog.
  if (patch.is_object()) patch.erase("receiveDir");
  // A patch that is no object still reaches the engine unchanged; the type test above is there
  // because erasing by key throws on any other JSON type.
  Result<> r = engine.update_settings(patch);
  if (!r) co_return fail(r.error());
  co_return json::Value(nullptr);
}

boost::asio::awaitable<Result<json::Value>> cmd_choose_receive_dir(const json::Value&,
                                                                   const Engine& engine, App& app) {
  Result<std::vector<std::filesystem::path>> chosen = co_await app.pick(Pick::folder);
  if (!chosen) co_return fail(chosen.error());
  if (chosen->empty()) co_return json::Value(nullptr);
  // The nested braces build an object with one key, such as {"receiveDir": "/home/u/in"}. The path
  // is converted first because a Linux path is arbitrary bytes, while a JSON string must be valid
  // UTF-8 to be serialised. This calls update_settings directly, so the key is not stripped as it
  // is in cmd_settings.
  json::Value patch{{"receiveDir", unicode::from_bytes_lossy(chosen->front().native())}};
  Result<> r = engine.update_settings(patch);
  if (!r) co_return fail(r.error());
  co_return json::Value(nullptr);
}

boost::asio::awaitable<Result<json::Value>> cmd_storage(const json::Value&, const Engine& engine,
                                                        App&) {
  Result<StorageView> v = co_await engine.storage();
  if (!v) co_return fail(v.error());
  co_return v->to_value();
}

boost::asio::awaitable<Result<json::Value>> cmd_clear_temp(const json::Value&, const Engine& engine,
                                                           App&) {
  Result<std::uint64_t> freed = co_await engine.clear_temp();
  if (!freed) co_return fail(freed.error());
  // The reply is the freed amount itself, a bare JSON number rather than an object.
  co_return json::Value(*freed);
}

boost::asio::awaitable<Result<json::Value>> cmd_diagnostics(const json::Value&,
                                                            const Engine& engine, App&) {
  std::vector<DiagnosticRow> rows = co_await engine.diagnostics();
  // Started as an array on purpose: a default value would be null, and with no rows the page would
  // get null instead of [].
  json::Value out = json::Value::array();
  for (const DiagnosticRow& row : rows)
    out.push_back(row.to_value());
  co_return out;
}

// ---- history and received files

template <class Row>
json::Value rows_value(const std::vector<Row>& rows) {
  json::Value out = json::Value::array();
  for (const Row& row : rows)
    out.push_back(row.to_value());
  return out;
}

boost::asio::awaitable<Result<json::Value>> cmd_history(const json::Value& args,
                                                        const Engine& engine, App&) {
  // The filters go to the engine as received, with "" standing for any that is missing. The
  // engine's history call is direct, not awaited, unlike its received call.
  Result<std::vector<TransferView>> rows =
      engine.history(arg_str(args, "search"), arg_str(args, "direction"), arg_str(args, "status"));
  if (!rows) co_return fail(rows.error());
  co_return rows_value(*rows);
}

boost::asio::awaitable<Result<json::Value>> cmd_delete_history(const json::Value& args,
                                                               const Engine& engine, App&) {
  // The store reads an empty id as every row: clearing is clearHistory's.
  const std::string id = arg_str(args, "id");
  // An empty id is answered with null, as a success, and deletes nothing. The same happens when
  // the id is missing or is not a string, since arg_str turns both into "".
  if (id.empty()) co_return json::Value(nullptr);
  Result<> r = engine.delete_history(id);
  if (!r) co_return fail(r.error());
  co_return json::Value(nullptr);
}

boost::asio::awaitable<Result<json::Value>> cmd_clear_history(const json::Value&,
                                                              const Engine& engine, App&) {
  // The explicit nullopt is how the whole history is meant; deleteHistory never passes it.
  Result<> r = engine.delete_history(std::nullopt);
  if (!r) co_return fail(r.error());
  co_return json::Value(nullptr);
}

// Creates the file or replaces its content.
Result<> write_whole_file(const std::filesystem::path& path, const std::string& text) {
  // An existing file is emptied at once, so a later write error leaves it shortened rather than
  // with its old content. The mode applies only to a file created here and is narrowed by the
  // umask. Empty text skips the loop and leaves an empty file.
  const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
  if (fd < 0) return fail(std::error_code(errno, std::system_category()).message());
  std::size_t done = 0;
  while (done < text.size()) {
    // One write may take only part of the text, so the loop resumes at the offset reached. With
    // 10000 bytes and a first write of 4096, the next call offers the remaining 5904.
    const ::ssize_t n = ::write(fd, text.data() + done, text.size() - done);
    // A signal that interrupts the call before anything was written is no failure; the same range
    // is tried again.
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      // Saved before close, which may overwrite errno and hide the real cause.
      const int err = errno;
      ::close(fd);
      return fail(std::error_code(err, std::system_category()).message());
    }
    done += static_cast<std::size_t>(n);
  }
  // Some filesystems report a failed write only on close, so its result counts as part of the
  // write.
  if (::close(fd) != 0) return fail(std::error_code(errno, std::system_category()).message());
  return {};
}

boost::asio::awaitable<Result<json::Value>> cmd_export_csv(const json::Value&, const Engine& engine,
                                                           App& app) {
  // Named, not temporaries: GCC 12 destroys a temporary argument of a
  // coroutine inside a co_await expression twice.
  std::string name = "KORVEXA riwayat.csv";
  SaveFilter filter{"CSV", "csv"};
  Result<std::optional<std::filesystem::path>> chosen =
      co_await app.save_file(std::move(name), std::move(filter));
  // Two layers: the Result says whether the dialog worked, the optional inside whether a path was
  // chosen. Only the first is an error; cancelling ends quietly with null.
  if (!chosen) co_return fail(chosen.error());
  if (!*chosen) co_return json::Value(nullptr);
  // Built after the dialog, so cancelling costs no work and the export holds the history as it
  // stands once the path is known.
  Result<std::string> csv = engine.history_csv();
  if (!csv) co_return fail(csv.error());
  // The closure owns its path and its text, so the write does not depend on this coroutine's
  // locals. The csv result has been moved from and is not read again.
  auto write = [path = **chosen, text = std::move(*csv)] { return write_whole_file(path, text); };
  Result<Result<>> written = co_await rt::blocking_result("task", std::move(write));
  // The outer error belongs to running the job, the inner one to the file write. Both must be
  // checked before the success toast.
  if (!written) co_return fail(written.error());
  if (!*written) co_return fail(written->error());
  engine.toast("success", "exported");
  co_return json::Value(nullptr);
}

boost::asio::awaitable<Result<json::Value>> cmd_received(const json::Value&, const Engine& engine,
                                                         App&) {
  Result<std::vector<ReceivedView>> rows = co_await engine.received();
  if (!rows) co_return fail(rows.error());
  co_return rows_value(*rows);
}

// Needed because c_str() ends at the first NUL for system calls: a name made of "a.txt", a NUL and
// ".exe" would be looked up as "a.txt", a different file from the one the full string names.
bool has_nul(const std::filesystem::path& p) {
  return p.native().find('\0') != std::string::npos;
}

// What the path names with links followed: 0 when nothing.
mode_t followed_type(const std::filesystem::path& p) {
  // Only the type bits are returned, so callers compare the result with S_IFREG or S_IFDIR. A
  // dangling link gives 0, as does a path that cannot be examined, for instance for lack of
  // permission.
  struct ::stat st {};
  if (has_nul(p) || ::stat(p.c_str(), &st) != 0) return 0;
  return st.st_mode & S_IFMT;
}

// Shows the item selected in its folder, by its canonical path.
Result<> reveal(App& app, const std::filesystem::path& path) {
  std::error_code ec;
  // Resolving needs the item to exist, so a path that has vanished since an earlier check fails
  // here. A link is resolved too: the file manager is given the target, not the link.
  std::filesystem::path canonical = std::filesystem::canonical(path, ec);
  if (ec) return fail(ec.message());
  return app.reveal(unicode::from_bytes_lossy(canonical.native()));
}

// The extension after the last "."; none for a name without one or whose
// only "." is its first character.
std::string lowered_extension(const std::filesystem::path& path) {
  const std::string name = unicode::from_bytes_lossy(path.filename().native());
  const std::size_t dot = name.rfind('.');
  // Examples: "Photo.JPG" gives "jpg", "a.tar.gz" gives "gz", and ".bashrc" gives nothing. A name
  // ending in a dot also gives an empty string.
  if (dot == std::string::npos || dot == 0) return {};
  return unicode::to_lower(name.substr(dot + 1));
}

// Compared as whole strings with the result of lowered_extension, so entries must be lower case
// and carry no dot; an entry written "EXE" or ".exe" would never match.
constexpr std::string_view kRiskyExtensions[] = {
    "exe",     "msi", "bat",     "cmd", "com", "scr", "pif", "ps1",  "vbs",  "vbe", "js",
    "jse",     "wsf", "wsh",     "hta", "lnk", "reg", "jar", "sh",   "bash", "run", "appimage",
    "desktop", "app", "command", "pkg", "dmg", "deb", "rpm", "msix", "appx", "cpl", "url",
    "scf",     "inf", "py",      "rb",  "pl",  "apk", "iso", "img",
};

bool risky(std::string_view extension) {
  return std::find(std::begin(kRiskyExtensions), std::end(kRiskyExtensions), extension) !=
         std::end(kRiskyExtensions);
}

boost::asio::awaitable<Result<json::Value>> cmd_open_file(const json::Value& args,
                                                          const Engine& engine, App& app) {
  Result<std::string> stored = engine.received_path(arg_str(args, "id"));
  if (!stored) co_return fail(stored.error());
  const std::filesystem::path path(*stored);
  // Anything but a regular file is refused, folders and missing paths alike, with the one short
  // code the page can receive unchanged.
  if (followed_type(path) != S_IFREG) co_return fail("not-found");
  // A program or script is shown in its folder, never started.
  Result<> r = risky(lowered_extension(path)) || is_executable_file(path)
                   ? reveal(app, path)
                   : open_with_opener(app, path);
  if (!r) co_return fail(r.error());
  co_return json::Value(nullptr);
}

boost::asio::awaitable<Result<json::Value>> cmd_show_in_folder(const json::Value& args,
                                                               const Engine& engine, App& app) {
  Result<std::string> stored = engine.received_path(arg_str(args, "id"));
  if (!stored) co_return fail(stored.error());
  const std::filesystem::path path(*stored);
  // Looser than cmd_open_file: any existing kind of item may be shown, a folder included, because
  // nothing is started.
  if (followed_type(path) == 0) co_return fail("not-found");
  if (Result<> r = reveal(app, path); !r) co_return fail(r.error());
  co_return json::Value(nullptr);
}

boost::asio::awaitable<Result<json::Value>> cmd_copy_path(const json::Value& args,
                                                          const Engine& engine, App& app) {
  Result<std::string> stored = engine.received_path(arg_str(args, "id"));
  if (!stored) co_return fail(stored.error());
  // The stored path is copied without looking at the disk, so this works even for a file that has
  // since been moved or deleted.
  std::string text = unicode::from_bytes_lossy(std::filesystem::path(*stored).native());
  Result<> r = co_await app.copy_text(std::move(text));
  if (!r) co_return fail(r.error());
  engine.toast("success", "copied");
  co_return json::Value(nullptr);
}

boost::asio::awaitable<Result<json::Value>> cmd_delete_file(const json::Value& args,
                                                            const Engine& engine, App&) {
  Result<> r = engine.delete_received(arg_str(args, "id"));
  if (!r) co_return fail(r.error());
  co_return json::Value(nullptr);
}

boost::asio::awaitable<Result<json::Value>> cmd_rename_file(const json::Value& args,
                                                            const Engine& engine, App&) {
  Result<> r = engine.rename_received(arg_str(args, "id"), arg_str(args, "name"));
  if (!r) co_return fail(r.error());
  co_return json::Value(nullptr);
}

// Tries two sources in turn. First it looks for a received file of this transfer and shows it
// selected in its folder; failing that, it opens the folder recorded in the transfer's history
// row. When neither is there, the answer is "not-found".
boost::asio::awaitable<Result<json::Value>> cmd_open_transfer_folder(const json::Value& args,
                                                                     const Engine& engine,
                                                                     App& app) {
  const std::string id = arg_str(args, "id");
  Result<std::vector<ReceivedView>> rows = co_await engine.received();
  if (!rows) co_return fail(rows.error());
  // Newest first: from the back, the earliest finished file still in place.
  for (auto it = rows->rbegin(); it != rows->rend(); ++it) {
    // Files of other transfers and files no longer in place are skipped, so one deleted file does
    // not stop the search.
    if (it->transfer_id != id || !it->exists) continue;
    if (Result<> r = reveal(app, it->path); !r) co_return fail(r.error());
    co_return json::Value(nullptr);
  }
  // Fetched unfiltered, with an empty search and "all" for direction and status, since the row is
  // picked out by id below.
  Result<std::vector<TransferView>> history = engine.history("", "all", "all");
  if (!history) co_return fail(history.error());
  for (const TransferView& row : *history) {
    if (row.id != id) continue;
    // Leaves the loop, not the handler: the matching row was found but has no usable folder, so
    // control falls to "not-found" below. The order matters, as the path must be present before it
    // is dereferenced.
    if (!row.path || followed_type(*row.path) != S_IFDIR) break;
    if (Result<> r = open_with_opener(app, *row.path); !r) co_return fail(r.error());
    co_return json::Value(nullptr);
  }
  co_return fail("not-found");
}

// One row of the command table. The name is a view, so it must refer to text that lasts as long as
// the table; string literals do.
struct Command {
  std::string_view name;
  Handler handler;
};

// The names are what the page sends, matched exactly and with case, so renaming one breaks its
// callers. A handler left out of this table cannot be reached. Keep names unique: dispatch takes
// the first match.
constexpr Command kCommands[] = {
    {"state", cmd_state},
    {"stage", cmd_stage},
    {"pickFiles", cmd_pick_files},
    {"pickFolder", cmd_pick_folder},
    {"unstage", cmd_unstage},
    {"clearStaged", cmd_clear_staged},
    {"sendStaged", cmd_send_staged},
    {"copyText", cmd_copy_text},
    {"pause", cmd_pause},
    {"resume", cmd_resume},
    {"cancel", cmd_cancel},
    {"approve", cmd_approve},
    {"decline", cmd_decline},
    {"startShare", cmd_start_share},
    {"stopShare", cmd_stop_share},
    {"addAutoSend", cmd_add_auto_send},
    {"setAutoSend", cmd_set_auto_send},
    {"removeAutoSend", cmd_remove_auto_send},
    {"startPairing", cmd_start_pairing},
    {"joinPairing", cmd_join_pairing},
    {"pairNearby", cmd_pair_nearby},
    {"confirmPairing", cmd_confirm_pairing},
    {"closePairing", cmd_close_pairing},
    {"deviceAuto", cmd_device_auto},
    {"deviceRename", cmd_device_rename},
    {"deviceRevoke", cmd_device_revoke},
    {"settings", cmd_settings},
    {"chooseReceiveDir", cmd_choose_receive_dir},
    {"storage", cmd_storage},
    {"clearTemp", cmd_clear_temp},
    {"diagnostics", cmd_diagnostics},
    {"history", cmd_history},
    {"deleteHistory", cmd_delete_history},
    {"clearHistory", cmd_clear_history},
    {"exportCsv", cmd_export_csv},
    {"received", cmd_received},
    {"openReceivedFolder", cmd_open_received_folder},
    {"openFile", cmd_open_file},
    {"showInFolder", cmd_show_in_folder},
    {"copyPath", cmd_copy_path},
    {"deleteFile", cmd_delete_file},
    {"renameFile", cmd_rename_file},
    {"openTransferFolder", cmd_open_transfer_folder},
};

// Derived from kCommands at compile time, so the two lists cannot drift apart. It has static
// storage, which is why names() may hand out a span over it.
constexpr auto kNames = [] {
  std::array<std::string_view, std::size(kCommands)> out{};
  for (std::size_t i = 0; i < out.size(); ++i)
    out[i] = kCommands[i].name;
  return out;
}();

// The result points into args and is valid only while args lives unchanged. Arguments that are no
// object count as having no members. A key present with a JSON null gives a non-null pointer, so
// callers still test the type.
const json::Value* member(const json::Value& args, std::string_view key) {
  if (!args.is_object()) return nullptr;
  auto it = args.find(std::string(key));
  return it == args.end() ? nullptr : &*it;
}

}  // namespace

std::span<const std::string_view> names() {
  return kNames;
}

std::string reply_text(std::string_view error) {
  // A short code without spaces passes through: "not-found" stays as it is. Text such as "No such
  // file or directory" contains spaces and becomes "error", as does anything of 40 bytes or more.
  if (error.size() < 40 && error.find(' ') == std::string_view::npos) return std::string(error);
  return "error";
}

// The arguments and the engine are taken by value so that this frame owns them for as long as the
// handler waits. Taken by reference, they could end while the handler is suspended.
boost::asio::awaitable<Result<json::Value>> dispatch(std::string cmd, json::Value args,
                                                     Engine engine, App& app) {
  for (const Command& c : kCommands) {
    if (c.name != cmd) continue;
    co_return co_await c.handler(args, engine, app);
  }
  co_return fail("unknown");
}

boost::asio::awaitable<Reply> call(std::string cmd, json::Value args, Engine engine, App& app) {
  // The name is copied rather than moved because the log line below still needs it; the arguments
  // are not used again.
  Result<json::Value> r = co_await dispatch(cmd, std::move(args), engine, app);
  if (r) co_return std::move(*r);
  log::target("korvexa::commands").info("{}: {}", cmd, r.error().code);
  co_return std::unexpected(reply_text(r.error().code));
}

std::string arg_str(const json::Value& args, std::string_view key) {
  const json::Value* v = member(args, key);
  return v != nullptr && v->is_string() ? v->get<std::string>() : std::string();
}

// Elements that are not strings are dropped without an error, so the result can be shorter than
// the array: ["a", 1, "b"] gives "a" and "b". A lone string is not treated as a list and gives
// none.
std::vector<std::string> arg_strings(const json::Value& args, std::string_view key) {
  std::vector<std::string> out;
  const json::Value* v = member(args, key);
  if (v == nullptr || !v->is_array()) return out;
  for (const json::Value& e : *v)
    if (e.is_string()) out.push_back(e.get<std::string>());
  return out;
}

std::vector<std::filesystem::path> arg_paths(const json::Value& args, std::string_view key) {
  std::vector<std::filesystem::path> out;
  for (std::string& s : arg_strings(args, key))
    out.emplace_back(std::move(s));
  return out;
}

bool arg_flag(const json::Value& args, std::string_view key) {
  const json::Value* v = member(args, key);
  // No conversion takes place: 1 and "true" are both false here.
  return v != nullptr && v->is_boolean() && v->get<bool>();
}

std::optional<std::string> arg_opt_str(const json::Value& args, std::string_view key) {
  const json::Value* v = member(args, key);
  if (v == nullptr || !v->is_string()) return std::nullopt;
  return v->get<std::string>();
}

std::optional<std::int64_t> arg_time(const json::Value& args, std::string_view key) {
  const json::Value* v = member(args, key);
  if (v == nullptr) return std::nullopt;
  // Tested first because is_number_integer also accepts unsigned values, and a large one would
  // then wrap to a negative time. 9223372036854775807 is kept; one more gives nullopt.
  if (v->is_number_unsigned()) {
    auto u = v->get<std::uint64_t>();
    if (u > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max()))
      return std::nullopt;
    return static_cast<std::int64_t>(u);
  }
  // Negative integers arrive here and are kept. Fractions such as 1.5 and numbers sent as text
  // give nullopt.
  if (v->is_number_integer()) return v->get<std::int64_t>();
  return std::nullopt;
}

json::Value arg_object(const json::Value& args, std::string_view key) {
  const json::Value* v = member(args, key);
  // Returns a copy of whatever stands under the key, with no check that it is an object; that is
  // left to the caller.
  return v != nullptr ? *v : json::Value(nullptr);
}

}  // namespace korvexa::shell::commands
