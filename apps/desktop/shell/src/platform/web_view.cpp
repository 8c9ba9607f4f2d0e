/*
 * Hosts the app's page in a WebKitGTK view and carries calls and events between it and the native
 * side. Pages come from compressed assets through a custom URI scheme. A script injected at
 * document start gives the page invoke() and listen(); invoke() posts JSON with a per-view token
 * to on_message, which hands the command to the call handler and later settles the page's promise.
 * Events go the other way through emit(), which runs a small script in the page and drops the
 * event while no page is loaded. Impl is the data pointer of most signal handlers, so they are
 * disconnected before it is freed.
 */
#include "platform/web_view.hpp"

#include <brotli/decode.h>
#include <libsoup/soup.h>
#include <webkit2/webkit2.h>

#include <dirent.h>
#include <fcntl.h>
#include <sys/socket.h>

#include <cstdlib>
#include <cstring>
#include <random>

#include "assets.hpp"
#include "base/log.hpp"

namespace korvexa::shell::platform {
namespace {

constexpr std::string_view kHandler = "korvexa";

// 32 hex digits carry 128 random bits. The modulo adds no bias, because the 32-bit range of
// random_device divides evenly by 16.
std::string random_token() {
  std::random_device rd;
  static constexpr char hex[] = "0123456789abcdef";
  std::string out;
  for (int i = 0; i < 32; ++i)
    out += hex[rd() % 16];
  return out;
}

// Serves the embedded assets; anything outside the app's origin or not in
// the table is an error.
void serve_asset(WebKitURISchemeRequest* request, gpointer) {
  const std::string uri = webkit_uri_scheme_request_get_uri(request);
  // The trailing slash ends the host name, so a host that merely begins with the app's own does
  // not match.
  const std::string prefix = std::string(kOrigin) + "/";
  const assets::Asset* asset = nullptr;
  if (uri.starts_with(prefix)) {
    std::string path = webkit_uri_scheme_request_get_path(request);
    if (path.empty() || path == "/") path = "/index.html";
    asset = assets::find(path);
  }
  if (asset == nullptr) {
    GError* error = g_error_new_literal(G_IO_ERROR, G_IO_ERROR_NOT_FOUND, "not-found");
    webkit_uri_scheme_request_finish_error(request, error);
    g_error_free(error);
    return;
  }
  // The extra byte keeps the pointer non-null for an empty asset, as g_malloc(0) returns null.
  auto* plain = static_cast<std::uint8_t*>(g_malloc(asset->plain_size + 1));
  // Goes in as the buffer's capacity and comes out as the bytes written. Data longer than
  // plain_size makes the decoder fail; shorter data is caught by the comparison after it.
  std::size_t size = asset->plain_size;
  if (BrotliDecoderDecompress(asset->brotli.size(), asset->brotli.data(), &size, plain) !=
          BROTLI_DECODER_RESULT_SUCCESS ||
      size != asset->plain_size) {
    g_free(plain);
    GError* error = g_error_new_literal(G_IO_ERROR, G_IO_ERROR_FAILED, "corrupt asset");
    webkit_uri_scheme_request_finish_error(request, error);
    g_error_free(error);
    return;
  }
  // The stream takes over the buffer and releases it with g_free, so plain is not freed here on
  // this path.
  GInputStream* stream =
      g_memory_input_stream_new_from_data(plain, static_cast<gssize>(size), g_free);
  WebKitURISchemeResponse* response =
      webkit_uri_scheme_response_new(stream, static_cast<gint64>(size));
  std::string mime(asset->mime);
  // The bare type goes here and the full value into the header: "text/html; charset=utf-8" gives
  // "text/html". Without a semicolon find() returns npos and substr() keeps the whole string.
  webkit_uri_scheme_response_set_content_type(response, mime.substr(0, mime.find(';')).c_str());
  SoupMessageHeaders* headers = soup_message_headers_new(SOUP_MESSAGE_HEADERS_RESPONSE);
  soup_message_headers_append(headers, "Content-Type", mime.c_str());
  soup_message_headers_append(headers, "Content-Security-Policy",
                              std::string(assets::policy()).c_str());
  soup_message_headers_append(headers, "X-Content-Type-Options", "nosniff");
  webkit_uri_scheme_response_set_http_headers(response, headers);  // takes the headers
  webkit_uri_scheme_response_set_status(response, 200, nullptr);
  webkit_uri_scheme_request_finish_with_response(request, response);
  g_object_unref(response);
  g_object_unref(stream);
}

// The engine's sockets are opened without close-on-exec (Asio's way), so
// every web process WebKit launches would hold a copy of each: a listener
// the engine closed would go on queueing connections, and a link it closed
// would stay open towards the peer. Marked before the page loads (which
// launches the first web process) and again whenever a web process starts,
// for the ones launched after it. Network sockets only: WebKit's own
// channels are local ones.
void keep_sockets_from_web_processes(WebKitWebContext*, gpointer) {
  DIR* dir = opendir("/proc/self/fd");
  if (dir == nullptr) return;
  // The listing includes the descriptor that reads it; it is skipped, as are the standard streams
  // 0 to 2.
  const int own = dirfd(dir);
  while (const dirent* entry = readdir(dir)) {
    char* end = nullptr;
    const long fd = std::strtol(entry->d_name, &end, 10);
    // Entries that are not plain numbers, such as "." and "..", fail the parse: either no digit
    // was read or characters are left over.
    if (end == entry->d_name || *end != '\0' || fd <= 2 || fd == own) continue;
    sockaddr_storage address{};
    socklen_t size = sizeof address;
    // Doubles as the test for a socket: on a file or a pipe getsockname() fails and the descriptor
    // is left alone.
    if (getsockname(static_cast<int>(fd), reinterpret_cast<sockaddr*>(&address), &size) != 0)
      continue;
    if (address.ss_family != AF_INET && address.ss_family != AF_INET6) continue;
    const int flags = fcntl(static_cast<int>(fd), F_GETFD);
    // Adds the flag to those already set. It takes effect at exec, so this process goes on using
    // the socket as before.
    if (flags >= 0 && (flags & FD_CLOEXEC) == 0)
      fcntl(static_cast<int>(fd), F_SETFD, flags | FD_CLOEXEC);
  }
  closedir(dir);
}

// The default context is shared by the views of the process, so its scheme and signal are set up
// once, by the first WebView. The flag has no lock: construct views on the main thread.
void register_scheme_once() {
  static bool done = false;
  if (done) return;
  done = true;
  WebKitWebContext* context = webkit_web_context_get_default();
  g_signal_connect(context, "initialize-web-extensions",
                   G_CALLBACK(keep_sockets_from_web_processes), nullptr);
  webkit_web_context_register_uri_scheme(context, "korvexa", serve_asset, nullptr, nullptr);
  WebKitSecurityManager* security = webkit_web_context_get_security_manager(context);
  // Makes pages of the scheme a secure context, without which the page has no access to the camera
  // API.
  webkit_security_manager_register_uri_scheme_as_secure(security, "korvexa");
  webkit_security_manager_register_uri_scheme_as_cors_enabled(security, "korvexa");
}

std::string json_literal(std::string_view text) {
  return json::Value(std::string(text)).dump(-1, ' ', true);
}

}  // namespace

std::string bridge_script(std::string_view token) {
  std::string s = R"JS((function () {
  "use strict";
  if (location.protocol !== "korvexa:" || location.host !== "app" || window.top !== window) return;
  const token = TOKEN;
  const handler = window.webkit.messageHandlers.korvexa;
  const listeners = new Map();
  function invoke(name, args) {
    if (name !== "call") return Promise.reject("unknown");
    const a = args === null || typeof args !== "object" ? {} : args;
    const message = JSON.stringify({ token: token, cmd: a.cmd, args: a.args });
    return handler.postMessage(message).then(function (text) {
      const reply = JSON.parse(text);
      if (reply.ok) return reply.value;
      throw reply.error;
    });
  }
  function listen(event, fn) {
    let set = listeners.get(event);
    if (!set) {
      set = new Set();
      listeners.set(event, set);
    }
    const entry = { fn: fn };
    set.add(entry);
    return Promise.resolve(function () {
      set.delete(entry);
    });
  }
  function deliver(event, payload) {
    const set = listeners.get(event);
    if (!set) return;
    for (const entry of Array.from(set)) {
      try {
        entry.fn(payload);
      } catch (e) {
        console.error(e);
      }
    }
  }
  Object.defineProperty(window, "__korvexaEvent", { value: deliver });
  Object.defineProperty(window, "korvexa", { value: Object.freeze({ invoke: invoke, listen: listen }) });
})();
)JS";
  // Replaces the first match, the placeholder in "const token = TOKEN"; the search is
  // case-sensitive, so the lower-case names stay. The literal brings its own quotes.
  s.replace(s.find("TOKEN"), 5, json_literal(token));
  return s;
}

// State behind one view, used on the main thread. The token is made with the object and stays the
// same across page loads; loaded gates emit(); dragging marks a drag whose drag-enter has been
// sent.
struct WebView::Impl {
  CallHandler on_call;
  std::string token = random_token();
  GtkWidget* view = nullptr;
  bool loaded = false;
  bool dragging = false;

  // Handles one invoke() from the page. Returning TRUE tells WebKit the reply is taken care of,
  // whether it was given here or will come later through answer.
  static gboolean on_message(WebKitUserContentManager*, JSCValue* value,
                             WebKitScriptMessageReply* reply, gpointer data) {
    auto* self = static_cast<Impl*>(data);
    json::Value message;
    if (jsc_value_is_string(value)) {
      gchar* text = jsc_value_to_string(value);
      // With exceptions off, bad JSON yields a discarded value. That, like the null left by a
      // message that is not a string, fails the is_object() test below.
      message = json::Value::parse(text, nullptr, false);
      g_free(text);
    }
    // Only the injected script knows the token: a message from anywhere
    // else (another frame, a page of another origin) is refused.
    if (!message.is_object() || !message.contains("token") || !message["token"].is_string() ||
        message["token"].get<std::string>() != self->token) {
      webkit_script_message_reply_return_error_message(reply, "refused");
      return TRUE;
    }
    JSCContext* context = jsc_value_get_context(value);
    // Holds its own references to the context and the reply, so the call handler may answer after
    // on_message has returned. It must run exactly once, on the main thread: it drops both
    // references at its end.
    auto answer = [context = static_cast<JSCContext*>(g_object_ref(context)),
                   reply = webkit_script_message_reply_ref(reply)](bool ok, std::string text) {
      // On success text must itself be JSON, on failure it is a plain string. For example (true,
      // "[1,2]") becomes {"ok":true,"value":[1,2]} and (false, "busy") becomes
      // {"ok":false,"error":"busy"}, which the page's promise throws.
      json::Value out = ok ? json::Value{{"ok", true}, {"value", json::Value::parse(text)}}
                           : json::Value{{"ok", false}, {"error", text}};
      // Invalid UTF-8 is replaced rather than thrown on, so the page still gets an answer.
      JSCValue* result = jsc_value_new_string(
          context, out.dump(-1, ' ', false, json::Value::error_handler_t::replace).c_str());
      webkit_script_message_reply_return_value(reply, result);
      g_object_unref(result);
      webkit_script_message_reply_unref(reply);
      g_object_unref(context);
    };
    // The "args" key must be present, but its value may be any JSON, null included; checking its
    // shape is left to the call handler.
    if (!message.contains("cmd") || !message["cmd"].is_string() || !message.contains("args")) {
      answer(false, "invalid-args");
      return TRUE;
    }
    self->on_call(message["cmd"].get<std::string>(), message["args"], std::move(answer));
    return TRUE;
  }

  // TRUE means the decision was made here; FALSE leaves it to WebKit's default, which lets the
  // app's own pages load.
  static gboolean on_decide_policy(WebKitWebView*, WebKitPolicyDecision* decision,
                                   WebKitPolicyDecisionType type, gpointer) {
    if (type == WEBKIT_POLICY_DECISION_TYPE_NEW_WINDOW_ACTION) {
      webkit_policy_decision_ignore(decision);
      return TRUE;
    }
    if (type == WEBKIT_POLICY_DECISION_TYPE_NAVIGATION_ACTION) {
      auto* nav = WEBKIT_NAVIGATION_POLICY_DECISION(decision);
      WebKitNavigationAction* action = webkit_navigation_policy_decision_get_navigation_action(nav);
      WebKitURIRequest* request = webkit_navigation_action_get_request(action);
      const std::string uri = webkit_uri_request_get_uri(request);
      // The window shows the app's own pages and nothing else (a dropped
      // file, a link to elsewhere).
      if (!uri.starts_with(std::string(kOrigin) + "/") && uri != "about:blank") {
        webkit_policy_decision_ignore(decision);
        return TRUE;
      }
    }
    return FALSE;
  }

  // The pairing scanner needs the camera and nothing else: video capture for
  // the app's own page is allowed; microphones, screens and every other
  // permission are refused.
  static gboolean on_permission(WebKitWebView* view, WebKitPermissionRequest* request, gpointer) {
    // The address is null before anything has been loaded, which counts as a foreign page and is
    // refused.
    const char* uri = webkit_web_view_get_uri(view);
    const bool own_page =
        uri != nullptr && std::string_view(uri).starts_with(std::string(kOrigin) + "/");
    bool allow = false;
    if (own_page && WEBKIT_IS_USER_MEDIA_PERMISSION_REQUEST(request)) {
      auto* media = WEBKIT_USER_MEDIA_PERMISSION_REQUEST(request);
      // One request can ask for several devices at once, so camera and microphone together are
      // refused as a whole.
      allow = webkit_user_media_permission_is_for_video_device(media) &&
              !webkit_user_media_permission_is_for_audio_device(media) &&
              !webkit_user_media_permission_is_for_display_device(media);
    }
    if (allow)
      webkit_permission_request_allow(request);
    else
      webkit_permission_request_deny(request);
    return TRUE;
  }

  static GtkWidget* on_create(WebKitWebView*, WebKitNavigationAction*, gpointer) {
    return nullptr;  // no new windows
  }

  // Follows the main page: from the start of a load until its end, events are dropped, because the
  // new document may not have its listeners yet.
  static void on_load_changed(WebKitWebView*, WebKitLoadEvent event, gpointer data) {
    auto* self = static_cast<Impl*>(data);
    if (event == WEBKIT_LOAD_STARTED) self->loaded = false;
    if (event == WEBKIT_LOAD_FINISHED) self->loaded = true;
  }

  // GTK repeats this signal while the pointer moves, so the flag turns the first one into a
  // drag-enter. Two motions give drag-enter, drag-over, drag-over. FALSE lets the web view's own
  // drag handling run as well.
  static gboolean on_drag_motion(GtkWidget*, GdkDragContext*, gint, gint, guint, gpointer data) {
    auto* self = static_cast<Impl*>(data);
    if (!self->dragging) {
      self->dragging = true;
      self->emit_drag("drag-enter", {});
    }
    self->emit_drag("drag-over", {});
    return FALSE;
  }

  static void on_drag_leave(GtkWidget*, GdkDragContext*, guint, gpointer data) {
    auto* self = static_cast<Impl*>(data);
    // GTK also reports a leave just before a drop; the page sees it as one.
    if (!self->dragging) return;
    self->dragging = false;
    self->emit_drag("drag-leave", {});
  }

  static void on_drag_data(GtkWidget*, GdkDragContext*, gint, gint, GtkSelectionData* data, guint,
                           guint, gpointer user) {
    auto* self = static_cast<Impl*>(user);
    std::vector<std::string> uris;
    // The result is null when the data holds no URI list; uris then stays empty.
    if (gchar** list = gtk_selection_data_get_uris(data)) {
      for (gchar** u = list; *u != nullptr; ++u)
        uris.emplace_back(*u);
      g_strfreev(list);
    }
    self->drop(uris);
  }

  // Shared end of a GTK drop and of drop_uris(). Converts the URIs to paths and sends them in one
  // event, in their given order.
  void drop(const std::vector<std::string>& uris) {
    std::vector<std::string> paths;
    for (const std::string& uri : uris) {
      // Local files only; their absolute paths.
      if (gchar* path = g_filename_from_uri(uri.c_str(), nullptr, nullptr)) {
        paths.emplace_back(path);
        g_free(path);
      }
    }
    // Cleared so that the next drag starts with a drag-enter again.
    dragging = false;
    emit_drag("drag-drop", paths);
  }

  // The payload has the same shape for each drag event: with no paths it is {"paths":[]}, never a
  // missing key.
  void emit_drag(std::string_view event, const std::vector<std::string>& paths) {
    json::Value list = json::Value::array();
    for (const std::string& p : paths)
      list.push_back(p);
    emit(event, json::Value{{"paths", std::move(list)}});
  }

  // Sends an event to the page's deliver(). Events before the load has finished are lost, not
  // queued. The script first tests for __korvexaEvent, since a page without the bridge, such as
  // about:blank, does not define it.
  void emit(std::string_view event, const json::Value& payload) {
    if (!loaded) return;
    std::string script = "window.__korvexaEvent && window.__korvexaEvent(" + json_literal(event) +
                         ", " +
                         payload.dump(-1, ' ', false, json::Value::error_handler_t::replace) + ");";
    webkit_web_view_evaluate_javascript(WEBKIT_WEB_VIEW(view), script.c_str(),
                                        static_cast<gssize>(script.size()), nullptr, nullptr,
                                        nullptr, nullptr, nullptr);
  }
};

// Wires the view but loads nothing; load() does that. The scheme, the injected script and the
// message handler are in place before the first page can run.
WebView::WebView(CallHandler on_call, bool automated) : impl_(new Impl) {
  impl_->on_call = std::move(on_call);
  register_scheme_once();
  WebKitUserContentManager* content = webkit_user_content_manager_new();
  const std::string script = bridge_script(impl_->token);
  WebKitUserScript* user_script =
      webkit_user_script_new(script.c_str(), WEBKIT_USER_CONTENT_INJECT_TOP_FRAME,
                             WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START, nullptr, nullptr);
  webkit_user_content_manager_add_script(content, user_script);
  webkit_user_script_unref(user_script);
  webkit_user_content_manager_register_script_message_handler_with_reply(
      content, std::string(kHandler).c_str(), nullptr);
  // The part after "::" is the handler name and must equal kHandler, or messages from the page
  // would not arrive here.
  g_signal_connect(content, "script-message-with-reply-received::korvexa",
                   G_CALLBACK(Impl::on_message), impl_);

  // The content manager and the automation flag can be set only at construction, hence
  // g_object_new with properties.
  impl_->view =
      GTK_WIDGET(g_object_new(WEBKIT_TYPE_WEB_VIEW, "user-content-manager", content,
                              "is-controlled-by-automation", automated ? TRUE : FALSE, nullptr));
  // The view keeps its own reference to the content manager.
  g_object_unref(content);
  // Takes ownership of the floating reference, so the widget lives until the destructor even if a
  // container drops it.
  g_object_ref_sink(impl_->view);
  WebKitSettings* settings = webkit_web_view_get_settings(WEBKIT_WEB_VIEW(impl_->view));
  webkit_settings_set_enable_developer_extras(settings, FALSE);
  webkit_settings_set_javascript_can_open_windows_automatically(settings, FALSE);
  // The pairing scanner's camera capture depends on this setting; on_permission then decides on
  // each request.
  webkit_settings_set_enable_media_stream(settings, TRUE);
  g_signal_connect(impl_->view, "decide-policy", G_CALLBACK(Impl::on_decide_policy), impl_);
  g_signal_connect(impl_->view, "create", G_CALLBACK(Impl::on_create), impl_);
  g_signal_connect(impl_->view, "permission-request", G_CALLBACK(Impl::on_permission), impl_);
  g_signal_connect(impl_->view, "load-changed", G_CALLBACK(Impl::on_load_changed), impl_);
  g_signal_connect(impl_->view, "drag-motion", G_CALLBACK(Impl::on_drag_motion), impl_);
  g_signal_connect(impl_->view, "drag-leave", G_CALLBACK(Impl::on_drag_leave), impl_);
  g_signal_connect(impl_->view, "drag-data-received", G_CALLBACK(Impl::on_drag_data), impl_);
}

WebView::~WebView() {
  // A container may still hold the widget after the unref below, so its signals must stop pointing
  // at impl_ first. The content manager is fetched while the view is surely alive.
  g_signal_handlers_disconnect_by_data(impl_->view, impl_);
  WebKitUserContentManager* content =
      webkit_web_view_get_user_content_manager(WEBKIT_WEB_VIEW(impl_->view));
  g_signal_handlers_disconnect_by_data(content, impl_);
  g_object_unref(impl_->view);
  delete impl_;
}

GtkWidget* WebView::widget() const {
  return impl_->view;
}

bool WebView::automated() const {
  return webkit_web_view_is_controlled_by_automation(WEBKIT_WEB_VIEW(impl_->view)) != FALSE;
}

void WebView::load() {
  // Has to come before the load, which may launch a web process that would inherit the engine's
  // sockets.
  keep_sockets_from_web_processes(nullptr, nullptr);
  webkit_web_view_load_uri(WEBKIT_WEB_VIEW(impl_->view), std::string(kStartPage).c_str());
}

bool WebView::loaded() const {
  return impl_->loaded;
}

void WebView::emit(std::string_view event, const json::Value& payload) {
  impl_->emit(event, payload);
}

// Takes the same path as a real drop, from URI conversion to the drag-drop event, without GTK's
// drag signals.
void WebView::drop_uris(const std::vector<std::string>& uris) {
  impl_->drop(uris);
}

// Runs a script and reports its result later from the main loop. Unlike emit(), it does not check
// that a page is loaded.
void WebView::run_script(const std::string& script, Done done) {
  // Moved to the heap to survive until the callback, where the unique_ptr frees it on both the
  // failure and the success path.
  auto* pending = new Done(std::move(done));
  webkit_web_view_evaluate_javascript(
      WEBKIT_WEB_VIEW(impl_->view), script.c_str(), static_cast<gssize>(script.size()), nullptr,
      nullptr, nullptr,
      [](GObject* source, GAsyncResult* result, gpointer data) {
        std::unique_ptr<Done> done(static_cast<Done*>(data));
        GError* error = nullptr;
        JSCValue* value =
            webkit_web_view_evaluate_javascript_finish(WEBKIT_WEB_VIEW(source), result, &error);
        // Null means the script threw or could not run; the error carries the message.
        if (value == nullptr) {
          (*done)(false, error != nullptr ? error->message : "failed");
          if (error != nullptr) g_error_free(error);
          return;
        }
        // Values without a JSON form, such as undefined, give null here and are reported as
        // "null". A script "1 + 1" reports (true, "2").
        gchar* text = jsc_value_to_json(value, 0);
        (*done)(true, text != nullptr ? text : "null");
        g_free(text);
        g_object_unref(value);
      },
      pending);
}

}  // namespace korvexa::shell::platform
