#pragma once
// The main window's web view: the embedded assets over the "korvexa" scheme
// (registered secure and CORS-enabled), the page bridge `window.korvexa`
// (injected into the app's own page in the main frame only), events towards
// the page, and the file paths of drops. Main thread only.

#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include <gtk/gtk.h>

#include "base/json.hpp"

namespace korvexa::shell::platform {

// The origin and first page of the embedded interface.
inline constexpr std::string_view kOrigin = "korvexa://app";
inline constexpr std::string_view kStartPage = "korvexa://app/index.html";

class WebView {
 public:
  // Answers one `call`: the value's JSON text, or a rejection text.
  using Done = std::function<void(bool ok, std::string text)>;
  // A `call` from the page: the command, its arguments, and where the answer goes.
  using CallHandler = std::function<void(std::string cmd, json::Value args, Done done)>;

  // `automated`: the view is one that a WebDriver session may drive (only
  // when the program allowed automation).
  explicit WebView(CallHandler on_call, bool automated = false);
  ~WebView();
  WebView(const WebView&) = delete;
  WebView& operator=(const WebView&) = delete;

  [[nodiscard]] GtkWidget* widget() const;
  // Whether the view was made for an automation session.
  [[nodiscard]] bool automated() const;
  // Loads the first page of the embedded assets.
  void load();
  // Whether the page has finished loading; events go only to a loaded page.
  [[nodiscard]] bool loaded() const;
  // Delivers an event to the page's listeners; dropped before load.
  void emit(std::string_view event, const json::Value& payload);
  // The drag events of the view, as the page receives them (public for tests
  // that cannot drag with a pointer).
  void drop_uris(const std::vector<std::string>& uris);
  // Runs a script in the page and hands its result as JSON text (or the
  // exception's text with ok false) to `done`. For tests.
  void run_script(const std::string& script, Done done);

  struct Impl;

 private:
  Impl* impl_;
};

// The bridge script injected into the page, with its per-process token.
[[nodiscard]] std::string bridge_script(std::string_view token);

}  // namespace korvexa::shell::platform
