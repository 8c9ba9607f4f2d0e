/*
 * Shows a tray menu through AppIndicator and reports the chosen item by its id. create() builds
 * the GTK menu and hooks its items to one handler; show_icon() then asks the session bus for a
 * tray host and hangs that menu on a new indicator. Impl holds a reference to both, and its
 * address is the data of the item signals, so it must outlive the menu.
 */
#include "platform/tray_icon.hpp"

#include <gtk/gtk.h>
#include <libayatana-appindicator/app-indicator.h>

#include <string>

#include "engine_config.hpp"

namespace korvexa::shell::platform {

Result<> status_notifier_host() {
  GError* error = nullptr;
  GDBusConnection* bus = g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, &error);
  if (bus == nullptr) {
    std::string text = error != nullptr ? error->message : "no session bus";
    if (error != nullptr) g_error_free(error);
    return fail("tray: " + text);
  }
  // Blocks the calling thread for up to 2000 ms. The no-auto-start flag keeps the question from
  // launching a watcher; an absent watcher, a timeout and an error reply end in the same failure.
  GVariant* reply = g_dbus_connection_call_sync(
      bus, "org.kde.StatusNotifierWatcher", "/StatusNotifierWatcher",
      "org.freedesktop.DBus.Properties", "Get",
      g_variant_new("(ss)", "org.kde.StatusNotifierWatcher", "IsStatusNotifierHostRegistered"),
      G_VARIANT_TYPE("(v)"), G_DBUS_CALL_FLAGS_NO_AUTO_START, 2000, nullptr, &error);
  g_object_unref(bus);
  if (reply == nullptr) {
    if (error != nullptr) g_error_free(error);
    return fail("no StatusNotifier host on the session bus");
  }
  GVariant* inner = nullptr;
  // The property arrives as a variant inside a tuple; unpacking hands out a new reference, so
  // inner and reply are both released.
  g_variant_get(reply, "(v)", &inner);
  const bool registered =
      g_variant_is_of_type(inner, G_VARIANT_TYPE_BOOLEAN) && g_variant_get_boolean(inner);
  g_variant_unref(inner);
  g_variant_unref(reply);
  if (!registered) return fail("no StatusNotifier host on the session bus");
  return {};
}

struct TrayIcon::Impl {
  OnItem on_item;
  AppIndicator* indicator = nullptr;
  GtkWidget* menu = nullptr;
  GtkWidget* auto_item = nullptr;
  gulong auto_handler = 0;

  static void activated(GtkMenuItem* item, gpointer data) {
    auto* self = static_cast<Impl*>(data);
    const char* id = static_cast<const char*>(g_object_get_data(G_OBJECT(item), "korvexa-id"));
    if (id != nullptr) self->on_item(id);
  }
};

std::unique_ptr<TrayIcon> TrayIcon::create(const TrayLabels& labels, bool auto_ticked,
                                           OnItem on_item) {
  auto* impl = new Impl;
  impl->on_item = std::move(on_item);
  auto item = [&](const char* id, std::string_view label, bool check) {
    GtkWidget* w = check ? gtk_check_menu_item_new_with_label(std::string(label).c_str())
                         : gtk_menu_item_new_with_label(std::string(label).c_str());
    // Stores the pointer, not a copy, and sets no destroy function: ids must be string literals
    // like the ones below, which live as long as the program.
    g_object_set_data(G_OBJECT(w), "korvexa-id", const_cast<char*>(id));
    return w;
  };
  GtkWidget* open = item("open", labels.open, false);
  GtkWidget* folder = item("folder", labels.folder, false);
  impl->auto_item = item("auto", labels.auto_receive, true);
  // Set before the handler is connected, since changing the tick emits "activate" and would report
  // a choice nobody made.
  gtk_check_menu_item_set_active(GTK_CHECK_MENU_ITEM(impl->auto_item), auto_ticked);
  GtkWidget* quit = item("quit", labels.quit, false);
  GtkWidget* separator = gtk_separator_menu_item_new();
  impl->menu = gtk_menu_new();
  // Sinks the floating reference, so the menu belongs to Impl even when show_icon() fails and no
  // indicator takes it.
  g_object_ref_sink(impl->menu);
  for (GtkWidget* w : {open, folder, impl->auto_item, separator, quit})
    gtk_menu_shell_append(GTK_MENU_SHELL(impl->menu), w);
  g_signal_connect(open, "activate", G_CALLBACK(Impl::activated), impl);
  g_signal_connect(folder, "activate", G_CALLBACK(Impl::activated), impl);
  impl->auto_handler =
      g_signal_connect(impl->auto_item, "activate", G_CALLBACK(Impl::activated), impl);
  g_signal_connect(quit, "activate", G_CALLBACK(Impl::activated), impl);
  gtk_widget_show_all(impl->menu);
  g_object_set_data(G_OBJECT(impl->menu), "korvexa-open", open);
  return std::unique_ptr<TrayIcon>(new TrayIcon(impl));
}

Result<> TrayIcon::show_icon() {
  Impl* impl = impl_;
  auto* open = static_cast<GtkWidget*>(g_object_get_data(G_OBJECT(impl->menu), "korvexa-open"));
  if (Result<> host = status_notifier_host(); !host) return fail(host.error());
  impl->indicator = app_indicator_new(std::string(kAppId).c_str(), "network-transmit-receive",
                                      APP_INDICATOR_CATEGORY_APPLICATION_STATUS);
  if (impl->indicator == nullptr) return fail("the tray indicator could not be made");
  app_indicator_set_title(impl->indicator, "KORVEXA");
  app_indicator_set_menu(impl->indicator, GTK_MENU(impl->menu));
  app_indicator_set_secondary_activate_target(impl->indicator, open);
  app_indicator_set_status(impl->indicator, APP_INDICATOR_STATUS_ACTIVE);
  return {};
}

// The indicator is still null when show_icon() was not called or failed. Impl goes last, as the
// items' handlers point to it.
TrayIcon::~TrayIcon() {
  if (impl_->indicator != nullptr) g_object_unref(impl_->indicator);
  g_object_unref(impl_->menu);
  delete impl_;
}

void TrayIcon::set_auto_tick(bool on) {
  // A tick set from a snapshot is no user's choice: its handler stays quiet.
  g_signal_handler_block(impl_->auto_item, impl_->auto_handler);
  gtk_check_menu_item_set_active(GTK_CHECK_MENU_ITEM(impl_->auto_item), on);
  g_signal_handler_unblock(impl_->auto_item, impl_->auto_handler);
}

}  // namespace korvexa::shell::platform
