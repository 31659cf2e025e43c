#include "shell/notifier.h"

#include <libnotify/notify.h>

#include <mutex>
#include <string>

namespace zorv::shell {

Result<void> LibnotifyNotifier::notify(std::string_view title, std::string_view body) {
  static std::once_flag once;
  std::call_once(once, [] { notify_init("Zorv Sync"); });
  // Servers read the body as markup: a file named "<b>" or "a & b" must show as written.
  char* escaped = g_markup_escape_text(body.data(), static_cast<gssize>(body.size()));
  const std::string summary(title);
  NotifyNotification* n = notify_notification_new(summary.c_str(), escaped, nullptr);
  g_free(escaped);
  GError* err = nullptr;
  const bool shown = notify_notification_show(n, &err);
  g_object_unref(n);
  if (!shown) {
    std::string message = err != nullptr ? err->message : "the notification wasn't shown";
    if (err != nullptr) g_error_free(err);
    return fail("can't show a notification: " + message);
  }
  return {};
}

}  // namespace zorv::shell
