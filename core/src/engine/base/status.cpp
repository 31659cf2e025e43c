/*
 * Keeps what the engine reports about itself: the activity list, the waiting list of items to
 * retry, and the Status built from these, the pairs and the database. A failed item enters through
 * record_item_error, which records it and schedules its retry; neither is sent out until
 * publish_status builds a new Status, writes it to status.json and sends it to the watch
 * receivers. The busy flag lives in the last Status sent, and set_busy changes it there before
 * publishing.
 */
#include "engine/base/status.h"

#include <algorithm>
#include <optional>

#include <spdlog/spdlog.h>

#include "api/api_error.h"
#include "engine/base/log.h"
#include "platform/file_io.h"
#include "platform/system.h"
#include "state/synced.h"

namespace zorv::engine {

namespace fs = std::filesystem;
using runtime::Millis;

// New entries go in at the front and the cut is at the back, so a full list loses its oldest
// entry. A wall clock before 1970 is recorded as 0.
void record_activity(Engine& engine, std::string_view pair, std::string_view rel,
                     std::string_view kind, std::string_view text) {
  engine_log().info("{} pair={} rel={} kind={}", text, pair, rel, kind);
  Activity a{std::max<int64_t>(engine.clock().wall_ms(), 0), std::string(pair), std::string(rel),
             std::string(kind), std::string(text)};
  engine.activity.push_front(std::move(a));
  if (engine.activity.size() > kActivityKept) engine.activity.resize(kActivityKept);
}

std::vector<Activity> recent_activity(const std::deque<Activity>& activity, std::size_t limit) {
  const std::size_t n = std::min(limit, activity.size());
  return std::vector<Activity>(activity.begin(), activity.begin() + static_cast<std::ptrdiff_t>(n));
}

// Puts the item on the waiting list, or updates its entry there, and counts the attempt. With
// `delay` the item is merely put off: no back-off and no activity. Such deferrals still count as
// attempts, so a failure that follows two of them waits 20 s instead of 5.
void schedule_retry(Engine& engine, std::string_view pair, std::string_view rel,
                    std::string_view reason, std::optional<Millis> delay) {
  const Millis now = engine.clock().now();
  auto [it, _] = engine.waiting.try_emplace(WaitKey(pair, rel), RetryState{now, now, 0, true});
  RetryState& r = it->second;
  const uint32_t before = r.attempts;
  r.attempts = before + 1;
  r.active = true;
  r.deferred = delay.has_value();
  if (delay) {
    // A busy file that was read in this back-off period waits for the period's end.
    r.deadline = std::max(now + *delay, r.busy_until);
    return;
  }
  // Waits 5, 10, 20, 40, 80, 160 and 320 s, then 600 s, as the eighth step would be 640. Capping
  // the shift at 7 keeps the product from overflowing when attempts pile up.
  const Millis backoff =
      std::min(Millis(5'000) * (int64_t{1} << std::min<uint32_t>(before, 7)), Millis(600'000));
  r.deadline = now + backoff;
  // Announces attempts 1, 5, 10, 15 and so on.
  if (before == 0 || r.attempts % 5 == 0) {
    record_activity(engine, pair, rel, "info", "Waiting: " + std::string(reason));
  }
}

void record_item_error(Engine& engine, std::string_view pair, std::string_view rel,
                       const Error& error) {
  const std::string text = error.text();
  record_activity(engine, pair, rel, "error", text);
  // Only the bare still-writing text is a deferral. Context wrapped around it changes the text,
  // and the item then gets the normal back-off.
  schedule_retry(engine, pair, rel, text,
                 text == kStillWriting ? std::optional(kStillWritingDelay) : std::nullopt);
}

bool chain_has_network_error(const Error& e) {
  for (const Error* link = &e; link != nullptr; link = link->cause()) {
    const auto* a = link->detail<api::ApiError>();
    if (a != nullptr && a->kind == api::ApiError::Kind::Network) return true;
  }
  return false;
}

bool chain_has_status(const Error& e, uint16_t status) {
  for (const Error* link = &e; link != nullptr; link = link->cause()) {
    const auto* a = link->detail<api::ApiError>();
    if (a != nullptr && a->kind == api::ApiError::Kind::Http && a->status == status) return true;
  }
  return false;
}

// The pointer leads into `outcome` and is valid only while that lives. Success and a failure of
// another kind both give null.
const std::string* problem_text(const ActionOutcome& outcome) {
  if (outcome) return nullptr;
  const auto* p = std::get_if<ActionError::Problem>(&outcome.error().value);
  return p != nullptr ? &p->text : nullptr;
}

namespace {

// Items of the pair on the waiting list that are due to be tried again; with
// `failed_only`, only those that failed (not files put off while still being written).
std::size_t waiting_items(const Engine& engine, std::string_view pair, bool failed_only = false) {
  return static_cast<std::size_t>(
      std::count_if(engine.waiting.begin(), engine.waiting.end(), [&](const auto& item) {
        return item.second.active && item.first.first == pair &&
               !(failed_only && item.second.deferred);
      }));
}

}  // namespace

std::vector<PairView> pair_status_rows(const Engine& engine,
                                       const std::vector<ConflictView>& conflicts,
                                       const std::vector<ProblemView>& problems) {
  std::vector<PairView> rows;
  rows.reserve(engine.pairs.size());
  for (const PairRuntime& p : engine.pairs) {
    PairView v;
    v.id = p.config.id;
    v.local_path = p.config.local_path;
    v.remote_path = p.config.remote_path;
    v.mode = p.config.mode;
    v.paused = p.config.paused;
    v.hold = p.hold;
    v.last_sync = p.last_sync;
    v.conflicts = static_cast<uint64_t>(std::count_if(
        conflicts.begin(), conflicts.end(), [&](const ConflictView& c) { return c.pair == v.id; }));
    v.problems = static_cast<uint64_t>(std::count_if(
        problems.begin(), problems.end(), [&](const ProblemView& x) { return x.pair == v.id; }));
    // The first match wins: a pair that is both paused and held shows as Paused, with its hold
    // still in the row. Pausing the engine shows every pair as paused.
    if (p.config.paused || engine.config.paused) {
      v.state = PairState::Paused;
    } else if (p.hold) {
      v.state = PairState::Attention;
    } else if (engine.signed_out || !engine.online) {
      v.state = PairState::Offline;
    } else if (engine.busy_pair == p.config.id) {
      v.state = PairState::Syncing;
    } else if (!p.pending.empty() || waiting_items(engine, p.config.id) > 0) {
      // Items that failed and wait for their retry are not synced: the pair is not idle.
      v.state = PairState::Waiting;
    } else {
      v.state = PairState::Idle;
    }
    rows.push_back(std::move(v));
  }
  return rows;
}

namespace {

// One conflict, two problems and a hold give "1 conflict, 2 can't sync, a folder needs a
// decision".
std::string attention_detail(std::size_t conflicts, std::size_t problems, bool held) {
  std::vector<std::string> parts;
  if (conflicts > 0) {
    parts.push_back(std::to_string(conflicts) + " conflict" + (conflicts == 1 ? "" : "s"));
  }
  if (problems > 0) parts.push_back(std::to_string(problems) + " can't sync");
  if (held) parts.emplace_back("a folder needs a decision");
  std::string out;
  for (const std::string& p : parts) {
    if (!out.empty()) out += ", ";
    out += p;
  }
  return out;
}

}  // namespace

Status build_status(Engine& engine) {
  Status s;
  if (auto rows = conflicted_items(engine.db)) {
    for (ConflictRow& r : *rows) {
      s.conflicts.push_back({std::move(r.pair), std::move(r.rel), std::move(r.conflict_id)});
    }
  }
  if (auto rows = all_problems(engine.db)) {
    for (ProblemRow& r : *rows) {
      s.problems.push_back({std::move(r.pair), std::move(r.rel), std::move(r.reason)});
    }
  }
  // The engine has no busy field of its own, so the flag is carried over from the last Status;
  // otherwise each publish would reset it.
  s.busy = engine.status_tx.borrow()->busy;
  s.pairs = pair_status_rows(engine, s.conflicts, s.problems);
  const bool held = std::any_of(engine.pairs.begin(), engine.pairs.end(),
                                [](const PairRuntime& p) { return p.hold.has_value(); });
  // Signed out and offline outrank a pause here, whereas in the pair rows a pause comes first.
  if (engine.signed_out) {
    s.state = EngineState::Error;
    s.detail = "Signed out: sign in again";
  } else if (!engine.online) {
    s.state = EngineState::Offline;
    s.detail = "Can't reach the server";
  } else if (engine.config.paused) {
    s.state = EngineState::Paused;
    s.detail = "Paused";
  } else if (!s.conflicts.empty() || !s.problems.empty() || held) {
    s.state = EngineState::Attention;
    s.detail = attention_detail(s.conflicts.size(), s.problems.size(), held);
  } else if (s.busy) {
    s.state = EngineState::Syncing;
    s.detail = "Syncing";
  } else {
    s.state = EngineState::Idle;
    // Items that failed are not up to date, even while nothing else is to do. Files put
    // off while they are written are a normal wait, not a failure.
    std::size_t waiting = 0;
    // A single file put off while it is written makes its pair Waiting, yet the engine stays Idle
    // and "Up to date".
    for (const PairRuntime& p : engine.pairs) waiting += waiting_items(engine, p.config.id, true);
    s.detail = waiting > 0 ? std::to_string(waiting) + " waiting to retry" : "Up to date";
  }
  s.online = engine.online;
  s.signed_out = engine.signed_out;
  s.paused = engine.config.paused;
  s.last_sync = engine.last_sync;
  s.activity = recent_activity(engine.activity, kActivityShown);
  s.uploads = engine.uploads;
  s.downloads = engine.downloads;
  s.copies = engine.copies;
  return s;
}

Result<std::string> status_json_text(const Status& status) {
  // dump throws on text that is not valid UTF-8, which a file name on Linux can contain. Turned
  // into a Result, it can be logged like a failed write.
  try {
    return nlohmann::ordered_json(status).dump(2);
  } catch (const nlohmann::json::exception& e) {
    return fail(e.what());
  }
}

namespace {

// Replaces status.json whole and durably, so that readers never see half a file, nor
// an empty one after a power cut. A failure can't stop the engine; it is logged when it
// starts and when its cause changes, not on every publish of a read-only folder.
void write_status_file(Engine& engine, const Status& status) {
  Result<void> written = status_json_text(status).and_then([&engine](const std::string& text) {
    return platform::replace_durably(engine.options.state_folder, "status.json", text, 0600);
  });
  std::optional<std::string> failure;
  if (!written) failure = written.error().text();
  if (failure && failure != engine.status_file_failure) {
    engine_log().warn("couldn't write status.json: {}", *failure);
  }
  // A good write clears the stored text, so the same failure is logged again if it comes back
  // later.
  engine.status_file_failure = std::move(failure);
}

}  // namespace

// The file is replaced before the watch is sent, so a receiver woken by the new status finds it in
// status.json too, unless the write failed. The send moves `status` away and has to stay last.
void publish_status(Engine& engine) {
  Status status = build_status(engine);
  write_status_file(engine, status);
  engine.status_tx.send(std::move(status));
}

void set_busy(Engine& engine, bool busy) {
  if (!busy) {
    // Progress is cleared before the status goes out, so that no leftover progress stands beside
    // an idle engine. The lambda returns whether there was any to clear.
    engine.progress_tx.modify(
        [](std::optional<Progress>& p) { return std::exchange(p, {}).has_value(); });
    engine.transfer_tx.modify(
        [](std::optional<TransferProgress>& t) { return std::exchange(t, {}).has_value(); });
  }
  const bool was = engine.status_tx.borrow()->busy;
  if (busy != was) {
    // build_status reads the flag from the watch, so it must change there first; publishing before
    // this would send the old value again.
    engine.status_tx.modify([busy](Status& s) { s.busy = busy; });
    publish_status(engine);
    // The pass and its transfers are over: the heap they freed (kept for the next piece
    // while they ran) goes back to the system for the wait that follows.
    if (!busy) platform::give_back_freed_heap();
  } else if (!busy) {
    publish_status(engine);
  }
}

}  // namespace zorv::engine
