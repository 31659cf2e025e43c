// What the supervisor needs of the desktop shell: send an event to the web UI and bring
// the tray up to date. The shell's bodies (GTK, the tray icon) implement it; tests use
// a recording shell (testing/recording_shell.h).
//
// Both may be called from any thread, also while the caller holds the supervisor's
// operation lock; they must not wait for the main thread.
#pragma once

#include <string>
#include <string_view>

#include "supervisor/snapshot.h"

namespace zorv::supervisor {

class Shell {
 public:
  virtual ~Shell() = default;

  // Derives the tray's status from the snapshot and applies it, changing only what
  // differs from what the tray shows.
  virtual void apply_tray(const AppSnapshot& snapshot) = 0;

  // Sends the event `name` with `payload`, compact JSON text, to every listener of the
  // web UI, in the order of the calls.
  virtual void emit(std::string_view name, std::string payload) = 0;
};

}  // namespace zorv::supervisor
