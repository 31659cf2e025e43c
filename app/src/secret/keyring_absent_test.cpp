// The device token when the session has no Secret Service, and when a service holds the
// name but never answers (ctest runs this binary under testing/session-bus.sh empty).
#include <gio/gio.h>

#include <gtest/gtest.h>

#include "logging/test_log.h"
#include "secret/keyring_store.h"
#include "secret/token.h"

namespace zorv::secret {
namespace {

using logging::testing::TestLog;

// Owns org.freedesktop.secrets on a connection of its own and swallows every call made
// to it: no reply ever goes out.
class SilentService {
 public:
  SilentService() {
    GError* error = nullptr;
    gchar* address = g_dbus_address_get_for_bus_sync(G_BUS_TYPE_SESSION, nullptr, &error);
    if (address == nullptr) throw std::runtime_error(error->message);
    bus_ = g_dbus_connection_new_for_address_sync(
        address,
        static_cast<GDBusConnectionFlags>(G_DBUS_CONNECTION_FLAGS_AUTHENTICATION_CLIENT |
                                          G_DBUS_CONNECTION_FLAGS_MESSAGE_BUS_CONNECTION),
        nullptr, nullptr, &error);
    g_free(address);
    if (bus_ == nullptr) throw std::runtime_error(error->message);
    g_dbus_connection_add_filter(bus_, swallow_calls, nullptr, nullptr);
    GVariant* reply = g_dbus_connection_call_sync(
        bus_, "org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus",
        "RequestName", g_variant_new("(su)", "org.freedesktop.secrets", 4u /* do not queue */),
        G_VARIANT_TYPE("(u)"), G_DBUS_CALL_FLAGS_NONE, -1, nullptr, &error);
    if (reply == nullptr) throw std::runtime_error(error->message);
    guint32 answer = 0;
    g_variant_get(reply, "(u)", &answer);
    g_variant_unref(reply);
    if (answer != 1 /* primary owner */) throw std::runtime_error("the name is taken");
  }
  ~SilentService() {
    g_dbus_connection_close_sync(bus_, nullptr, nullptr);
    g_object_unref(bus_);
  }

 private:
  static GDBusMessage* swallow_calls(GDBusConnection*, GDBusMessage* message, gboolean incoming,
                                     gpointer) {
    if (incoming && g_dbus_message_get_message_type(message) == G_DBUS_MESSAGE_TYPE_METHOD_CALL) {
      g_object_unref(message);
      return nullptr;
    }
    return message;
  }

  GDBusConnection* bus_ = nullptr;
};

void expect_every_operation_fails(SecretStore& store, const TestLog& log,
                                  const std::string& reason) {
  EXPECT_EQ(load_token(store), std::nullopt);
  Result<void> stored = store_token(store, "tok-secret");
  ASSERT_FALSE(stored);
  EXPECT_NE(stored.error().message().find(reason), std::string::npos) << stored.error().message();
  delete_token(store);
  const std::vector<std::string> lines = log.lines();
  ASSERT_EQ(lines.size(), 2u) << log.text();
  EXPECT_TRUE(lines[0].starts_with(" WARN can't read the sign-in token: ")) << lines[0];
  EXPECT_NE(lines[0].find(reason), std::string::npos) << lines[0];
  EXPECT_TRUE(lines[1].starts_with(" WARN can't remove the sign-in token: ")) << lines[1];
  EXPECT_EQ(log.text().find("tok-secret"), std::string::npos);
}

TEST(KeyringAbsentTest, NoServiceIsAWarningNotAHang) {
  TestLog log;
  KeyringStore store;  // the full limit: the answer comes at once
  expect_every_operation_fails(store, log, "org.freedesktop.secrets");
}

TEST(KeyringAbsentTest, AServiceThatNeverAnswersIsGivenUpAtTheLimit) {
  SilentService silent;
  TestLog log;
  KeyringStore store(std::chrono::milliseconds(300));
  expect_every_operation_fails(store, log, "the keyring didn't answer within 300 ms");
}

}  // namespace
}  // namespace zorv::secret
