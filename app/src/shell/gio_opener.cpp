#include <gio/gio.h>

#include <memory>
#include <system_error>

#include "shell/linux_plugins.h"

namespace zorv::shell {

namespace {

struct GErrorFree {
  void operator()(GError* e) const { g_error_free(e); }
};
using ErrorPtr = std::unique_ptr<GError, GErrorFree>;
struct GFreeChars {
  void operator()(char* s) const { g_free(s); }
};
using CharsPtr = std::unique_ptr<char, GFreeChars>;

Error error_of(GError* raw) {
  ErrorPtr e(raw);
  return Error(e ? std::string(e->message) : std::string("unknown failure"));
}

Result<std::string> file_uri(const std::filesystem::path& path) {
  GError* err = nullptr;
  CharsPtr uri(g_filename_to_uri(path.c_str(), nullptr, &err));
  if (!uri) return fail(error_of(err));
  return std::string(uri.get());
}

Result<void> launch_default(const std::string& uri) {
  GError* err = nullptr;
  if (!g_app_info_launch_default_for_uri(uri.c_str(), nullptr, &err)) return fail(error_of(err));
  return {};
}

// Asks the file manager of the session to show `uri` selected; fails when there is no
// session bus or no such service, or when it refuses.
Result<void> show_items(const std::string& uri) {
  GError* err = nullptr;
  GDBusConnection* bus = g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, &err);
  if (bus == nullptr) return fail(error_of(err));
  const char* uris[] = {uri.c_str(), nullptr};
  // The bus may start the file manager first: give it time, but not for ever, since the
  // caller is the main thread.
  GVariant* reply = g_dbus_connection_call_sync(
      bus, "org.freedesktop.FileManager1", "/org/freedesktop/FileManager1",
      "org.freedesktop.FileManager1", "ShowItems", g_variant_new("(^ass)", uris, ""), nullptr,
      G_DBUS_CALL_FLAGS_NONE, 10000, nullptr, &err);
  g_object_unref(bus);
  if (reply == nullptr) return fail(error_of(err));
  g_variant_unref(reply);
  return {};
}

}  // namespace

Result<void> GioOpener::open_path(const std::filesystem::path& path) {
  Result<std::string> uri = file_uri(path);
  if (!uri) return fail(uri.error());
  return launch_default(*uri);
}

Result<void> GioOpener::open_link(std::string_view link) {
  return launch_default(std::string(link));
}

Result<void> GioOpener::reveal(const std::filesystem::path& path) {
  std::error_code ec;
  if (!std::filesystem::exists(std::filesystem::symlink_status(path, ec))) {
    return fail("can't show " + path.string() + ": there is no such item");
  }
  Result<std::string> uri = file_uri(path);
  if (!uri) return fail(uri.error());
  if (show_items(*uri)) return {};
  // No file manager that can select an item: its folder, at least.
  return open_path(path.parent_path());
}

}  // namespace zorv::shell
