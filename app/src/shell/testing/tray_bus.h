// The program's tray as a tray host sees it, over the session bus: the item's properties
// (org.kde.StatusNotifierItem) with its tooltip and picture, a left click (Activate), its
// menu's layout with labels and enabled flags (com.canonical.dbusmenu GetLayout), clicks
// (Event "clicked") and counts of the item's NewIcon and NewToolTip signals. The item is
// found through the record of sni_watcher.py.
#pragma once

#include <gio/gio.h>

#include <atomic>
#include <cstdint>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "shell/testing/bus_service.h"
#include "shell/testing/program_process.h"

namespace zorv::shell::testing {

struct MenuEntry {
  int id = 0;
  std::string label;  // empty for a separator
  bool enabled = true;
  std::vector<MenuEntry> children;
};

class TrayBus {
 public:
  // The item registered on line `nth` (from 0) of the watcher's record.
  TrayBus(const BusService& watcher, size_t nth = 0) {
    conn_ = g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, nullptr);
    if (conn_ == nullptr) throw std::runtime_error("no session bus");
    std::vector<std::string> lines;
    if (!eventually([&] { return (lines = watcher.calls()).size() > nth; })) {
      throw std::runtime_error("no tray item registered");
    }
    const std::string& line = lines[nth];
    bus_ = line.substr(0, line.find(' '));
    path_ = line.substr(line.find(' ') + 1);
    menu_ = property("Menu");
    // The signals are counted on a thread of its own, with a main context of its own.
    ctx_ = g_main_context_new();
    listener_ = std::thread([this] {
      GMainContext* ctx = ctx_;
      g_main_context_push_thread_default(ctx);
      const guint id = g_dbus_connection_signal_subscribe(
          conn_, bus_.c_str(), "org.kde.StatusNotifierItem", nullptr, path_.c_str(), nullptr,
          G_DBUS_SIGNAL_FLAGS_NONE,
          +[](GDBusConnection*, const char*, const char*, const char*, const char* signal,
              GVariant*, gpointer self) {
            auto* bus = static_cast<TrayBus*>(self);
            if (std::string_view(signal) == "NewIcon") ++bus->new_icons_;
            if (std::string_view(signal) == "NewToolTip") ++bus->new_tooltips_;
          },
          this, nullptr);
      subscribed_ = true;
      while (!stop_) g_main_context_iteration(ctx, TRUE);
      g_dbus_connection_signal_unsubscribe(conn_, id);
      g_main_context_pop_thread_default(ctx);
    });
    eventually([&] { return subscribed_.load(); });
  }
  ~TrayBus() {
    stop_ = true;
    g_main_context_wakeup(ctx_);
    listener_.join();
    g_main_context_unref(ctx_);
    g_object_unref(conn_);
  }
  TrayBus(const TrayBus&) = delete;
  TrayBus& operator=(const TrayBus&) = delete;

  // A string property of the item ("" when it can't be read).
  std::string property(const char* name) {
    GVariant* inner = value(name);
    if (inner == nullptr) return "";
    std::string out = g_variant_is_of_type(inner, G_VARIANT_TYPE_STRING) ||
                              g_variant_is_of_type(inner, G_VARIANT_TYPE_OBJECT_PATH)
                          ? g_variant_get_string(inner, nullptr)
                          : "";
    g_variant_unref(inner);
    return out;
  }

  // A property of the item as it comes (nullptr when it can't be read); the caller unrefs.
  GVariant* value(const char* name) {
    GVariant* reply = call_bus(bus_.c_str(), path_.c_str(), "org.freedesktop.DBus.Properties",
                               "Get", g_variant_new("(ss)", "org.kde.StatusNotifierItem", name));
    if (reply == nullptr) return nullptr;
    GVariant* inner = nullptr;
    g_variant_get(reply, "(v)", &inner);
    g_variant_unref(reply);
    return inner;
  }

  // The tooltip's title ("" when it can't be read).
  std::string tooltip() {
    GVariant* v = value("ToolTip");
    if (v == nullptr || !g_variant_is_of_type(v, G_VARIANT_TYPE("(sa(iiay)ss)"))) {
      if (v != nullptr) g_variant_unref(v);
      return "";
    }
    const char* title = nullptr;
    g_variant_get_child(v, 2, "&s", &title);
    std::string out = title;
    g_variant_unref(v);
    return out;
  }

  // The pictures of IconPixmap: width, height and the ARGB32 bytes of each.
  struct Pixmap {
    int width = 0;
    int height = 0;
    std::vector<std::uint8_t> argb;
    bool operator==(const Pixmap&) const = default;
  };
  std::vector<Pixmap> icon() {
    std::vector<Pixmap> out;
    GVariant* v = value("IconPixmap");
    if (v == nullptr) return out;
    if (g_variant_is_of_type(v, G_VARIANT_TYPE("a(iiay)"))) {
      for (gsize i = 0; i < g_variant_n_children(v); ++i) {
        GVariant* pixels = nullptr;
        Pixmap p;
        g_variant_get_child(v, i, "(ii@ay)", &p.width, &p.height, &pixels);
        gsize n = 0;
        const auto* bytes =
            static_cast<const std::uint8_t*>(g_variant_get_fixed_array(pixels, &n, 1));
        p.argb.assign(bytes, bytes + n);
        g_variant_unref(pixels);
        out.push_back(std::move(p));
      }
    }
    g_variant_unref(v);
    return out;
  }

  // A left click on the icon, as a host sends it; false when the call failed.
  bool activate() { return call_item("Activate", g_variant_new("(ii)", 0, 0)); }
  // A method of the item with its arguments; false when the call failed.
  bool call_item(const char* method, GVariant* args) {
    GVariant* reply =
        call_bus(bus_.c_str(), path_.c_str(), "org.kde.StatusNotifierItem", method, args);
    if (reply == nullptr) return false;
    g_variant_unref(reply);
    return true;
  }

  // The menu's top-level entries with their submenus.
  std::vector<MenuEntry> layout() {
    GVariant* reply = call_bus(bus_.c_str(), menu_.c_str(), "com.canonical.dbusmenu", "GetLayout",
                               g_variant_new("(ii@as)", 0, -1, g_variant_new_strv(kProps, 2)));
    if (reply == nullptr) return {};
    GVariant* root = g_variant_get_child_value(reply, 1);
    MenuEntry top = entry_of(root);
    g_variant_unref(root);
    g_variant_unref(reply);
    return top.children;
  }
  // The entry whose label is `label`, searched through the submenus too.
  std::optional<MenuEntry> find(const std::string& label) { return find_in(layout(), label); }

  // Clicks the entry `id`, as a host does.
  void click(int id) {
    GVariant* reply =
        call_bus(bus_.c_str(), menu_.c_str(), "com.canonical.dbusmenu", "Event",
                 g_variant_new("(isvu)", id, "clicked", g_variant_new_string(""), 0u));
    if (reply != nullptr) g_variant_unref(reply);
  }

  // The process id of the item's owner.
  pid_t owner_pid() {
    GVariant* reply =
        call_bus("org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus",
                 "GetConnectionUnixProcessID", g_variant_new("(s)", bus_.c_str()));
    if (reply == nullptr) return -1;
    guint32 pid = 0;
    g_variant_get(reply, "(u)", &pid);
    g_variant_unref(reply);
    return static_cast<pid_t>(pid);
  }

  int new_icons() const { return new_icons_; }
  int new_tooltips() const { return new_tooltips_; }
  const std::string& bus_name() const { return bus_; }
  const std::string& path() const { return path_; }

 private:
  static constexpr const char* kProps[] = {"label", "enabled"};

  static MenuEntry entry_of(GVariant* v) {
    MenuEntry e;
    GVariant* props = nullptr;
    GVariant* children = nullptr;
    gint32 id = 0;
    g_variant_get(v, "(i@a{sv}@av)", &id, &props, &children);
    e.id = id;
    const char* label = nullptr;
    if (g_variant_lookup(props, "label", "&s", &label)) e.label = label;
    gboolean enabled = TRUE;
    if (g_variant_lookup(props, "enabled", "b", &enabled)) e.enabled = enabled;
    for (gsize i = 0; i < g_variant_n_children(children); ++i) {
      GVariant* boxed = g_variant_get_child_value(children, i);
      GVariant* child = g_variant_get_variant(boxed);
      e.children.push_back(entry_of(child));
      g_variant_unref(child);
      g_variant_unref(boxed);
    }
    g_variant_unref(props);
    g_variant_unref(children);
    return e;
  }
  static std::optional<MenuEntry> find_in(const std::vector<MenuEntry>& entries,
                                          const std::string& label) {
    for (const MenuEntry& e : entries) {
      if (e.label == label) return e;
      if (auto inner = find_in(e.children, label)) return inner;
    }
    return std::nullopt;
  }

  GVariant* call_bus(const char* dest, const char* path, const char* iface, const char* method,
                     GVariant* args) {
    return g_dbus_connection_call_sync(conn_, dest, path, iface, method, args, nullptr,
                                       G_DBUS_CALL_FLAGS_NONE, 20000, nullptr, nullptr);
  }
  GDBusConnection* conn_ = nullptr;
  std::string bus_;
  std::string path_;
  std::string menu_;
  GMainContext* ctx_ = nullptr;
  std::thread listener_;
  std::atomic<bool> subscribed_{false};
  std::atomic<bool> stop_{false};
  std::atomic<int> new_icons_{0};
  std::atomic<int> new_tooltips_{0};
};

}  // namespace zorv::shell::testing
