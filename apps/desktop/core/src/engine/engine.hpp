#pragma once
// The engine: the one object of the core that owns all live state. The shell
// starts it once per process and keeps the handle; every background task and
// operation reaches the shared state (Inner, engine/inner.hpp) through it.

#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>

#include "base/json.hpp"
#include "base/result.hpp"
#include "engine/event.hpp"
#include "rt/broadcast.hpp"
#include "settings/settings.hpp"
#include "views.hpp"

namespace korvexa {

namespace platform {
class Keychain;
}

struct Inner;

namespace lan {
class Daemon;
}

// Starts the multicast DNS daemon of a LAN run.
using LanDaemonStart =
    std::function<Result<std::unique_ptr<lan::Daemon>>(const boost::asio::any_io_executor&)>;

// The start parameters, kept unchanged for the life of the engine.
struct EngineConfig {
  std::filesystem::path data_dir;             // database and key file; created at start
  std::filesystem::path default_receive_dir;  // when the receiveDir setting is empty
  std::string default_name;                   // when the deviceName setting is empty
  std::string device_type = "desktop";
  std::string os = "macOS";
  std::string pair_base;       // base address of pairing links
  std::uint16_t lan_port = 0;  // LAN listener; 0: the system chooses
  bool use_keychain = false;   // the identity may live in the system keychain
  bool relay_only = false;     // peer connections use relayed candidates only
  LanDaemonStart lan_daemon;   // empty: our own multicast DNS responder
  // Runs the signaling client. Engines in tests and benchmarks turn it off
  // unless they bring a service of their own, so that they never look up or
  // reach the default service's address.
  bool signaling_client = true;
};

class Engine {
 public:
  // Creates the data folder, loads or creates the identity, opens and
  // migrates the database, loads settings, trusted devices, rules and
  // unfinished transfers, and starts the background tasks. Must run on a
  // thread of the asynchronous runtime (it starts tasks on it). Errors are
  // the underlying ones (the system's message for a folder that cannot be
  // created); nothing is started then.
  [[nodiscard]] static Result<Engine> start(EngineConfig config);
  // The same with this keychain in place of the user's secret service
  // (consulted only when config.use_keychain is set).
  [[nodiscard]] static Result<Engine> start(EngineConfig config, platform::Keychain* keychain);

  explicit Engine(std::shared_ptr<Inner> inner) : inner_(std::move(inner)) {}

  [[nodiscard]] Inner& inner() const { return *inner_; }
  [[nodiscard]] const std::shared_ptr<Inner>& shared() const { return inner_; }

  // The complete snapshot of what the interface shows.
  [[nodiscard]] StateView state() const;

  // Finished transfers, newest first (at most 5000): search matched against
  // names, peer names and file paths; direction "all", "send" or "receive";
  // status "all" or a status word ("failed" also selects cancelled).
  [[nodiscard]] Result<std::vector<TransferView>> history(std::string_view search,
                                                          std::string_view direction,
                                                          std::string_view status) const;
  // Removes the finished transfer with this id from the history, or every
  // finished one for none (an empty id counts as none).
  [[nodiscard]] Result<> delete_history(std::optional<std::string_view> id) const;
  // The whole history as CSV text (see transfer/history.hpp).
  [[nodiscard]] Result<std::string> history_csv() const;

  // A new subscription to toasts and notifications sent from now on.
  [[nodiscard]] rt::BroadcastReceiver<Event> events() const;

  // Applies a patch of settings from the interface, stores the result and
  // announces it. Errors: the reader's, "insecure-url", the store's.
  [[nodiscard]] Result<> update_settings(const json::Value& patch) const;

  // The alias of a trusted device; a name that cleans to nothing clears it.
  [[nodiscard]] Result<> rename_device(std::string_view id, std::string_view name) const;
  [[nodiscard]] Result<> set_auto_receive(std::string_view id, bool on) const;

  // ---- staging and received files (engine/staging.cpp, engine/received.cpp)
  // Scans each path alone on the blocking pool and appends it to the staging
  // list unless an equal path is there. A source that fails its scan becomes
  // an error toast with the scan's code; only a failed scan task itself is
  // returned. One change signal per call.
  [[nodiscard]] boost::asio::awaitable<Result<>> stage(
      std::vector<std::filesystem::path> paths) const;
  // Removes the item with this id, or every item for none.
  void unstage(std::optional<std::string_view> id) const;
  // The received files, newest first, each checked for still being on disk.
  [[nodiscard]] boost::asio::awaitable<Result<std::vector<ReceivedView>>> received() const;
  // The stored path of a received file that is still listed; "not-found".
  [[nodiscard]] Result<std::string> received_path(std::string_view id) const;
  // Removes the file (one already gone is no error) and hides it.
  [[nodiscard]] Result<> delete_received(std::string_view id) const;
  // Gives the file a new name in its folder. Errors: the path checks'
  // codes, "bad-name" (not exactly one safe name), "name-exists".
  [[nodiscard]] Result<> rename_received(std::string_view id, std::string_view name) const;
  // The current receive folder.
  [[nodiscard]] std::filesystem::path dest() const;
  // Free space, location, partial and received bytes of the receive folder.
  [[nodiscard]] boost::asio::awaitable<Result<StorageView>> storage() const;

  // ---- operations the shell's commands call (engine/handle.cpp); each
  // hands on to the engine's shared state.
  // A copy of the current settings.
  [[nodiscard]] Settings settings() const;
  // Raises a toast for the interface.
  void toast(std::string_view level, std::string_view code) const;
  // Sends one outgoing transfer of everything staged to each device, then
  // removes from the staging list exactly the items it sent (what was staged
  // meanwhile stays). One call at a time: a second one waits and then finds
  // what the first left. An empty device list sends nothing and keeps the
  // list. Errors: "nothing-staged", "untrusted", the scan's code, the
  // store's; on an error nothing is created and the list stays.
  [[nodiscard]] boost::asio::awaitable<Result<>> send_staged(std::vector<std::string> devices,
                                                             std::optional<std::int64_t> at) const;
  // Outgoing transfers of these sources, one per device (see Inner::send_paths).
  [[nodiscard]] boost::asio::awaitable<Result<std::vector<std::string>>> send_paths(
      std::vector<std::filesystem::path> paths, std::vector<std::string> devices,
      std::optional<std::int64_t> start_at) const;
  // Transfer control; an id that names nothing has no effect.
  void pause(std::string_view id) const;
  void resume(std::string_view id) const;
  void cancel(std::string_view id) const;
  // Answers a pending approval (conflict: the chosen policy, or none).
  void approve(std::string_view id, std::optional<std::string> conflict) const;
  void decline(std::string_view id) const;
  // Folder rules. Errors of add_auto: "untrusted", "auto-receive-folder",
  // "auto-exists", "auto-too-many", the file system's.
  [[nodiscard]] Result<> add_auto(std::string_view device,
                                  const std::filesystem::path& folder) const;
  void set_auto(std::string_view id, bool on) const;
  void remove_auto(std::string_view id) const;

 private:
  std::shared_ptr<Inner> inner_;
};

}  // namespace korvexa
