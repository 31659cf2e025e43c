/*
 * Trashes a path through GIO's blocking call and turns its GError into a failed Result.
 */
#include <gio/gio.h>

#include "platform/trash.h"

namespace zorv::platform {

Result<void> move_to_trash(const std::filesystem::path& path) {
  GFile* file = g_file_new_for_path(path.c_str());
  GError* error = nullptr;
  gboolean ok = g_file_trash(file, nullptr, &error);
  g_object_unref(file);
  if (ok) return {};
  // Copied, because the text is freed together with the error below.
  std::string message = error != nullptr ? error->message : "unknown failure";
  if (error != nullptr) g_error_free(error);
  return fail(std::move(message));
}

}  // namespace zorv::platform
