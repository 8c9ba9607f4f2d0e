/*
 * Keeps each request in a list or field under one mutex, and the getters return copies, so a test
 * can look while a command runs on another thread. Dialog answers travel through channels that the
 * test fills, in order, while the other answers come from public result fields set beforehand. A
 * typical test queues the answers, runs a command and then compares the records. FakeLaunch does
 * the same for launch at login, with its own lock.
 */
#pragma once
// A desktop that records what the shell asks of it, for tests without GTK.

#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "app.hpp"
#include "rt/channel.hpp"

namespace korvexa::shell::test {

// Launch at login that records its calls; each answer can be made to fail.
class FakeLaunch final : public LaunchAtLogin {
 public:
  // The state that is_enabled reports; a test may preset it, and a change that is made to fail
  // leaves it alone. Set this and the two flags before commands run, since the lock covers the
  // methods here and not a test's direct writes.
  bool enabled = false;
  bool query_fails = false;
  bool change_fails = false;
  std::vector<std::string> calls;  // "query", "enable", "disable"

  Result<bool> is_enabled() override {
    std::lock_guard lock(m_);
    // Noted before the failure check, so a query that fails is recorded too.
    calls.emplace_back("query");
    if (query_fails) return fail("query failed");
    return enabled;
  }
  Result<> enable() override { return change(true); }
  Result<> disable() override { return change(false); }

  // Hands over the calls so far and leaves the list empty, so the next check sees only what came
  // later.
  std::vector<std::string> take_calls() {
    std::lock_guard lock(m_);
    return std::exchange(calls, {});
  }

 private:
  // Shared by enable and disable; the attempt is recorded even when it fails.
  Result<> change(bool on) {
    std::lock_guard lock(m_);
    calls.emplace_back(on ? "enable" : "disable");
    if (change_fails) return fail("cannot change");
    enabled = on;
    return {};
  }
  std::mutex m_;
};

class FakeApp final : public App {
 public:
  struct Emitted {
    std::string event;
    json::Value payload;
  };

  // Each channel is split: the test holds the sending end, and the dialog method reads the private
  // receiving end.
  FakeApp() {
    auto [tx, rx] = rt::unbounded_channel<std::vector<std::filesystem::path>>();
    picks = std::move(tx);
    picks_rx_ = std::move(rx);
    auto [stx, srx] = rt::unbounded_channel<std::optional<std::filesystem::path>>();
    saves = std::move(stx);
    saves_rx_ = std::move(srx);
  }

  // Answers to pick(), in order; a pick waits until one is sent.
  rt::Sender<std::vector<std::filesystem::path>> picks;
  // Answers to save_file(), in order (none: cancelled).
  rt::Sender<std::optional<std::filesystem::path>> saves;
  // What notify returns; success unless a test sets an error. The notification is recorded either
  // way.
  Result<> notify_result;
  FakeLaunch launch;

  void emit(std::string_view event, json::Value payload) override {
    std::lock_guard lock(m_);
    emitted_.push_back({std::string(event), std::move(payload)});
  }
  void show_main_window() override {
    std::lock_guard lock(m_);
    ++shows_;
    // Shows and notifications share this one log, so a test can check which came first; the count
    // and the notes alone cannot tell.
    log_.emplace_back("show");
  }
  void set_auto_tick(bool on) override {
    std::lock_guard lock(m_);
    ticks_.push_back(on);
  }
  Result<> notify(const std::string& title, const std::string& body) override {
    std::lock_guard lock(m_);
    notes_.emplace_back(title, body);
    log_.emplace_back("notify");
    return notify_result;
  }
  LaunchAtLogin& launch_at_login() override { return launch; }
  // The block ends the lock before the wait. Held across co_await, the mutex would block the other
  // methods until an answer came, and the coroutine might resume on another thread than the one
  // that locked it.
  boost::asio::awaitable<Result<std::vector<std::filesystem::path>>> pick(Pick what) override {
    {
      std::lock_guard lock(m_);
      pick_kinds_.push_back(what);
    }
    std::optional<std::vector<std::filesystem::path>> chosen = co_await picks_rx_.recv();
    // No value means that the channel is closed. A cancelled picker is something else: an empty
    // list, which is passed on as a success.
    if (!chosen) co_return fail("dialog: closed");
    co_return std::move(*chosen);
  }
  boost::asio::awaitable<Result<std::optional<std::filesystem::path>>> save_file(
      std::string proposed_name, SaveFilter filter) override {
    {
      std::lock_guard lock(m_);
      save_requests_.push_back(proposed_name + "|" + filter.name + "|" + filter.extension);
    }
    // Two layers: the outer optional is empty when the channel is closed, the inner one when the
    // user cancelled.
    std::optional<std::optional<std::filesystem::path>> chosen = co_await saves_rx_.recv();
    if (!chosen) co_return fail("dialog: closed");
    co_return std::move(*chosen);
  }
  boost::asio::awaitable<Result<>> copy_text(std::string text) override {
    std::lock_guard lock(m_);
    clipboard_ = std::move(text);
    co_return Result<>{};
  }
  Result<> open(const std::string& path) override {
    std::lock_guard lock(m_);
    opened_.push_back(path);
    return open_result;
  }
  Result<> reveal(const std::string& path) override {
    std::lock_guard lock(m_);
    revealed_.push_back(path);
    return open_result;
  }
  // Only notes the status; the test process goes on, and a second call overwrites the first.
  void quit(int status) override {
    std::lock_guard lock(m_);
    quit_status_ = status;
  }

  // What both open and reveal return; the path is recorded even when this is an error.
  Result<> open_result;

  std::vector<Emitted> emitted() {
    std::lock_guard lock(m_);
    return emitted_;
  }
  // The payloads of one event, in order.
  std::vector<json::Value> payloads(std::string_view event) {
    std::lock_guard lock(m_);
    std::vector<json::Value> out;
    for (const Emitted& e : emitted_)
      if (e.event == event) out.push_back(e.payload);
    return out;
  }
  std::vector<std::pair<std::string, std::string>> notes() {
    std::lock_guard lock(m_);
    return notes_;
  }
  std::vector<bool> ticks() {
    std::lock_guard lock(m_);
    return ticks_;
  }
  int shows() {
    std::lock_guard lock(m_);
    return shows_;
  }
  std::vector<std::string> log() {
    std::lock_guard lock(m_);
    return log_;
  }
  std::vector<std::string> opened() {
    std::lock_guard lock(m_);
    return opened_;
  }
  std::vector<std::string> revealed() {
    std::lock_guard lock(m_);
    return revealed_;
  }
  std::vector<Pick> pick_kinds() {
    std::lock_guard lock(m_);
    return pick_kinds_;
  }
  // "name|filter|extension" of each save dialog.
  std::vector<std::string> save_requests() {
    std::lock_guard lock(m_);
    return save_requests_;
  }
  std::string clipboard() {
    std::lock_guard lock(m_);
    return clipboard_;
  }
  std::optional<int> quit_status() {
    std::lock_guard lock(m_);
    return quit_status_;
  }

 private:
  // Guards the records below. The two receivers are read without it, as their waits must not hold
  // a lock.
  std::mutex m_;
  rt::Receiver<std::vector<std::filesystem::path>> picks_rx_;
  std::vector<Emitted> emitted_;
  std::vector<std::pair<std::string, std::string>> notes_;
  std::vector<bool> ticks_;
  std::vector<std::string> log_;
  std::vector<std::string> opened_;
  std::vector<std::string> revealed_;
  std::vector<Pick> pick_kinds_;
  std::vector<std::string> save_requests_;
  rt::Receiver<std::optional<std::filesystem::path>> saves_rx_;
  std::string clipboard_;
  int shows_ = 0;
  // Empty until quit is called, so quitting with status 0 differs from not quitting.
  std::optional<int> quit_status_;
};

}  // namespace korvexa::shell::test
