// The device token in a real Secret Service: gnome-keyring in a D-Bus session of its
// own (ctest runs this binary under testing/session-bus.sh keyring).
#include "secret/keyring_store.h"

#include <gio/gio.h>

#include <gtest/gtest.h>

#include "logging/test_log.h"
#include "secret/token.h"

namespace zorv::secret {
namespace {

using logging::testing::TestLog;
using Lines = std::vector<std::string>;

// How many items the service holds under the token's attributes, asked over D-Bus
// without libsecret.
size_t stored_items() {
  GError* error = nullptr;
  GDBusConnection* bus = g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, &error);
  if (bus == nullptr) throw std::runtime_error(error->message);
  GVariantBuilder attrs;
  g_variant_builder_init(&attrs, G_VARIANT_TYPE("a{ss}"));
  g_variant_builder_add(&attrs, "{ss}", "service", "Zorv Sync");
  g_variant_builder_add(&attrs, "{ss}", "username", "device-token");
  GVariant* reply = g_dbus_connection_call_sync(
      bus, "org.freedesktop.secrets", "/org/freedesktop/secrets", "org.freedesktop.Secret.Service",
      "SearchItems", g_variant_new("(a{ss})", &attrs), G_VARIANT_TYPE("(aoao)"),
      G_DBUS_CALL_FLAGS_NONE, 10'000, nullptr, &error);
  g_object_unref(bus);
  if (reply == nullptr) throw std::runtime_error(error->message);
  GVariant* unlocked = g_variant_get_child_value(reply, 0);
  GVariant* locked = g_variant_get_child_value(reply, 1);
  const size_t n = g_variant_n_children(unlocked) + g_variant_n_children(locked);
  g_variant_unref(unlocked);
  g_variant_unref(locked);
  g_variant_unref(reply);
  return n;
}

TEST(KeyringTest, RoundTripReplaceTrimAndBlank) {
  TestLog log;
  KeyringStore store;
  struct Case {
    std::string stored;
    std::optional<std::string> loaded;
  };
  const Case cases[] = {
      {"tok-first", "tok-first"},
      {"tok-second", "tok-second"},  // replaces the first
      {"  tok-padded\r\n", "tok-padded"},
      {" \t\n", std::nullopt},  // white space only: no token
  };
  for (const Case& c : cases) {
    ASSERT_TRUE(store_token(store, c.stored)) << c.stored;
    EXPECT_EQ(load_token(store), c.loaded) << c.stored;
    EXPECT_EQ(stored_items(), 1u) << "the entry is replaced, not duplicated";
  }
  EXPECT_EQ(log.lines(), Lines{});
}

TEST(KeyringTest, NothingStoredAndDeleteWhenAbsentAreSilent) {
  TestLog log;
  KeyringStore store;
  EXPECT_EQ(load_token(store), std::nullopt);
  delete_token(store);
  ASSERT_TRUE(store_token(store, "tok-to-delete"));
  EXPECT_EQ(stored_items(), 1u);
  delete_token(store);
  EXPECT_EQ(stored_items(), 0u);
  EXPECT_EQ(load_token(store), std::nullopt);
  delete_token(store);
  EXPECT_EQ(log.lines(), Lines{});
  EXPECT_EQ(log.text().find("tok-"), std::string::npos);
}

// Locks the collections over D-Bus, as the desktop does when the session locks.
void lock_keyring() {
  GError* error = nullptr;
  GDBusConnection* bus = g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, &error);
  if (bus == nullptr) throw std::runtime_error(error->message);
  GVariant* collections = g_dbus_connection_call_sync(
      bus, "org.freedesktop.secrets", "/org/freedesktop/secrets", "org.freedesktop.DBus.Properties",
      "Get", g_variant_new("(ss)", "org.freedesktop.Secret.Service", "Collections"),
      G_VARIANT_TYPE("(v)"), G_DBUS_CALL_FLAGS_NONE, 10'000, nullptr, &error);
  if (collections == nullptr) throw std::runtime_error(error->message);
  GVariant* boxed = g_variant_get_child_value(collections, 0);
  GVariant* paths = g_variant_get_variant(boxed);
  GVariant* reply = g_dbus_connection_call_sync(
      bus, "org.freedesktop.secrets", "/org/freedesktop/secrets", "org.freedesktop.Secret.Service",
      "Lock", g_variant_new_tuple(&paths, 1), G_VARIANT_TYPE("(aoo)"), G_DBUS_CALL_FLAGS_NONE,
      10'000, nullptr, &error);
  g_variant_unref(boxed);
  g_variant_unref(collections);
  g_object_unref(bus);
  if (reply == nullptr) throw std::runtime_error(error->message);
  g_variant_unref(reply);
}

// Last in this session: the keyring stays locked. Locked, the stored entry is neither
// "no token" nor readable: the read fails, so that the start asks again later instead
// of signing the user out.
TEST(KeyringTest, ALockedKeyringIsAFailureNotAMissingEntry) {
  KeyringStore store(std::chrono::milliseconds(5'000));
  ASSERT_TRUE(store_token(store, "tok-locked"));
  lock_keyring();
  Result<std::optional<std::string>> read = read_token(store);
  ASSERT_FALSE(read) << (read && *read ? **read : std::string("no entry"));
  EXPECT_EQ(read.error().message(), "the keyring is locked");
}

}  // namespace
}  // namespace zorv::secret
