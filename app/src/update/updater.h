// The program's updater: checks the signed-in server for a newer version and installs it
// once two signatures (minisign, ML-DSA-65) have checked out.
//
// The check is one GET of "{server}/api/v1/sync/app/update?platform=linux-x86_64
// &version={running}&updateKey=2" with the bearer token and Accept "application/json":
// 204 means none, a 2xx answer a release record (release.h), offered only when its
// version is above the running one. Every outcome goes into the supervisor's update
// state and pending slot; a check never overwrites an install under way. A build without
// update keys (keys.h) asks nothing: each of its checks ends in "failed" with
// "this build has no update keys".
//
// The install (install_offered_update) claims the install, takes the stored update (or
// checks again), downloads it whole into memory with its progress published, checks
// both signatures and that the signed version is the offered one, then stops the engine
// and starts the installer (installer.h), which ends this process. A failure after the
// download has begun is logged, becomes "failed" and brings the engine back.
//
// The periodic task starts by removing the installers that have done their work from
// the updates folder (installer.h).
#pragma once

#include <sys/types.h>

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "api/http.h"
#include "model/error.h"
#include "runtime/asio.h"
#include "runtime/clock.h"
#include "supervisor/update_state.h"
#include "supervisor/updater.h"
#include "update/keys.h"
#include "update/update_http.h"

namespace zorv::supervisor {
class Supervisor;
}

namespace zorv::update {

inline constexpr std::string_view kPlatform = "linux-x86_64";
inline constexpr std::string_view kUpdateKey = "2";
inline constexpr runtime::Millis kFirstCheckDelay{20'000};
inline constexpr runtime::Millis kCheckInterval{21'600'000};
// The bound of each of the updater's requests as a whole, the installer's download (from
// connecting to its last byte) included.
inline constexpr std::chrono::milliseconds kUpdateRequestTimeout{300'000};
// A download also fails when no byte arrives for this long.
inline constexpr std::chrono::milliseconds kDownloadStallLimit{30'000};
inline constexpr runtime::Millis kDownloadReportInterval{150};
inline constexpr uint64_t kMaxDownload = uint64_t{512} << 20;
// The signed version must be above this one, whatever the running version.
inline constexpr std::string_view kOldestSignedVersion = "0.11.1";

inline constexpr std::string_view kNotSignedIn = "sign in to check for updates";
inline constexpr std::string_view kAlreadyUpToDate = "Zorv Sync is already up to date";
inline constexpr std::string_view kNoPqSignature =
    "Zorv offered an update without its post-quantum signature";

// What the install does to the program around the installer's start.
struct InstallHooks {
  // Lets the installer take the single-instance lock; the other takes it back after the
  // installer could not be started. Empty: nothing to do.
  std::function<void()> release_instance_lock;
  std::function<Result<void>()> retake_instance_lock;
  // Called once the installer runs: the program flushes its log and ends with _exit(0).
  // Empty: exactly that.
  std::function<void(pid_t installer)> exit_process;
};

struct UpdaterOptions {
  std::string running_version;  // empty: this build's
  std::string platform{kPlatform};
  std::optional<UpdateKeys> keys = update_keys();
  std::filesystem::path executable;  // the installer starts it again; empty: this one
  InstallHooks hooks;
  std::chrono::milliseconds request_timeout = kUpdateRequestTimeout;
  std::chrono::milliseconds stall_limit = kDownloadStallLimit;
  uint64_t max_download = kMaxDownload;
  runtime::Millis first_check_delay = kFirstCheckDelay;
  runtime::Millis check_interval = kCheckInterval;
};

// An updater ready to check the signed-in server.
struct UpdateClient {
  http::Client http;
  std::string server_url;
  Origin server;
  std::string endpoint;
  std::vector<std::pair<std::string, std::string>> headers;  // Authorization: never logged
  std::chrono::milliseconds timeout{0};
};

// The HTTP client of the updater's requests: the engine client's proxies, authority and
// connect time-out, the updater's own agent, redirects left to open_guarded.
Result<http::Client> updater_http_client(supervisor::Supervisor& s, const UpdaterOptions& o);

// The updater for the signed-in server: "sign in to check for updates" without a session,
// or the address or header failure.
Result<UpdateClient> build_updater(supervisor::Supervisor& s, const UpdaterOptions& o);

// One request to the update endpoint: nothing when no newer version is offered, else the
// release as the pending update.
runtime::Task<Result<std::optional<supervisor::PendingUpdate>>> fetch_update(
    const UpdateClient& client, const UpdaterOptions& o);

// The install flow: success when it did nothing because another update operation was
// under way (or, where the process doesn't end, once the installer runs); else its
// failure, with the context phrase of the step that failed.
runtime::Task<Result<void>> install_offered_update(supervisor::Supervisor& s,
                                                   const UpdaterOptions& o);

// The supervisor's updater seam.
class ShellUpdater final : public supervisor::Updater {
 public:
  ShellUpdater(supervisor::Supervisor& s, UpdaterOptions o);
  runtime::Task<void> run_update_checks() override;
  runtime::Task<void> check_for_update(bool user_started) override;
  runtime::Task<Result<void>> install_update() override;

 private:
  supervisor::Supervisor& s_;
  UpdaterOptions o_;
};

}  // namespace zorv::update
