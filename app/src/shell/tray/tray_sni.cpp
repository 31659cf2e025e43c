/*
 * Puts the tray icon on the session bus with GDBus and keeps it registered with whichever watcher
 * owns the well-known name. The constructor connects, exports the object, asks once whether a
 * watcher is there and then starts a name watch; each time the name gets an owner, `on_watcher`
 * sends an asynchronous registration. Hosts read the picture and texts through `on_get`, which
 * builds them from the current fields of `Impl`, and their clicks arrive in `on_method`. The
 * setters change a field first and then emit a signal without a value, which makes hosts read the
 * property again.
 */
#include "shell/tray/tray_sni.h"

#include <gio/gio.h>

#include <utility>

#include "logging/log.h"
#include "shell/tray/tray_dbusmenu.h"
#include "shell/tray/tray_icon_paint.h"

namespace zorv::shell {

namespace {

constexpr const char* kItemInterface = "org.kde.StatusNotifierItem";

// The item's interface as hosts know it. The methods that hosts call for a middle click
// (SecondaryActivate), a scroll and a right click (ContextMenu) are answered and do
// nothing: the item has no middle-click or scroll action, and a host shows the exported
// menu itself on a right click (ItemIsMenu false, Menu given).
constexpr const char* kItemXml = R"xml(<node>
  <interface name="org.kde.StatusNotifierItem">
    <property name="Category" type="s" access="read"/>
    <property name="Id" type="s" access="read"/>
    <property name="Title" type="s" access="read"/>
    <property name="Status" type="s" access="read"/>
    <property name="WindowId" type="i" access="read"/>
    <property name="IconName" type="s" access="read"/>
    <property name="IconPixmap" type="a(iiay)" access="read"/>
    <property name="OverlayIconName" type="s" access="read"/>
    <property name="OverlayIconPixmap" type="a(iiay)" access="read"/>
    <property name="AttentionIconName" type="s" access="read"/>
    <property name="AttentionIconPixmap" type="a(iiay)" access="read"/>
    <property name="AttentionMovieName" type="s" access="read"/>
    <property name="ToolTip" type="(sa(iiay)ss)" access="read"/>
    <property name="ItemIsMenu" type="b" access="read"/>
    <property name="Menu" type="o" access="read"/>
    <method name="ContextMenu"><arg name="x" type="i"/><arg name="y" type="i"/></method>
    <method name="Activate"><arg name="x" type="i"/><arg name="y" type="i"/></method>
    <method name="SecondaryActivate"><arg name="x" type="i"/><arg name="y" type="i"/></method>
    <method name="Scroll"><arg name="delta" type="i"/><arg name="orientation" type="s"/></method>
    <signal name="NewTitle"/>
    <signal name="NewIcon"/>
    <signal name="NewAttentionIcon"/>
    <signal name="NewOverlayIcon"/>
    <signal name="NewToolTip"/>
    <signal name="NewStatus"><arg name="status" type="s"/></signal>
  </interface>
</node>)xml";

std::string error_text(const GError* error) {
  return error != nullptr ? error->message : "unknown error";
}

// An empty array has no element to take its type from, so the element type must be given here.
GVariant* no_pixmaps() { return g_variant_new_array(G_VARIANT_TYPE("(iiay)"), nullptr, 0); }

}  // namespace

// GDBus holds the plain address of this struct as user data for the object and the name watch. It
// must therefore stay in one place until the destructor has removed both.
struct StatusNotifierItem::Impl {
  std::function<void()> on_activate;
  std::vector<std::uint8_t> icon;
  std::string tooltip = kTrayTitle;
  std::optional<std::string> missing_host;
  // From here to `watch_id`, null or 0 means the constructor did not get that far; `emit` and the
  // destructor rely on it.
  GDBusConnection* bus = nullptr;
  GDBusNodeInfo* node = nullptr;
  guint object_id = 0;
  guint watch_id = 0;
  // Cancelled when the item goes: a registration still under way then touches nothing.
  GCancellable* cancellable = g_cancellable_new();

  // Broadcasts to every listener, as no destination is given. It sends no arguments, so it suits
  // signals such as NewIcon but not NewStatus, which carries a string.
  void emit(const char* signal) {
    if (bus == nullptr || object_id == 0) return;
    GError* error = nullptr;
    if (!g_dbus_connection_emit_signal(bus, nullptr, kTrayItemPath, kItemInterface, signal, nullptr,
                                       &error)) {
      g_error_free(error);  // a connection that closed: no host can listen any more
    }
  }

  // One picture as width, height and bytes; 32 × 32 pixels of four bytes make 4096 bytes. The
  // bytes are copied into the variant, so a later `set_icon` can't change a reply already built.
  // Each new variant has a floating reference that its container takes over, which is why nothing
  // is released here.
  GVariant* pixmaps() const {
    GVariant* pixels = g_variant_new_fixed_array(G_VARIANT_TYPE_BYTE, icon.data(), icon.size(), 1);
    GVariant* one = g_variant_new("(ii@ay)", kIconSide, kIconSide, pixels);
    return g_variant_new_array(G_VARIANT_TYPE("(iiay)"), &one, 1);
  }

  GVariant* property(const char* name) const {
    const std::string_view n = name;
    if (n == "Category") return g_variant_new_string("ApplicationStatus");
    if (n == "Id") return g_variant_new_string("main");
    if (n == "Title") return g_variant_new_string(kTrayTitle);
    if (n == "Status") return g_variant_new_string("Active");
    if (n == "WindowId") return g_variant_new_int32(0);
    if (n == "IconPixmap") return pixmaps();
    if (n == "OverlayIconPixmap" || n == "AttentionIconPixmap") return no_pixmaps();
    if (n == "ToolTip") {
      // The fields are icon name, icon pictures, title and text; only the title is filled, with
      // the current tooltip.
      return g_variant_new("(s@a(iiay)ss)", "", no_pixmaps(), tooltip.c_str(), "");
    }
    if (n == "ItemIsMenu") return g_variant_new_boolean(FALSE);
    if (n == "Menu") return g_variant_new_object_path(kTrayMenuPath);
    // IconName, OverlayIconName, AttentionIconName, AttentionMovieName: none.
    return g_variant_new_string("");
  }

  // Each invocation must be answered exactly once, or the caller waits until its timeout. The
  // declared methods return no values, so an empty reply fits them all. For Activate the callback
  // runs before the reply, so a slow callback keeps the host waiting.
  static void on_method(GDBusConnection*, const char*, const char*, const char*, const char* method,
                        GVariant*, GDBusMethodInvocation* invocation, gpointer self) {
    if (std::string_view(method) == "Activate") static_cast<Impl*>(self)->on_activate();
    g_dbus_method_invocation_return_value(invocation, nullptr);
  }

  static GVariant* on_get(GDBusConnection*, const char*, const char*, const char*, const char* name,
                          GError**, gpointer self) {
    return static_cast<Impl*>(self)->property(name);
  }

  // A watcher is on the bus (at start or later): the item registers with it by its path,
  // which the watcher pairs with our unique name.
  static void on_watcher(GDBusConnection* bus, const char* name, const char* owner, gpointer self) {
    logging::logger(logging::kTrayTarget)
        .info("a tray host ({}) is on the session bus: the tray icon registers with it", owner);
    // Asynchronous, so a slow watcher doesn't hold up the main loop. The null user data is
    // deliberate: the completion may run after the item is destroyed.
    g_dbus_connection_call(bus, name, "/StatusNotifierWatcher", kTrayWatcherName,
                           "RegisterStatusNotifierItem", g_variant_new("(s)", kTrayItemPath),
                           nullptr, G_DBUS_CALL_FLAGS_NONE, -1,
                           static_cast<Impl*>(self)->cancellable, &Impl::on_registered, nullptr);
  }

  // Runs for a cancelled call too, possibly once the item is gone, so it uses nothing but its
  // arguments. Exactly one of `reply` and `error` is set, and each is released on its own path; a
  // cancellation is expected at shutdown and isn't logged.
  static void on_registered(GObject* bus, GAsyncResult* result, gpointer) {
    GError* error = nullptr;
    GVariant* reply = g_dbus_connection_call_finish(G_DBUS_CONNECTION(bus), result, &error);
    if (reply != nullptr) {
      g_variant_unref(reply);
      return;
    }
    if (!g_error_matches(error, G_IO_ERROR, G_IO_ERROR_CANCELLED)) {
      logging::logger(logging::kTrayTarget)
          .warn("the tray host refused the tray icon: {}", error_text(error));
    }
    g_error_free(error);
  }

  // Nothing to undo: the object stays exported and the watch goes on, so the next owner of the
  // name leads to `on_watcher` again.
  static void on_watcher_gone(GDBusConnection*, const char*, gpointer) {}
};

StatusNotifierItem::StatusNotifierItem(std::function<void()> on_activate,
                                       std::vector<std::uint8_t> first_icon)
    : impl_(std::make_unique<Impl>()) {
  Impl& m = *impl_;
  m.on_activate = std::move(on_activate);
  m.icon = std::move(first_icon);
  // Shared by the calls below. GLib wants it null at the start of each one, which holds because
  // the failures before the last use return.
  GError* error = nullptr;
  m.bus = g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, &error);
  if (m.bus == nullptr) {
    m.missing_host = "no session bus: " + error_text(error);
    g_error_free(error);
    return;
  }
  m.node = g_dbus_node_info_new_for_xml(kItemXml, nullptr);
  // The null entry is the property setter, which isn't needed as the interface declares its
  // properties read-only.
  static const GDBusInterfaceVTable vtable = {&Impl::on_method, &Impl::on_get, nullptr, {}};
  m.object_id = g_dbus_connection_register_object(m.bus, kTrayItemPath, m.node->interfaces[0],
                                                  &vtable, &m, nullptr, &error);
  if (m.object_id == 0) {
    m.missing_host = "the tray icon can't be put on the session bus: " + error_text(error);
    g_error_free(error);
    return;
  }
  // Whether a host is there now decides how a start in the background shows itself; the
  // watch below registers with this watcher and with every later one.
  GVariant* owned = g_dbus_connection_call_sync(
      m.bus, "org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus",
      "NameHasOwner", g_variant_new("(s)", kTrayWatcherName), G_VARIANT_TYPE("(b)"),
      G_DBUS_CALL_FLAGS_NONE, -1, nullptr, &error);
  // Stays false when the query itself fails, so a failed query is reported like a missing watcher.
  gboolean has_owner = FALSE;
  if (owned != nullptr) {
    g_variant_get(owned, "(b)", &has_owner);
    g_variant_unref(owned);
  } else {
    g_error_free(error);
  }
  if (!has_owner) {
    m.missing_host =
        std::string("no tray host on the session bus (nothing owns ") + kTrayWatcherName + ")";
  }
  // Started even when no watcher was found. Its callbacks come from the main loop, not from inside
  // this call, so registration begins only once the loop runs.
  m.watch_id =
      g_bus_watch_name_on_connection(m.bus, kTrayWatcherName, G_BUS_NAME_WATCHER_FLAGS_NONE,
                                     &Impl::on_watcher, &Impl::on_watcher_gone, &m, nullptr);
}

// The watch and the exported object go before the connection, which is needed to remove them, and
// before `Impl` is freed, as both hold its address. The session connection is shared within the
// process, so the unref gives up only this item's reference.
StatusNotifierItem::~StatusNotifierItem() {
  Impl& m = *impl_;
  g_cancellable_cancel(m.cancellable);
  if (m.watch_id != 0) g_bus_unwatch_name(m.watch_id);
  if (m.object_id != 0) g_dbus_connection_unregister_object(m.bus, m.object_id);
  if (m.node != nullptr) g_dbus_node_info_unref(m.node);
  if (m.bus != nullptr) g_object_unref(m.bus);
  g_object_unref(m.cancellable);
}

void StatusNotifierItem::set_tooltip(std::string_view title) {
  // The new text must be stored before the signal, because hosts answer it by reading the
  // property.
  impl_->tooltip = std::string(title);
  impl_->emit("NewToolTip");
}

void StatusNotifierItem::set_icon(std::vector<std::uint8_t> argb) {
  impl_->icon = std::move(argb);
  impl_->emit("NewIcon");
}

const std::optional<std::string>& StatusNotifierItem::missing_host() const {
  return impl_->missing_host;
}

}  // namespace zorv::shell
