// The program's own web view with the embedded page on a real engine: calls
// and their rejections, events in the page, a dropped file list, what the
// bridge refuses, and a notification through the session's notification
// service. Runs in a desktop session (desktop-session.sh).

#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include <chrono>
#include <cstdlib>
#include <thread>

#include <gtest/gtest.h>

#include "base/log.hpp"
#include "engine/inner.hpp"
#include "notify.hpp"
#include "platform/bridge.hpp"
#include "platform/clipboard.hpp"
#include "platform/main_thread.hpp"
#include "platform/notifier.hpp"
#include "platform/web_view.hpp"
#include "support/engine_fixture.hpp"
#include "support/temp_dir.hpp"
#include "webview_harness.hpp"

namespace korvexa::shell {
namespace {

namespace fs = std::filesystem;

using page::spin_until;

// Runs the embedded page in a GTK window and drives it with scripts from the test. A call made in
// the page goes through the view's handler to platform::answer_call, which works on the engine and
// replies through `done`; events go the other way, from app.emit to the page's listeners. The view
// must be known to the app, shown and loaded before a test body starts. GTK and the page need a
// running main loop, so the tests wait with spin_until.
class ShellWebView : public ::testing::Test {
 protected:
  ShellWebView()
      : view([this](std::string cmd, json::Value args, platform::WebView::Done done) {
          platform::answer_call(e.engine(), app, std::move(cmd), std::move(args), std::move(done));
        }) {
    app.view = &view;
    window = gtk_window_new(GTK_WINDOW_TOPLEVEL);
    gtk_window_set_default_size(GTK_WINDOW(window), 800, 600);
    gtk_container_add(GTK_CONTAINER(window), view.widget());
    gtk_widget_show_all(window);
    view.load();
    EXPECT_TRUE(spin_until([&] { return view.loaded(); }));
  }
  // Destroying the window takes the web view's widget down with it. This runs before the members
  // are destroyed, so the view, app and engine still exist.
  ~ShellWebView() override { gtk_widget_destroy(window); }

  // The result comes back as JSON text: a number reads as 1, a string keeps its quotes.
  std::string eval(const std::string& script) { return page::eval(view, script); }
  // Waits for a promise and returns an object: `ok` tells whether it resolved, `v` holds the value
  // and `e` the rejection.
  json::Value settle(const std::string& expr) { return page::settle(view, expr); }

  // The view's handler refers to the engine and the app, so both are declared before the view:
  // they are built first and destroyed last.
  test::BareEngine e{"Alpha"};
  ViewApp app;
  platform::WebView view;
  GtkWidget* window = nullptr;
};

TEST_F(ShellWebView, CallsResolveWithTheirValueAndRejectWithTheirCode) {
  json::Value state = settle(R"(korvexa.invoke("call", {cmd: "state", args: {}}))");
  ASSERT_TRUE(state["ok"]);
  EXPECT_EQ(state["v"]["self"]["name"], "Alpha");
  EXPECT_EQ(state["v"], e.engine().state().to_value());

  // The outer name has to be "call", even when the rest is valid. A missing `args` or a `cmd` that
  // is no string is refused as invalid-args, not as unknown. An empty device list still gives
  // nothing-staged, so the staged list is checked before the devices.
  const std::pair<const char*, const char*> rejected[] = {
      {R"(korvexa.invoke("call", {cmd: "State", args: {}}))", "unknown"},
      {R"(korvexa.invoke("other", {cmd: "state", args: {}}))", "unknown"},
      {R"(korvexa.invoke("call", {cmd: "openFile", args: {id: "x"}}))", "not-found"},
      {R"(korvexa.invoke("call", {cmd: "sendStaged", args: {devices: []}}))", "nothing-staged"},
      {R"(korvexa.invoke("call", {cmd: "state"}))", "invalid-args"},
      {R"(korvexa.invoke("call", {cmd: 5, args: {}}))", "invalid-args"},
  };
  for (const auto& [expr, code] : rejected) {
    json::Value r = settle(expr);
    EXPECT_FALSE(r["ok"]) << expr;
    EXPECT_EQ(r["e"], code) << expr;
  }
  // `args` has to be present but need not be an object: an empty array will do.
  EXPECT_EQ(settle(R"(korvexa.invoke("call", {cmd: "clearStaged", args: []}))")["v"], nullptr);
}

TEST_F(ShellWebView, CopyTextReachesTheClipboardAndRaisesItsToast) {
  auto events = e.engine().events();
  EXPECT_EQ(settle(R"(korvexa.invoke("call", {cmd: "copyText", args: {text: "héllo ✓"}}))")["ok"],
            true);
  // GTK returns a newly allocated string that the caller frees. The accent and the tick show that
  // text outside ASCII survives the way from the page to the clipboard.
  gchar* text = gtk_clipboard_wait_for_text(gtk_clipboard_get(GDK_SELECTION_CLIPBOARD));
  ASSERT_NE(text, nullptr);
  EXPECT_STREQ(text, "héllo ✓");
  g_free(text);
  auto toast = events.try_recv();
  ASSERT_TRUE(toast);
  EXPECT_EQ(std::get<Event::Toast>(toast->value), (Event::Toast{"success", "text-copied"}));
}

TEST_F(ShellWebView, EventsReachTheListenersUntilTheyUnlisten) {
  // listen resolves to the function that ends the listening, which is kept on window for a later
  // script. The closing 0 gives the script a plain result.
  eval(
      R"(window.got = []; korvexa.listen("toast", p => got.push(p)).then(u => { window.unlisten = u; }); 0)");
  app.emit("toast", json::Value{{"level", "error"}, {"code", "no-space"}});
  ASSERT_TRUE(spin_until([&] { return eval("got.length") == "1"; }));
  // Two layers of JSON: the script returns a string, which eval quotes once more. Comparing text
  // and not values also fixes the order of the keys.
  EXPECT_EQ(json::Value::parse(eval("JSON.stringify(got[0])")).get<std::string>(),
            R"({"level":"error","code":"no-space"})");
  eval("unlisten(); 0");
  // Neither this toast nor the sound after it has a listener. An event is not kept for later, so
  // `got` grows from 1 to 2 only through the second sound.
  app.emit("toast", json::Value{{"level", "info"}, {"code", "x"}});
  app.emit("sound", json::Value(true));
  eval(R"(korvexa.listen("sound", p => got.push(p)); 0)");
  app.emit("sound", json::Value(true));
  ASSERT_TRUE(spin_until([&] { return eval("got.length") == "2"; }));
  EXPECT_EQ(eval("got[1]"), "true");
}

TEST_F(ShellWebView, ADroppedFileListReachesThePageAndIsStaged) {
  test::TempDir dir;
  // The space in the name is escaped in the URI, so the path must come back decoded.
  test::write_file(dir / "dropped file.txt", "d");
  eval(R"(window.drops = []; korvexa.listen("drag-drop", p => drops.push(p.paths)); 0)");
  gchar* uri = g_filename_to_uri((dir / "dropped file.txt").c_str(), nullptr, nullptr);
  // The web address is left out, and the page gets the local file alone.
  view.drop_uris({uri, "https://elsewhere.example/x"});
  g_free(uri);
  ASSERT_TRUE(spin_until([&] { return eval("drops.length") == "1"; }));
  EXPECT_EQ(
      json::Value::parse(json::Value::parse(eval("JSON.stringify(drops[0])")).get<std::string>()),
      json::Value::array({(dir / "dropped file.txt").native()}));
  // The placeholder page stages what is dropped.
  ASSERT_TRUE(spin_until([&] { return e->staged.with([](auto& l) { return l.size(); }) == 1; }));
}

TEST_F(ShellWebView, OnlyTheInjectedBridgeIsAnsweredAndThePageStaysHome) {
  // The message handler itself, without the bridge's token.
  json::Value r = settle(
      R"(window.webkit.messageHandlers.korvexa.postMessage(JSON.stringify({cmd: "state", args: {}})))");
  // The same request through korvexa.invoke would succeed, so only the way it was sent can be the
  // reason for the refusal.
  EXPECT_FALSE(r["ok"]);
  // No new windows, no navigation away.
  EXPECT_EQ(eval(R"(String(window.open("korvexa://app/index.html")))"), "\"null\"");
  eval(R"(location.href = "file:///etc/hostname"; 0)");
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  // The condition never holds, so this simply runs the main loop for 200 ms. The sleep before it
  // handles no GTK events, and a navigation could not show without them.
  spin_until([] { return false; }, std::chrono::milliseconds(200));
  EXPECT_EQ(eval("location.href"), "\"korvexa://app/index.html\"");
  // The bridge cannot be replaced by the page.
  eval(R"(try { window.korvexa = null; } catch (e) {} 0)");
  EXPECT_EQ(eval("typeof window.korvexa.invoke"), "\"function\"");
}

TEST_F(ShellWebView, AssetsComeFromTheTableUnderThePolicy) {
  json::Value css = settle(R"(fetch("/placeholder.css").then(r => r.headers.get("content-type")))");
  EXPECT_EQ(css["v"], "text/css; charset=utf-8");
  // A path that is not in the table makes the fetch itself fail; the page does not get a response
  // with an error status.
  EXPECT_FALSE(settle(R"(fetch("/not-there.js").then(r => r.status))")["ok"]);
  // The policy allows no evaluation of text as code.
  EXPECT_EQ(
      eval(R"((() => { try { eval("1"); return "allowed"; } catch (e) { return "blocked"; } })())"),
      "\"blocked\"");
}

TEST_F(ShellWebView, OnlyTheCameraIsGranted) {
  // Stand-in capture devices: the session has no camera or microphone.
  webkit_settings_set_enable_mock_capture_devices(
      webkit_web_view_get_settings(WEBKIT_WEB_VIEW(view.widget())), TRUE);
  // The tracks are stopped after counting, so the camera is not left open for the requests below.
  json::Value video =
      settle(R"(navigator.mediaDevices.getUserMedia({video: {facingMode: "environment"}})
      .then(s => { const n = s.getVideoTracks().length; s.getTracks().forEach(t => t.stop()); return n; }))");
  EXPECT_TRUE(video["ok"]) << video.dump();
  EXPECT_EQ(video["v"], 1);
  // Asking for sound together with the camera is refused as a whole, not cut down to the video.
  for (const char* expr : {"navigator.mediaDevices.getUserMedia({audio: true})",
                           "navigator.mediaDevices.getUserMedia({audio: true, video: true})",
                           "navigator.mediaDevices.getDisplayMedia({video: true})"}) {
    json::Value r = settle(expr);
    EXPECT_FALSE(r["ok"]) << expr;
    // The name of the error matters: a request that fails for want of a device would be rejected
    // too, but under another name.
    EXPECT_NE(r["e"].dump().find("NotAllowedError"), std::string::npos) << expr << " " << r.dump();
  }
}

TEST(ShellNotifications, ANotificationReachesTheService) {
  const char* record = std::getenv("KORVEXA_NOTIFY_RECORD");
  if (record == nullptr) GTEST_SKIP() << "no notification stand-in in this session";
  Settings s;  // Indonesian, names hidden
  ViewApp app;
  app.notifications = true;
  notify::notify_event(app, s, "received", "report.pdf", "Laptop");
  // The record may appear only after notify_event returns, so the test polls for it. The error
  // code keeps a failed lookup from throwing. The expected text names the device but not
  // report.pdf.
  ASSERT_TRUE(spin_until([&] {
    std::error_code ec;
    return fs::exists(record, ec) &&
           test::read_file(record).find("File diterima|File dari Laptop\n") != std::string::npos;
  }));
}

}  // namespace
}  // namespace korvexa::shell

// The tests start through run_webview_tests, so this program has its own main in place of the
// stock one from gtest.
int main(int argc, char** argv) {
  return korvexa::shell::run_webview_tests(argc, argv);
}
