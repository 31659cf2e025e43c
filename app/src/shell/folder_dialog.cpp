/*
 * Shows the picker from a task on the main loop; the heap-held callback and the dialog then live
 * until the response handler releases both.
 */
#include "shell/folder_dialog.h"

#include <gtk/gtk.h>

#include <memory>

namespace zorv::shell {

namespace {

void on_response(GtkNativeDialog* dialog, int response, gpointer data) {
  // Takes ownership back from the signal's raw pointer, so a second response on the same dialog
  // would use a freed callback.
  std::unique_ptr<FolderDialog::Done> done(static_cast<FolderDialog::Done*>(data));
  std::optional<std::filesystem::path> chosen;
  if (response == GTK_RESPONSE_ACCEPT) {
    GFile* file = gtk_file_chooser_get_file(GTK_FILE_CHOOSER(dialog));
    // A folder of a remote location has no local path: that answers as cancelled.
    char* path = file != nullptr ? g_file_get_path(file) : nullptr;
    if (path != nullptr) chosen = std::filesystem::path(path);
    g_free(path);
    if (file != nullptr) g_object_unref(file);
  }
  g_object_unref(dialog);
  (*done)(std::move(chosen));
}

}  // namespace

void GtkFolderDialog::pick_folder(std::string title, Done done) {
  // The task owns title and callback, since it runs after this method may have returned.
  main_.post([title = std::move(title), done = std::move(done)]() mutable {
    GtkFileChooserNative* dialog = gtk_file_chooser_native_new(
        title.c_str(), nullptr, GTK_FILE_CHOOSER_ACTION_SELECT_FOLDER, nullptr, nullptr);
    g_signal_connect(dialog, "response", G_CALLBACK(on_response), new Done(std::move(done)));
    gtk_native_dialog_show(GTK_NATIVE_DIALOG(dialog));
  });
}

}  // namespace zorv::shell
