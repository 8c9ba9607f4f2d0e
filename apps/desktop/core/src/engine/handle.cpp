// The operations of the engine handle that the shell's commands call: thin
// hand-overs to the shared state, and the send of the staging list.

#include <algorithm>

#include "engine/engine.hpp"
#include "engine/inner.hpp"
#include "rt/time.hpp"
#include "share/share.hpp"

namespace korvexa {

Settings Engine::settings() const {
  return inner_->settings();
}

void Engine::toast(std::string_view level, std::string_view code) const {
  inner_->toast(level, code);
}

namespace {

boost::asio::awaitable<Result<>> send_staged_items(std::shared_ptr<Inner> e,
                                                   std::vector<std::string> devices,
                                                   std::optional<std::int64_t> at) {
  // Two sends at once (a double press) would both copy the same list.
  rt::AsyncMutex::Guard one_at_a_time = co_await e->send_staged_lock.lock();

  std::vector<StagedItem> items =
      e->staged.with([](std::vector<StagedItem>& list) { return list; });
  if (items.empty()) co_return fail("nothing-staged");
  if (devices.empty()) co_return Result<>{};

  std::vector<std::filesystem::path> paths;
  paths.reserve(items.size());
  for (const StagedItem& item : items)
    paths.push_back(item.path);
  Result<std::vector<std::string>> sent =
      co_await e->send_paths(std::move(paths), std::move(devices), at);
  if (!sent) co_return fail(sent.error());

  // Exactly the items that were sent; what was staged during the scan stays.
  e->staged.with([&](std::vector<StagedItem>& list) {
    std::erase_if(list, [&](const StagedItem& staged) {
      return std::any_of(items.begin(), items.end(),
                         [&](const StagedItem& sent_item) { return sent_item.id == staged.id; });
    });
  });
  e->changed();
  co_return Result<>{};
}

// Arguments of coroutines below are named, never temporaries: GCC 12
// destroys a temporary argument inside a co_await expression twice.
boost::asio::awaitable<void> resume_transfer(std::shared_ptr<Inner> e, std::string id) {
  TransferPtr receive = e->resume(id);
  if (!receive) co_return;
  std::string peer = receive->peer_id;
  std::string transfer_id = receive->id;
  if (!co_await e->poke(std::move(peer), std::move(transfer_id))) e->toast("info", "peer-offline");
}

boost::asio::awaitable<Result<>> revoke_device(std::shared_ptr<Inner> e, std::string id) {
  // A device that cannot be reached keeps trusting this one until it learns
  // otherwise; the forgetting here does not wait for it.
  std::string peer = id;
  std::string sid = "-";
  std::string kind = "unpair";
  json::Value body = json::Value::object();
  boost::asio::awaitable<bool> notice =
      e->send_signal(std::move(peer), std::move(sid), std::move(kind), std::move(body));
  (void)co_await rt::timeout(std::chrono::seconds(3), std::move(notice));
  co_return e->forget(id);
}

}  // namespace

boost::asio::awaitable<Result<>> Engine::send_staged(std::vector<std::string> devices,
                                                     std::optional<std::int64_t> at) const {
  return send_staged_items(inner_, std::move(devices), at);
}

boost::asio::awaitable<Result<std::vector<std::string>>> Engine::send_paths(
    std::vector<std::filesystem::path> paths, std::vector<std::string> devices,
    std::optional<std::int64_t> start_at) const {
  return inner_->send_paths(std::move(paths), std::move(devices), start_at);
}

void Engine::pause(std::string_view id) const {
  inner_->pause(id);
}

boost::asio::awaitable<void> Engine::resume(std::string id) const {
  return resume_transfer(inner_, std::move(id));
}

void Engine::cancel(std::string_view id) const {
  inner_->cancel(id);
}

void Engine::approve(std::string_view id, std::optional<std::string> conflict) const {
  inner_->approve(id, std::move(conflict));
}

void Engine::decline(std::string_view id) const {
  inner_->decline(id);
}

Result<> Engine::add_auto(std::string_view device, const std::filesystem::path& folder) const {
  return inner_->add_auto(device, folder);
}

void Engine::set_auto(std::string_view id, bool on) const {
  inner_->set_auto(id, on);
}

void Engine::remove_auto(std::string_view id) const {
  inner_->remove_auto(id);
}

boost::asio::awaitable<Result<>> Engine::start_share(bool files, bool upload) const {
  std::vector<std::filesystem::path> paths;
  if (files) {
    inner_->staged.with([&](std::vector<StagedItem>& list) {
      for (const StagedItem& item : list)
        paths.push_back(item.path);
    });
  } else {
    upload = true;  // a share of nothing only takes uploads
  }
  return share::start(inner_, std::move(paths), upload);
}

void Engine::stop_share() const {
  inner_->stop_share();
}

void Engine::start_pairing() const {
  inner_->start_pairing();
}

void Engine::join_pairing(std::string_view input) const {
  inner_->join_pairing(input);
}

boost::asio::awaitable<void> Engine::pair_nearby(std::string id) const {
  return inner_->pair_nearby(std::move(id));
}

void Engine::confirm_pairing(bool yes) const {
  inner_->confirm_pairing(yes);
}

void Engine::close_pairing() const {
  inner_->close_pairing();
}

boost::asio::awaitable<Result<>> Engine::revoke(std::string id) const {
  return revoke_device(inner_, std::move(id));
}

}  // namespace korvexa
