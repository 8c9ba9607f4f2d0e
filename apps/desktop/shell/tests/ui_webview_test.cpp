// The program's web view with the built interface from its embedded table,
// on a real engine whose network is off: the frame renders the engine's
// snapshot and follows its changes, `call` answers, the page's module
// scripts load from the app's origin under the interface's policy, the page
// cannot reach the network, a data-URL image shows, and the pages run
// without errors. Runs in a desktop session (desktop-session.sh).

#include <arpa/inet.h>
#include <fcntl.h>
#include <gtk/gtk.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>
#include <webkit2/webkit2.h>

#include <cerrno>
#include <chrono>
#include <fstream>
#include <functional>
#include <optional>
#include <sstream>
#include <thread>

#include <gtest/gtest.h>

#include "assets.hpp"
#include "forward.hpp"
#include "platform/bridge.hpp"
#include "platform/clipboard.hpp"
#include "platform/main_thread.hpp"
#include "platform/web_view.hpp"
#include "support/engine_fixture.hpp"
#include "webview_harness.hpp"

#ifndef KORVEXA_UI_POLICY_FILE
#error "KORVEXA_UI_POLICY_FILE: the interface's policy file"
#endif

namespace korvexa::shell {
namespace {

namespace fs = std::filesystem;

using page::spin_until;

void spin_for(std::chrono::milliseconds span) {
  spin_until([] { return false; }, span);
}

// What the page reports of itself from its first script on: errors written
// to the console, uncaught errors and rejections, policy violations.
constexpr const char* kRecorder = R"JS(
window.__errors = [];
window.__violations = [];
const original = console.error.bind(console);
console.error = (...a) => { window.__errors.push("console: " + a.map(String).join(" ")); original(...a); };
addEventListener("error", (e) => window.__errors.push("error: " + e.message));
addEventListener("unhandledrejection", (e) => window.__errors.push("rejection: " + String(e.reason)));
document.addEventListener("securitypolicyviolation",
  (e) => window.__violations.push(e.violatedDirective + " " + e.blockedURI));
)JS";

// One engine, one window and one page for the whole program: the state
// forwarder runs for the life of the process and holds on to the desktop.
struct Session {
  test::TestEngine engine{"Meja Uji", {}, [](EngineConfig&) {}};
  ViewApp app;
  platform::WebView view{[this](std::string cmd, json::Value args, platform::WebView::Done done) {
    platform::answer_call(engine.engine(), app, std::move(cmd), std::move(args), std::move(done));
  }};
  GtkWidget* window = nullptr;

  Session() {
    // No network of the engine's own: nothing beyond this process is asked.
    EXPECT_TRUE(engine.engine().update_settings(
        json::Value{{"internetTransfer", false}, {"lanDiscovery", false}}));
    app.view = &view;
    WebKitUserContentManager* content =
        webkit_web_view_get_user_content_manager(WEBKIT_WEB_VIEW(view.widget()));
    WebKitUserScript* recorder =
        webkit_user_script_new(kRecorder, WEBKIT_USER_CONTENT_INJECT_TOP_FRAME,
                               WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START, nullptr, nullptr);
    webkit_user_content_manager_add_script(content, recorder);
    webkit_user_script_unref(recorder);
    window = gtk_window_new(GTK_WINDOW_TOPLEVEL);
    gtk_window_set_default_size(GTK_WINDOW(window), 1200, 800);
    gtk_container_add(GTK_CONTAINER(window), view.widget());
    gtk_widget_show_all(window);
    spawn_background_tasks(app, engine.engine());
    view.load();
    EXPECT_TRUE(spin_until([&] { return view.loaded(); }));
  }
};

Session* session = nullptr;

class UiWebView : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    if (session == nullptr) session = new Session;  // lives until the process ends
  }
  platform::WebView& view() { return session->view; }

  std::string eval(const std::string& script) { return page::eval(view(), script); }
  // The script's value, read back as JSON.
  json::Value value(const std::string& script) {
    return json::Value::parse(
        json::Value::parse(eval("JSON.stringify(" + script + ")")).get<std::string>());
  }
  json::Value settle(const std::string& expr) { return page::settle(view(), expr); }
  bool page_shows(const std::string& text) {
    return spin_until([&] {
      return eval("document.body.innerText.includes(" + json::Value(text).dump() + ")") == "true";
    });
  }
};

TEST_F(UiWebView, TheFrameRendersTheEngineSnapshotAndFollowsItsChanges) {
  // The header names the engine's device; the navigation is Indonesian, as
  // the engine's default language.
  ASSERT_TRUE(page_shows("Meja Uji"));
  EXPECT_EQ(eval(R"(document.querySelectorAll('nav[aria-label="Navigasi utama"]').length > 0)"),
            "true");
  ASSERT_TRUE(session->engine.engine().update_settings(
      json::Value{{"deviceName", "Meja Kedua"}, {"language", "en"}}));
  ASSERT_TRUE(page_shows("Meja Kedua"));
  EXPECT_TRUE(spin_until([&] {
    return eval(R"(document.querySelectorAll('nav[aria-label="Main navigation"]').length > 0)") ==
           "true";
  }));
  // `call` answers with the engine's own snapshot.
  json::Value state = settle(R"(korvexa.invoke("call", {cmd: "state", args: {}}))");
  ASSERT_TRUE(state["ok"]);
  EXPECT_EQ(state["v"]["self"]["name"], "Meja Kedua");
  EXPECT_EQ(state["v"]["settings"]["internetTransfer"], false);
  json::Value unknown = settle(R"(korvexa.invoke("call", {cmd: "nothing", args: {}}))");
  EXPECT_EQ(unknown, (json::Value{{"ok", false}, {"e", "unknown"}}));
}

TEST_F(UiWebView, ModuleScriptsAndStylesWithCrossoriginLoadFromTheAppOrigin) {
  ASSERT_TRUE(page_shows("KORVEXA"));
  json::Value scripts = value(
      "[...document.scripts].map(s => ({src: s.src, type: s.type, cors: "
      "s.getAttribute('crossorigin')}))");
  ASSERT_FALSE(scripts.empty());
  for (const json::Value& s : scripts) {
    EXPECT_TRUE(s["src"].get<std::string>().starts_with("korvexa://app/assets/")) << s;
    EXPECT_EQ(s["type"], "module") << s;
    EXPECT_EQ(s["cors"], "") << s;
  }
  // The style sheet came over CORS too: its rules can be read.
  json::Value sheets = value(
      "[...document.styleSheets].filter(s => s.href).map(s => ({href: s.href, rules: "
      "s.cssRules.length}))");
  ASSERT_FALSE(sheets.empty());
  for (const json::Value& s : sheets) {
    EXPECT_TRUE(s["href"].get<std::string>().starts_with("korvexa://app/assets/")) << s;
    EXPECT_GT(s["rules"].get<int>(), 10) << s;
  }
  EXPECT_EQ(eval("document.getElementById('root').childElementCount > 0"), "true");
}

TEST_F(UiWebView, ThePolicyHeaderIsTheInterfacesOneConstant) {
  std::ifstream in(KORVEXA_UI_POLICY_FILE);
  std::string line, joined;
  while (std::getline(in, line))
    if (!line.empty()) joined += (joined.empty() ? "" : "; ") + line;
  ASSERT_FALSE(joined.empty());
  // The page embeds no script of its own, so no hash joins the list.
  EXPECT_EQ(assets::policy(), joined);
  for (const char* path : {"/index.html", "/"}) {
    json::Value header = settle(std::string("fetch(\"") + path +
                                "\").then(r => r.headers.get(\"content-security-policy\"))");
    EXPECT_EQ(header["v"], joined) << path;
  }
}

TEST_F(UiWebView, TheNetworkIsRefusedByThePolicy) {
  const int listener = socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK, 0);
  ASSERT_GE(listener, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ASSERT_EQ(bind(listener, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
  ASSERT_EQ(listen(listener, 8), 0);
  socklen_t len = sizeof addr;
  getsockname(listener, reinterpret_cast<sockaddr*>(&addr), &len);
  const std::string port = std::to_string(ntohs(addr.sin_port));

  eval("window.__violations.length = 0; 0");
  json::Value got = settle("fetch('http://127.0.0.1:" + port + "/x').then(r => r.status)");
  EXPECT_FALSE(got["ok"]) << got;
  json::Value socket =
      settle("new Promise((done, no) => { try { const w = new WebSocket('ws://127.0.0.1:" + port +
             "/'); w.onopen = () => done('open'); w.onerror = () => no('refused'); }"
             " catch (e) { no(e.name); } })");
  EXPECT_FALSE(socket["ok"]) << socket;
  ASSERT_TRUE(spin_until([&] { return value("window.__violations.length").get<int>() >= 2; }))
      << value("window.__violations");
  for (const json::Value& v : value("window.__violations")) {
    EXPECT_TRUE(v.get<std::string>().starts_with("connect-src ")) << v;
    EXPECT_NE(v.get<std::string>().find("127.0.0.1:" + port), std::string::npos) << v;
  }
  spin_for(std::chrono::milliseconds(200));
  EXPECT_LT(accept(listener, nullptr, nullptr), 0) << "the page reached the listener";
  EXPECT_TRUE(errno == EAGAIN || errno == EWOULDBLOCK);
  close(listener);
}

TEST_F(UiWebView, AnImageFromADataUrlShows) {
  eval("window.__violations.length = 0; 0");
  json::Value size = settle(
      "new Promise((done, no) => { const i = new Image(); i.alt = 'dot';"
      " i.onload = () => done([i.naturalWidth, i.naturalHeight]); i.onerror = () => no('blocked');"
      " i.src = "
      "'data:image/png;base64,iVBORw0KGgoAAAANSUhEUgAAAAIAAAABCAIAAAB7QOjdAAAADUlEQVR4nGP4zwAE/"
      "wEHAAH/4iOeWQAAAABJRU5ErkJggg=='; document.body.append(i); })");
  EXPECT_EQ(size, (json::Value{{"ok", true}, {"v", json::Value::array({2, 1})}}));
  EXPECT_EQ(value("window.__violations"), json::Value::array());
}

TEST_F(UiWebView, EveryPageRunsWithoutErrors) {
  ASSERT_TRUE(page_shows("KORVEXA"));
  for (const char* page :
       {"home", "send", "receive", "devices", "transfers", "history", "settings", "about"}) {
    eval(std::string("location.hash = '#/") + page + "'; 0");
    ASSERT_TRUE(spin_until([&] {
      return eval("document.querySelector('[aria-current=page]') !== null && location.hash") ==
             std::string("\"#/") + page + "\"";
    })) << page;
    spin_for(std::chrono::milliseconds(150));
  }
  eval("location.hash = '#/home'; 0");
  spin_for(std::chrono::milliseconds(150));
  EXPECT_EQ(value("window.__errors"), json::Value::array());
  EXPECT_EQ(eval("location.href"), "\"korvexa://app/index.html#/home\"");
}

}  // namespace
}  // namespace korvexa::shell

int main(int argc, char** argv) {
  return korvexa::shell::run_webview_tests(argc, argv);
}
