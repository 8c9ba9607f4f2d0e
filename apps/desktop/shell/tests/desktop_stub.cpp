// Stand-ins for the desktop's session services, for the desktop tests:
//   desktop_stub --notifications FILE   a notification service that appends
//                                       "summary|body" of each notification
//   desktop_stub --tray FILE            a StatusNotifier watcher with a host;
//                                       writes "bus-name object-path" of
//                                       the item that registers
// Runs until killed. And, to prepare a data folder before a start:
//   desktop_stub --settings DATA_DIR JSON   stores the default settings with
//                                           the members of JSON over them

#include <gio/gio.h>

#include <cstdio>
#include <cstring>
#include <string>

#include "db/db.hpp"
#include "settings/settings.hpp"

namespace {

// GDBus checks an incoming call against this description before it reaches the handler, so the
// argument types here must stay in step with the format string that on_notifications unpacks.
const char* kNotificationsXml = R"(<node>
  <interface name="org.freedesktop.Notifications">
    <method name="Notify">
      <arg type="s" direction="in"/><arg type="u" direction="in"/><arg type="s" direction="in"/>
      <arg type="s" direction="in"/><arg type="s" direction="in"/><arg type="as" direction="in"/>
      <arg type="a{sv}" direction="in"/><arg type="i" direction="in"/>
      <arg type="u" direction="out"/>
    </method>
    <method name="GetCapabilities"><arg type="as" direction="out"/></method>
    <method name="GetServerInformation">
      <arg type="s" direction="out"/><arg type="s" direction="out"/>
      <arg type="s" direction="out"/><arg type="s" direction="out"/>
    </method>
    <method name="CloseNotification"><arg type="u" direction="in"/></method>
    <signal name="NotificationClosed"><arg type="u"/><arg type="u"/></signal>
    <signal name="ActionInvoked"><arg type="u"/><arg type="s"/></signal>
  </interface>
</node>)";

// Neither method returns a value, which is why on_watcher can answer both with the same empty
// reply. The properties are answered by watcher_property.
const char* kWatcherXml = R"(<node>
  <interface name="org.kde.StatusNotifierWatcher">
    <method name="RegisterStatusNotifierItem"><arg type="s" direction="in"/></method>
    <method name="RegisterStatusNotifierHost"><arg type="s" direction="in"/></method>
    <property name="RegisteredStatusNotifierItems" type="as" access="read"/>
    <property name="IsStatusNotifierHostRegistered" type="b" access="read"/>
    <property name="ProtocolVersion" type="i" access="read"/>
    <signal name="StatusNotifierItemRegistered"><arg type="s"/></signal>
    <signal name="StatusNotifierHostRegistered"/>
  </interface>
</node>)";

// The file that Notify appends to. main sets it before the service is registered, because the
// handler reads it on each call.
std::string g_record;
// Starts at 1 because the notification protocol reserves 0: a client passes 0 when it replaces
// nothing.
guint g_next_id = 1;
// The item that registered last, as watcher_property lists it; empty until the first registration,
// and a later one replaces it.
std::string g_items;
// The file that holds the last registered item's address; like g_record, set before its service is
// registered.
std::string g_tray_record;

// Answers the notification interface. Every branch must finish the invocation exactly once, or the
// caller waits for a reply until its time limit.
void on_notifications(GDBusConnection*, const gchar*, const gchar*, const gchar*,
                      const gchar* method, GVariant* params, GDBusMethodInvocation* call,
                      gpointer) {
  if (std::strcmp(method, "Notify") == 0) {
    const gchar *app = nullptr, *icon = nullptr, *summary = nullptr, *body = nullptr;
    guint replaces = 0;
    // The & forms borrow the strings from params, so they need no freeing but are valid only as
    // long as params is. The three null pointers skip the actions, the hints and the timeout.
    g_variant_get(params, "(&su&s&s&s@as@a{sv}i)", &app, &replaces, &icon, &summary, &body, nullptr,
                  nullptr, nullptr);
    // The line is written and the file closed before the reply goes out, so a caller that has its
    // answer can already find the notification in the file.
    if (FILE* f = std::fopen(g_record.c_str(), "a")) {
      std::fprintf(f, "%s|%s\n", summary, body);
      std::fclose(f);
    }
    // Each notification gets a fresh id, also when the caller asked to replace an earlier one.
    g_dbus_method_invocation_return_value(call, g_variant_new("(u)", g_next_id++));
  } else if (std::strcmp(method, "GetCapabilities") == 0) {
    const gchar* caps[] = {"body", nullptr};
    g_dbus_method_invocation_return_value(call, g_variant_new("(^as)", caps));
  } else if (std::strcmp(method, "GetServerInformation") == 0) {
    g_dbus_method_invocation_return_value(call,
                                          g_variant_new("(ssss)", "stub", "tests", "1", "1.2"));
  } else {
    // An empty reply fits CloseNotification, the one method left, which has no result.
    g_dbus_method_invocation_return_value(call, nullptr);
  }
}

// Records the item that registers. A registration of a host changes nothing and goes straight to
// the empty reply at the end.
void on_watcher(GDBusConnection*, const gchar* sender, const gchar*, const gchar*,
                const gchar* method, GVariant* params, GDBusMethodInvocation* call, gpointer) {
  if (std::strcmp(method, "RegisterStatusNotifierItem") == 0) {
    const gchar* item = nullptr;
    g_variant_get(params, "(&s)", &item);
    // An item may give an object path or a bus name. With sender ":1.42", the path "/item" becomes
    // ":1.42/item", while the name "org.example.Item" is kept as it is.
    g_items = item[0] == '/' ? std::string(sender) + item : item;
    // Opened for writing, not appending: the file holds one line, for the latest item. An item
    // that gave only a bus name is recorded with the conventional path /StatusNotifierItem.
    if (FILE* f = std::fopen(g_tray_record.c_str(), "w")) {
      if (item[0] == '/')
        std::fprintf(f, "%s %s\n", sender, item);
      else
        std::fprintf(f, "%s /StatusNotifierItem\n", item);
      std::fclose(f);
    }
  }
  g_dbus_method_invocation_return_value(call, nullptr);
}

// A host is always reported as present, so that an application looking for one goes on to show its
// tray item. A name other than the two tested first is answered with the item list.
GVariant* watcher_property(GDBusConnection*, const gchar*, const gchar*, const gchar*,
                           const gchar* name, GError**, gpointer) {
  if (std::strcmp(name, "IsStatusNotifierHostRegistered") == 0) return g_variant_new_boolean(TRUE);
  if (std::strcmp(name, "ProtocolVersion") == 0) return g_variant_new_int32(0);
  const gchar* none[] = {nullptr};
  const gchar* one[] = {g_items.c_str(), nullptr};
  // The length -1 means that the array ends at its null pointer, so before a registration the list
  // is empty rather than one empty string.
  return g_variant_new_strv(g_items.empty() ? none : one, -1);
}

// Puts one object on the session bus and then claims the bus name, in that order, so that a client
// that sees the name appear finds the object behind it. Calls are dispatched by the main loop, so
// they are answered only once main runs it. Failure to get the bus or the name ends the program.
void serve(const char* bus_name, const char* path, const char* xml,
           const GDBusInterfaceVTable* vtable) {
  GError* error = nullptr;
  GDBusConnection* bus = g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, &error);
  if (bus == nullptr) {
    std::fprintf(stderr, "desktop_stub: %s\n", error->message);
    std::exit(1);
  }
  GDBusNodeInfo* info = g_dbus_node_info_new_for_xml(xml, &error);
  g_dbus_connection_register_object(bus, path, info->interfaces[0], vtable, nullptr, nullptr,
                                    &error);
  GVariant* reply = g_dbus_connection_call_sync(
      bus, "org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus", "RequestName",
      g_variant_new("(su)", bus_name, 4u /* do not queue */), G_VARIANT_TYPE("(u)"),
      G_DBUS_CALL_FLAGS_NONE, -1, nullptr, &error);
  // Stays 0 when the call itself failed, so a missing reply takes the same exit as a name that
  // someone else owns. Only 1 means that this process became the owner.
  guint32 result = 0;
  if (reply != nullptr) g_variant_get(reply, "(u)", &result);
  if (result != 1) {
    std::fprintf(stderr, "desktop_stub: cannot own %s\n", bus_name);
    std::exit(1);
  }
  g_variant_unref(reply);
}

}  // namespace

// Works through JSON: defaults to a value, patch over it, then back through Settings::from_value,
// so that a patch the settings refuse is not stored. Returns the process's exit status.
int store_settings(const char* data_dir, const char* patch_text) {
  std::filesystem::create_directories(data_dir);
  auto db = korvexa::Db::open(std::filesystem::path(data_dir) / "korvexa.db");
  if (!db) {
    std::fprintf(stderr, "desktop_stub: %s\n", db.error().code.c_str());
    return 1;
  }
  nlohmann::ordered_json value = korvexa::Settings::defaults().to_value();
  const nlohmann::ordered_json patch = nlohmann::ordered_json::parse(patch_text);
  // Only top-level members are merged: an object in the patch replaces the default member whole.
  for (auto& [key, v] : patch.items())
    value[key] = v;
  auto settings = korvexa::Settings::from_value(value);
  if (!settings || !db->set_setting("settings", settings->to_text())) {
    std::fprintf(stderr, "desktop_stub: settings not stored\n");
    return 1;
  }
  return 0;
}

// The settings mode is complete in itself and returns before the bus is touched. Otherwise each
// option starts its service as it is read, and both can be given to one process, which then serves
// them over the same session connection.
int main(int argc, char** argv) {
  if (argc == 4 && std::strcmp(argv[1], "--settings") == 0) return store_settings(argv[2], argv[3]);
  // No property reader is needed here, as the notification interface declares no properties.
  static const GDBusInterfaceVTable notifications{on_notifications, nullptr, nullptr, {}};
  static const GDBusInterfaceVTable watcher{on_watcher, watcher_property, nullptr, {}};
  for (int i = 1; i < argc; ++i) {
    if (std::strcmp(argv[i], "--notifications") == 0 && i + 1 < argc) {
      g_record = argv[++i];
      serve("org.freedesktop.Notifications", "/org/freedesktop/Notifications", kNotificationsXml,
            &notifications);
    } else if (std::strcmp(argv[i], "--tray") == 0 && i + 1 < argc) {
      g_tray_record = argv[++i];
      serve("org.kde.StatusNotifierWatcher", "/StatusNotifierWatcher", kWatcherXml, &watcher);
    } else {
      std::fprintf(stderr, "usage: desktop_stub [--notifications FILE] [--tray FILE]\n");
      return 2;
    }
  }
  // Printed only after the names are owned, so a parent that waits for this line can start its
  // client at once. The flush matters because output to a pipe is buffered and the loop below does
  // not return.
  std::puts("ready");
  std::fflush(stdout);
  g_main_loop_run(g_main_loop_new(nullptr, FALSE));
}
