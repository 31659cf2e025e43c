/*
 * Builds a GTK menu, hangs it on an app indicator and changes both through tasks posted to the
 * main thread. create() must itself run there, since it calls GTK directly. Entries that change
 * later are kept in an array indexed by TrayItem, while folder entries are destroyed and added
 * anew. A chosen entry goes the other way: its activate signal reads the id stored on the widget
 * and passes it to on_item. Tasks and signal handlers hold a bare pointer to Impl, which therefore
 * has to outlive them.
 */
#include "shell/tray_indicator.h"

#include <gtk/gtk.h>
#include <libayatana-appindicator/app-indicator.h>

#include <array>
#include <utility>

namespace zorv::shell {

namespace {

constexpr const char* kIdKey = "zorv-tray-id";

}  // namespace

struct IndicatorTray::Impl {
  OnItem on_item;
  AppIndicator* indicator = nullptr;
  GtkWidget* menu = nullptr;
  GtkWidget* folders_menu = nullptr;
  // The entries that change, by TrayItem.
  std::array<GtkWidget*, 6> items{};

  // An entry without a stored id is ignored. The id belongs to the widget, and on_item gets a
  // string made from it.
  static void on_activate(GtkMenuItem* item, gpointer self) {
    const auto* id = static_cast<const char*>(g_object_get_data(G_OBJECT(item), kIdKey));
    if (id != nullptr) static_cast<Impl*>(self)->on_item(id);
  }

  // A null id makes an entry that reports nothing: it gets neither a stored id nor a handler.
  // Escaping doubles underscores and use_underline shows each pair as one, so a label appears as
  // given. The id is copied, and g_free releases the copy with the widget.
  GtkWidget* add_item(const char* id, const char* label, bool enabled) {
    GtkWidget* item = gtk_menu_item_new_with_label(escape_menu_label(label).c_str());
    gtk_menu_item_set_use_underline(GTK_MENU_ITEM(item), TRUE);
    gtk_widget_set_sensitive(item, enabled);
    if (id != nullptr) {
      g_object_set_data_full(G_OBJECT(item), kIdKey, g_strdup(id), g_free);
      g_signal_connect(item, "activate", G_CALLBACK(on_activate), this);
    }
    gtk_menu_shell_append(GTK_MENU_SHELL(menu), item);
    return item;
  }
  void add_separator() {
    gtk_menu_shell_append(GTK_MENU_SHELL(menu), gtk_separator_menu_item_new());
  }

  GtkWidget* widget(TrayItem item) const { return items[static_cast<size_t>(item)]; }
};

IndicatorTray::IndicatorTray(MainThread& main, std::unique_ptr<Impl> impl)
    : main_(main), impl_(std::move(impl)) {}

IndicatorTray::~IndicatorTray() {
  if (impl_->indicator != nullptr) g_object_unref(impl_->indicator);
}

Result<std::unique_ptr<IndicatorTray>> IndicatorTray::create(
    MainThread& main, OnItem on_item, const std::filesystem::path& first_icon) {
  // Impl is on the heap, so the address given to the signal handlers stays valid when the
  // unique_ptr moves into the tray.
  auto impl = std::make_unique<Impl>();
  impl->on_item = std::move(on_item);
  Impl& m = *impl;
  m.menu = gtk_menu_new();
  // The menu lives as long as the item: the indicator holds it from here on.
  auto& items = m.items;
  items[static_cast<size_t>(TrayItem::Status)] = m.add_item(nullptr, "Starting…", false);
  m.add_separator();
  m.add_item("open-app", "Open Zorv Sync", true);
  items[static_cast<size_t>(TrayItem::OpenWeb)] =
      m.add_item("open-web", "Open Zorv on the web", false);
  // The submenu's own entry has no action: its items have.
  GtkWidget* folders = m.add_item(nullptr, "Open folder", false);
  m.folders_menu = gtk_menu_new();
  gtk_menu_item_set_submenu(GTK_MENU_ITEM(folders), m.folders_menu);
  items[static_cast<size_t>(TrayItem::Folders)] = folders;
  m.add_separator();
  items[static_cast<size_t>(TrayItem::Pause)] = m.add_item("pause", "Pause syncing", false);
  items[static_cast<size_t>(TrayItem::Sync)] = m.add_item("sync", "Sync now", false);
  m.add_separator();
  items[static_cast<size_t>(TrayItem::Update)] = m.add_item("update", "Check for updates", false);
  m.add_item("settings", "Settings…", true);
  m.add_item("quit", "Quit Zorv Sync", true);
  gtk_widget_show_all(m.menu);

  m.indicator =
      app_indicator_new("main", first_icon.c_str(), APP_INDICATOR_CATEGORY_APPLICATION_STATUS);
  if (m.indicator == nullptr) {
    // No indicator has taken the menu yet, so its floating reference is sunk and dropped here,
    // which frees the menu with its entries.
    g_object_ref_sink(m.menu);
    g_object_unref(m.menu);
    return fail("the tray icon can't be created");
  }
  app_indicator_set_title(m.indicator, "Zorv Sync");
  app_indicator_set_menu(m.indicator, GTK_MENU(m.menu));
  // The indicator is passive until this call, so the icon appears only with its title and menu in
  // place.
  app_indicator_set_status(m.indicator, APP_INDICATOR_STATUS_ACTIVE);
  return std::unique_ptr<IndicatorTray>(new IndicatorTray(main, std::move(impl)));
}

Result<void> IndicatorTray::set_label(TrayItem item, std::string_view label) {
  // The task owns a copy of the label, because the caller's view may be gone when it runs.
  main_.post([m = impl_.get(), item, label = escape_menu_label(label)] {
    gtk_menu_item_set_label(GTK_MENU_ITEM(m->widget(item)), label.c_str());
  });
  return {};
}

Result<void> IndicatorTray::set_enabled(TrayItem item, bool enabled) {
  main_.post(
      [m = impl_.get(), item, enabled] { gtk_widget_set_sensitive(m->widget(item), enabled); });
  return {};
}

Result<void> IndicatorTray::set_tooltip(std::string_view tooltip) {
  main_.post([m = impl_.get(), text = std::string(tooltip)] {
    app_indicator_set_title(m->indicator, text.c_str());
  });
  return {};
}

Result<void> IndicatorTray::clear_folders() {
  main_.post([m = impl_.get()] {
    // The list is a copy of the menu's children, so destroying an entry does not disturb the walk;
    // g_list_free then releases the list alone.
    GList* children = gtk_container_get_children(GTK_CONTAINER(m->folders_menu));
    for (GList* c = children; c != nullptr; c = c->next) gtk_widget_destroy(GTK_WIDGET(c->data));
    g_list_free(children);
  });
  return {};
}

Result<void> IndicatorTray::append_folder(std::string_view item_id, std::string_view label) {
  main_.post([m = impl_.get(), id = std::string(item_id), label = escape_menu_label(label)] {
    GtkWidget* item = gtk_menu_item_new_with_label(label.c_str());
    gtk_menu_item_set_use_underline(GTK_MENU_ITEM(item), TRUE);
    g_object_set_data_full(G_OBJECT(item), kIdKey, g_strdup(id.c_str()), g_free);
    g_signal_connect(item, "activate", G_CALLBACK(Impl::on_activate), m);
    gtk_menu_shell_append(GTK_MENU_SHELL(m->folders_menu), item);
    // Entries added after gtk_widget_show_all need a show of their own.
    gtk_widget_show(item);
  });
  return {};
}

Result<void> IndicatorTray::set_icon_file(const std::filesystem::path& file) {
  main_.post([m = impl_.get(), file = file.string()] {
    app_indicator_set_icon_full(m->indicator, file.c_str(), "Zorv Sync");
  });
  return {};
}

}  // namespace zorv::shell
