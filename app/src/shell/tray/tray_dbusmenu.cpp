/*
 * Builds a tree of menu entries under one root and exports it through a dbusmenu server. A choice
 * travels back by signal: the entry carries its id as object data, and one shared handler passes
 * that id to on_item. Later changes go straight to the stored entries, while the folder entries
 * are dropped and appended anew.
 */
#include "shell/tray/tray_dbusmenu.h"

#include <libdbusmenu-glib/client.h>
#include <libdbusmenu-glib/menuitem.h>
#include <libdbusmenu-glib/server.h>

#include <array>
#include <utility>

namespace zorv::shell {

namespace {

constexpr const char* kIdKey = "zorv-tray-id";

}  // namespace

// Owns one reference to the server and one to the root. `folders` and `items` are borrowed
// pointers, good only while the root holds those entries.
struct TrayDbusMenu::Impl {
  OnItem on_item;
  DbusmenuServer* server = nullptr;
  DbusmenuMenuitem* root = nullptr;
  DbusmenuMenuitem* folders = nullptr;
  // The entries that change, by TrayItem; the root holds them.
  std::array<DbusmenuMenuitem*, 6> items{};

  // The id becomes a std::string before on_item runs, so the handler keeps a valid text even if it
  // clears the folders and frees this entry's data.
  static void on_activated(DbusmenuMenuitem* item, guint /*timestamp*/, gpointer self) {
    const auto* id = static_cast<const char*>(g_object_get_data(G_OBJECT(item), kIdKey));
    if (id != nullptr) static_cast<Impl*>(self)->on_item(id);
  }

  // A new entry appended to `parent`, which holds it from then on.
  DbusmenuMenuitem* add(DbusmenuMenuitem* parent, const char* id, std::string_view label,
                        bool enabled) {
    DbusmenuMenuitem* item = dbusmenu_menuitem_new();
    // A lone "_" would mark a mnemonic, so "My_Docs" is stored as "My__Docs".
    dbusmenu_menuitem_property_set(item, DBUSMENU_MENUITEM_PROP_LABEL,
                                   escape_menu_label(label).c_str());
    dbusmenu_menuitem_property_set_bool(item, DBUSMENU_MENUITEM_PROP_ENABLED, enabled);
    // Without an id no handler is connected and choosing the entry reports nothing. The id is
    // copied and freed with the entry, so callers may pass a temporary.
    if (id != nullptr) {
      g_object_set_data_full(G_OBJECT(item), kIdKey, g_strdup(id), g_free);
      g_signal_connect(item, DBUSMENU_MENUITEM_SIGNAL_ITEM_ACTIVATED, G_CALLBACK(on_activated),
                       this);
    }
    dbusmenu_menuitem_child_append(parent, item);
    // The parent took its own reference on append. Dropping this one leaves the parent as owner
    // and the returned pointer borrowed.
    g_object_unref(item);
    return item;
  }
  void add_separator() {
    DbusmenuMenuitem* item = dbusmenu_menuitem_new();
    dbusmenu_menuitem_property_set(item, DBUSMENU_MENUITEM_PROP_TYPE,
                                   DBUSMENU_CLIENT_TYPES_SEPARATOR);
    dbusmenu_menuitem_child_append(root, item);
    g_object_unref(item);
  }
  // The enum value is the index, with no range check: a new TrayItem needs a larger array and an
  // entry set in the constructor, or this gives a wild or null pointer.
  DbusmenuMenuitem* item(TrayItem which) const { return items[static_cast<size_t>(which)]; }
};

TrayDbusMenu::TrayDbusMenu(OnItem on_item) : impl_(std::make_unique<Impl>()) {
  Impl& m = *impl_;
  m.on_item = std::move(on_item);
  m.root = dbusmenu_menuitem_new();
  auto& items = m.items;
  // Entries appear in the order they are added here, so moving a line moves the entry in the menu.
  items[static_cast<size_t>(TrayItem::Status)] = m.add(m.root, nullptr, "Starting…", false);
  m.add_separator();
  m.add(m.root, "open-app", "Open Zorv Sync", true);
  items[static_cast<size_t>(TrayItem::OpenWeb)] =
      m.add(m.root, "open-web", "Open Zorv on the web", false);
  // The submenu's own entry has no action: its items have. It is a submenu from the start,
  // also while it is empty.
  m.folders = m.add(m.root, nullptr, "Open folder", false);
  dbusmenu_menuitem_property_set(m.folders, DBUSMENU_MENUITEM_PROP_CHILD_DISPLAY,
                                 DBUSMENU_MENUITEM_CHILD_DISPLAY_SUBMENU);
  items[static_cast<size_t>(TrayItem::Folders)] = m.folders;
  m.add_separator();
  items[static_cast<size_t>(TrayItem::Pause)] = m.add(m.root, "pause", "Pause syncing", false);
  items[static_cast<size_t>(TrayItem::Sync)] = m.add(m.root, "sync", "Sync now", false);
  m.add_separator();
  items[static_cast<size_t>(TrayItem::Update)] =
      m.add(m.root, "update", "Check for updates", false);
  m.add(m.root, "settings", "Settings…", true);
  m.add(m.root, "quit", "Quit Zorv Sync", true);
  // Exported last, so that a host reads a complete menu.
  m.server = dbusmenu_server_new(kTrayMenuPath);
  dbusmenu_server_set_root(m.server, m.root);
}

TrayDbusMenu::~TrayDbusMenu() {
  // The server goes first, so the export ends before this reference to the root is dropped.
  g_object_unref(impl_->server);
  g_object_unref(impl_->root);
}

void TrayDbusMenu::set_label(TrayItem item, std::string_view label) {
  dbusmenu_menuitem_property_set(impl_->item(item), DBUSMENU_MENUITEM_PROP_LABEL,
                                 escape_menu_label(label).c_str());
}

void TrayDbusMenu::set_enabled(TrayItem item, bool enabled) {
  dbusmenu_menuitem_property_set_bool(impl_->item(item), DBUSMENU_MENUITEM_PROP_ENABLED, enabled);
}

void TrayDbusMenu::clear_folders() {
  // The taken list and a reference to each child belong to the caller, so both are freed here. An
  // empty submenu gives a null list, which is fine to free.
  GList* children = dbusmenu_menuitem_take_children(impl_->folders);
  g_list_free_full(children, g_object_unref);
  // Taking the children also drops the submenu mark: the entry stays a submenu.
  dbusmenu_menuitem_property_set(impl_->folders, DBUSMENU_MENUITEM_PROP_CHILD_DISPLAY,
                                 DBUSMENU_MENUITEM_CHILD_DISPLAY_SUBMENU);
}

void TrayDbusMenu::append_folder(std::string_view item_id, std::string_view label) {
  // The view may lack a closing null, hence the std::string. The new entry is enabled, but the
  // submenu's own flag, false at start, changes only through set_enabled.
  impl_->add(impl_->folders, std::string(item_id).c_str(), label, true);
}

}  // namespace zorv::shell
