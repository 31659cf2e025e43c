// What the rest of the program needs of the updater: the periodic check, one check, and
// the install flow. The updater's own module implements it; tests use a recording fake
// (testing/recording_updater.h).
//
// Every outcome goes into the supervisor: the update state through set_update_state
// (which publishes a snapshot) and the found release through store_pending_update.
#pragma once

#include "model/error.h"
#include "runtime/asio.h"
#include "supervisor/snapshot.h"

namespace zorv::supervisor {

class Supervisor;

class Updater {
 public:
  virtual ~Updater() = default;

  // Removes the installers that have run from the updates folder, waits 20 s, then,
  // while signed in, checks (not user-started) and refreshes the profile, then waits 6 h
  // after each round. Never ends; start-up spawns it once.
  virtual runtime::Task<void> run_update_checks() = 0;

  // One check. Returns at once while the state is checking, downloading or installing.
  // `user_started`: from the tray's update item and the web UI's check command (the
  // state shows "checking" and a failure); false for the periodic check and the check
  // after a sign-in (a found update is announced once per version).
  virtual runtime::Task<void> check_for_update(bool user_started) = 0;

  // The install flow of the tray's update item and the web UI's install command: the
  // stored update (checking again only when none is stored), download, both signature
  // checks, then the engine's stop and the installer. Its error is the command's failure.
  virtual runtime::Task<Result<void>> install_update() = 0;
};

// The body of the web UI's check command: a user-started check, then a fresh snapshot.
runtime::Task<AppSnapshot> check_update(Updater& updater, Supervisor& supervisor);

}  // namespace zorv::supervisor
