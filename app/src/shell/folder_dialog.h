// The folder picker's GTK body: a GtkFileChooserNative (the desktop portal's picker when
// there is one), shown on the main thread.
#pragma once

#include "shell/main_thread.h"
#include "shell/plugins.h"

namespace zorv::shell {

class GtkFolderDialog : public FolderDialog {
 public:
  explicit GtkFolderDialog(MainThread& main) : main_(main) {}
  // Queues the picker for the main thread and returns at once; `done` runs there.
  void pick_folder(std::string title, Done done) override;

 private:
  MainThread& main_;
};

}  // namespace zorv::shell
