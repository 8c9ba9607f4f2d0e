#pragma once
// Driving a web view from a test on the main thread: running the main loop
// until a condition holds, and scripts whose results come back as JSON.

#include <gtk/gtk.h>

#include <chrono>
#include <cstdio>
#include <functional>
#include <optional>
#include <string>
#include <thread>

#include <gtest/gtest.h>

#include "app.hpp"
#include "base/json.hpp"
#include "platform/clipboard.hpp"
#include "platform/main_thread.hpp"
#include "platform/notifier.hpp"
#include "platform/web_view.hpp"

namespace korvexa::shell::page {

// Runs the main loop until `pred` holds; false after `limit`.
inline bool spin_until(const std::function<bool()>& pred,
                       std::chrono::milliseconds limit = std::chrono::seconds(20)) {
  const auto end = std::chrono::steady_clock::now() + limit;
  while (!pred()) {
    if (std::chrono::steady_clock::now() > end) return false;
    while (g_main_context_iteration(nullptr, FALSE)) {
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  return true;
}

// The script's value as JSON text ("!" and the message when it throws).
inline std::string eval(platform::WebView& view, const std::string& script) {
  std::optional<std::string> out;
  view.run_script(script, [&](bool ok, std::string text) { out = (ok ? "" : "!") + text; });
  EXPECT_TRUE(spin_until([&] { return out.has_value(); })) << script;
  return out.value_or("timeout");
}

// What the expression's promise settles to: {"ok":..,"v"|"e":..}.
inline json::Value settle(platform::WebView& view, const std::string& expr) {
  eval(view, "window.__kx = null; Promise.resolve().then(() => (" + expr +
                 ")).then(v => { window.__kx = {ok: true, v: v === undefined ? null : v}; },"
                 " e => { window.__kx = {ok: false, e: String(e)}; }); 0");
  std::string text;
  EXPECT_TRUE(spin_until([&] {
    text = eval(view, "JSON.stringify(window.__kx)");
    return text != "\"null\"" && text != "null";
  })) << expr;
  return json::Value::parse(json::Value::parse(text).get<std::string>());
}

}  // namespace korvexa::shell::page

namespace korvexa::shell {

// A desktop whose events reach the view (once it is set); pickers and the
// save dialog answer nothing. Notifications reach the session's
// notification service only when `notifications` is set.
class ViewApp final : public App {
 public:
  struct NoLaunch final : LaunchAtLogin {
    Result<bool> is_enabled() override { return false; }
    Result<> enable() override { return {}; }
    Result<> disable() override { return {}; }
  };
  platform::WebView* view = nullptr;
  bool notifications = false;
  NoLaunch launch;

  void emit(std::string_view event, json::Value payload) override {
    platform::post_main([this, event = std::string(event), payload = std::move(payload)] {
      if (view != nullptr) view->emit(event, payload);
    });
  }
  void show_main_window() override {}
  void set_auto_tick(bool) override {}
  Result<> notify(const std::string& title, const std::string& body) override {
    if (!notifications) return {};
    return platform::show_notification(title, body);
  }
  LaunchAtLogin& launch_at_login() override { return launch; }
  boost::asio::awaitable<Result<std::vector<std::filesystem::path>>> pick(Pick) override {
    co_return std::vector<std::filesystem::path>{};
  }
  boost::asio::awaitable<Result<std::optional<std::filesystem::path>>> save_file(
      std::string, SaveFilter) override {
    co_return std::optional<std::filesystem::path>();
  }
  boost::asio::awaitable<Result<>> copy_text(std::string text) override {
    return platform::copy_to_clipboard(std::move(text));
  }
  Result<> open(const std::string&) override { return {}; }
  Result<> reveal(const std::string&) override { return {}; }
  void quit(int) override {}
};

// The main of a web-view test program: GoogleTest on a display GTK can open.
inline int run_webview_tests(int argc, char** argv) {
  ::testing::InitGoogleTest(&argc, argv);
  if (!gtk_init_check(&argc, &argv)) {
    std::fprintf(stderr, "no display: run inside desktop-session.sh\n");
    return 1;
  }
  return RUN_ALL_TESTS();
}

}  // namespace korvexa::shell
