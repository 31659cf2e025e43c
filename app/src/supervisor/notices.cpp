/*
 * Turns each engine status into desktop notices by comparing keys: conflicts, holds and the
 * sign-out flag are reduced to an `Announced` value, and what the remembered value lacks becomes a
 * notice. apply_engine_status drives this. Under the state lock it checks the generation, builds
 * the notices against the old memory and only then replaces memory and status; it notifies and
 * publishes after the lock is released. The helpers before it work on their arguments alone and
 * never touch the supervisor.
 */
#include "supervisor/notices.h"

#include <filesystem>
#include <utility>

#include "logging/log.h"
#include "model/text.h"
#include "supervisor/snapshot.h"

namespace zorv::supervisor {

namespace {

constexpr const char* kHoldTitle = "A folder needs your attention";

std::string conflict_key(const engine::ConflictView& c) { return c.pair + "/" + c.rel; }

// Dereferences `hold` without a check, so callers must first make sure that the pair has one.
std::string hold_key(const engine::PairView& p) { return p.id + ":" + hold_debug_text(*p.hold); }

// The item's name: its rel after the last "/".
std::string item_name(const std::string& rel) {
  const size_t slash = rel.rfind('/');
  return slash == std::string::npos ? rel : rel.substr(slash + 1);
}

// The path's last named component, ignoring a trailing separator and "." pieces; none
// for the root and for a path that ends in "..".
std::optional<std::string> last_component(const std::filesystem::path& path) {
  // "/media/usb/" iterates as "/", "media", "usb" and an empty piece for the trailing separator;
  // skipping the empty piece leaves "usb". For "/" the only piece is the root itself, which counts
  // as no name.
  std::optional<std::string> last;
  for (const std::filesystem::path& piece : path) {
    const std::string text = piece.string();
    if (text.empty() || text == ".") continue;
    last = text;
  }
  if (!last || *last == "/" || *last == "..") return std::nullopt;
  return last;
}

// Needs at least one conflict: an empty list would fall through to the plural text with a count of
// 0.
Notice conflicts_notice(const std::vector<const engine::ConflictView*>& fresh) {
  if (fresh.size() == 1) {
    return {"Conflict detected", item_name(fresh.front()->rel) +
                                     " was changed here and on another device. It's paused "
                                     "until you pick a version in Zorv."};
  }
  return {"Conflicts detected", std::to_string(fresh.size()) +
                                    " files were changed here and on another device. They're "
                                    "paused until you pick versions in Zorv."};
}

Notice hold_notice(const engine::Hold& hold, const std::string& name) {
  switch (hold.kind) {
    case engine::Hold::Kind::LocalMissing:
      return {kHoldTitle, name + " can't be found on this computer (an unplugged drive?)."};
    case engine::Hold::Kind::RemoteMissing:
      return {kHoldTitle, name + "'s folder was removed from the server."};
    case engine::Hold::Kind::Deletes:
      // `here` selects the wording by side: true reports files deleted on the server, false files
      // deleted from the folder itself.
      if (hold.here) {
        return {kHoldTitle, std::to_string(hold.count) + " files of " + name +
                                " were deleted on the server at once. Syncing that folder is "
                                "paused until you choose what to do."};
      }
      return {kHoldTitle, std::to_string(hold.count) + " files were deleted from " + name +
                              " at once. Syncing that folder is paused until you choose what "
                              "to do."};
  }
  return {};
}

}  // namespace

Announced announced_of(const engine::Status& status) {
  Announced a;
  for (const engine::ConflictView& c : status.conflicts) a.conflicts.insert(conflict_key(c));
  for (const engine::PairView& p : status.pairs) {
    if (p.hold) a.holds.insert(hold_key(p));
  }
  a.signed_out = status.signed_out;
  return a;
}

std::vector<Notice> new_notices(const Announced& before, const engine::Status& status,
                                const std::optional<AgentConfig>& config) {
  std::vector<Notice> out;
  // Pointers into `status.conflicts`, valid because the caller's status stays unchanged for the
  // whole call.
  std::vector<const engine::ConflictView*> fresh;
  for (const engine::ConflictView& c : status.conflicts) {
    if (!before.conflicts.contains(conflict_key(c))) fresh.push_back(&c);
  }
  if (!fresh.empty()) out.push_back(conflicts_notice(fresh));
  for (const engine::PairView& p : status.pairs) {
    // The test for a hold has to come first, because hold_key dereferences it.
    if (!p.hold || before.holds.contains(hold_key(p))) continue;
    out.push_back(hold_notice(*p.hold, pair_display_name(config, p.id)));
  }
  if (status.signed_out && !before.signed_out) {
    out.push_back({"Signed out", "Zorv Sync was signed out. Open it to sign in again."});
  }
  return out;
}

std::string pair_display_name(const std::optional<AgentConfig>& config, std::string_view pair_id) {
  if (config) {
    for (const PairConfig& pair : config->pairs) {
      if (pair.id != pair_id) continue;
      std::optional<std::string> last = last_component(pair.local_path);
      return lossy_utf8(last ? *last : pair.local_path.string());
    }
  }
  return "a synced folder";
}

void apply_engine_status(Supervisor& supervisor, uint64_t generation, engine::Status status) {
  std::vector<Notice> notices;
  {
    StateGuard s = supervisor.lock_state();
    // Checked under the same lock that covers the stores below, so the answer still holds when
    // they happen. Returning here also skips the publish.
    if (!s->engine || s->engine->generation != generation) return;
    Announced now = announced_of(status);
    // Must run before the two moves below: it needs the old memory and the intact status. Without
    // a memory `notices` stays empty, which makes a first status silent.
    if (s->announced) notices = new_notices(*s->announced, status, s->config);
    s->announced = std::move(now);
    s->status = std::move(status);
  }
  // From here on the lock is released, so a slow notification does not hold up other users of the
  // state.
  shell::Notifier* notifier = supervisor.notifier();
  for (const Notice& n : notices) {
    if (notifier == nullptr) break;
    // A failure does not end the loop, and the notice is not retried: its key is already in the
    // memory, so the same status next time finds nothing new.
    if (Result<void> shown = notifier->notify(n.title, n.body); !shown) {
      logging::logger(logging::kSupervisorTarget)
          .warn("notification failed: {}", shown.error().message());
    }
  }
  supervisor.publish_snapshot();
}

}  // namespace zorv::supervisor
