/*
 * Turns one application snapshot into the values the tray displays. build_tray_status settles the
 * account first, then the engine's status, and lets progress replace the engine's own text only
 * while the icon shows syncing. The update item is filled in last because its enabled flag can
 * depend on the sign-in flag already stored in the result. Everything is computed from the
 * argument, so equal snapshots give equal results.
 */
#include "commands/tray_status.h"

#include <algorithm>
#include <type_traits>
#include <variant>

namespace zorv::commands {

namespace {

using shell::IconState;
namespace us = supervisor::update_state;
__extension__ typedef unsigned __int128 Wide;  // done × 100 cannot wrap in it
using zorv::EngineState;

// `done` is capped at `total`, so 1500 of 1200 reads "1,200 of 1,200". In the syncing phase the
// wording depends on whether one direction makes up the whole total.
std::string progress_text(const engine::Progress& p) {
  const std::string n = group_thousands(std::min(p.done, p.total));
  const std::string t = group_thousands(p.total);
  switch (p.phase) {
    case Phase::Checking:
      return "Checking files: " + n + " of " + t;
    case Phase::Folders:
      return "Creating folders: " + n + " of " + t;
    case Phase::Syncing:
      break;
  }
  // Uploads are tested first: a pass with nothing to move reads as uploading 0 of 0.
  if (p.total == p.uploads) return "Uploading " + n + " of " + t + " files";
  if (p.total == p.downloads) return "Downloading " + n + " of " + t + " files";
  return "Syncing " + n + " of " + t + " changes";
}

IconState icon_of(const engine::Status& status) {
  switch (status.state) {
    case EngineState::Syncing:
      return IconState::Syncing;
    case EngineState::Paused:
      return IconState::Paused;
    case EngineState::Attention:
      return IconState::Attention;
    case EngineState::Offline:
    case EngineState::Error:
      // Offline and Error share a look unless the sign-in was lost, which the user has to act on.
      return status.signed_out ? IconState::SignedOut : IconState::Offline;
    case EngineState::Starting:
    case EngineState::Idle:
      break;
  }
  return IconState::Idle;
}

// The busy states leave `update_enabled` as it was in `out`. An available update can be chosen
// even when signed out, whereas a check needs `out.signed_in`, which must be set before this call.
void set_update_item(shell::TrayStatus& out, const supervisor::UpdateState& update) {
  std::visit(
      [&](const auto& s) {
        using S = std::decay_t<decltype(s)>;
        if constexpr (std::is_same_v<S, us::Checking>) {
          out.update_label = "Checking for updates…";
        } else if constexpr (std::is_same_v<S, us::Available>) {
          out.update_label = "Update to " + s.version;
          out.update_enabled = true;
        } else if constexpr (std::is_same_v<S, us::Downloading>) {
          out.update_label = "Downloading update…";
          // An unknown total gives no percentage, and a total of 0 would divide by zero.
          if (s.total && *s.total != 0) {
            // Not capped at 100: a server that sends more than it announced shows it.
            const Wide p = static_cast<Wide>(s.done) * 100 / *s.total;
            out.update_label += " " + std::to_string(static_cast<std::uint64_t>(p)) + "%";
          }
        } else if constexpr (std::is_same_v<S, us::Installing>) {
          out.update_label = "Installing update…";
        } else {
          out.update_label = "Check for updates";
          out.update_enabled = out.signed_in;
        }
      },
      update);
}

}  // namespace

std::string group_thousands(std::uint64_t n) {
  const std::string digits = std::to_string(n);
  std::string out;
  out.reserve(digits.size() + digits.size() / 3);
  for (size_t i = 0; i < digits.size(); ++i) {
    // A comma goes in where the digits left are a multiple of three: for 1234567 that is before
    // index 1 (six left) and index 4 (three left). The test on `i` keeps "999" from becoming
    // ",999".
    if (i > 0 && (digits.size() - i) % 3 == 0) out += ',';
    out += digits[i];
  }
  return out;
}

shell::TrayStatus build_tray_status(const supervisor::AppSnapshot& snapshot) {
  shell::TrayStatus out;
  out.signed_in = snapshot.signed_in;
  out.paused = snapshot.paused;
  // Tested before the status, so a status still held after signing out isn't shown.
  if (!snapshot.signed_in) {
    out.status_text = "Not signed in";
    out.icon = IconState::SignedOut;
  } else if (!snapshot.status) {
    out.status_text = "Starting…";
    out.icon = IconState::Idle;
  } else {
    out.icon = icon_of(*snapshot.status);
    out.status_text = snapshot.status->detail;
    if (out.icon == IconState::Syncing && snapshot.progress) {
      out.status_text = progress_text(*snapshot.progress);
    }
  }
  if (snapshot.signed_in) out.web_url = snapshot.server_url;
  out.folders.reserve(snapshot.pairs.size());
  for (const PairConfig& pair : snapshot.pairs) out.folders.push_back({pair.id, pair.local_path});
  set_update_item(out, snapshot.update);
  return out;
}

}  // namespace zorv::commands
