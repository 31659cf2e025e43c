// The engine's account of itself: the activity list, the waiting list of items that
// failed and are retried with back-off, and the `Status` snapshot with its two outlets,
// the status watch and status.json. Everything here runs on the run loop's task.
#pragma once

#include <cstddef>
#include <cstdint>
#include <deque>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "engine/base/engine.h"
#include "engine/records.h"
#include "model/error.h"
#include "runtime/clock.h"

namespace zorv::engine {

inline constexpr std::size_t kActivityKept = 200;
inline constexpr std::size_t kActivityShown = 50;
// The retry delay of a file that is still being written: 1.15 s.
inline constexpr runtime::Millis kStillWritingDelay{1150};
inline constexpr std::string_view kStillWriting = "still being written";

// The failure of one planned action: a short lower-case reason (the item waits and is
// tried again), an error (a server answer, the database, the file system), or a
// problem of the item: something on this computer that no retry mends, shown with the
// pair's problems (a short lower-case text) until a pass finds the item otherwise.
struct ActionError {
  struct Reason {
    std::string text;
  };
  struct Failed {
    Error error;
  };
  struct Problem {
    std::string text;
  };
  std::variant<Reason, Failed, Problem> value;

  static ActionError reason(std::string text) { return {Reason{std::move(text)}}; }
  static ActionError failed(Error error) { return {Failed{std::move(error)}}; }
  static ActionError problem(std::string text) { return {Problem{std::move(text)}}; }
};
using ActionOutcome = tl::expected<void, ActionError>;

// The text of an outcome that is a problem of the item; nothing for any other outcome.
const std::string* problem_text(const ActionOutcome& outcome);

// Logs the entry and puts it at the front of the activity list, keeping 200.
void record_activity(Engine& engine, std::string_view pair, std::string_view rel,
                     std::string_view kind, std::string_view text);
// Copies of the newest `limit` entries, newest first.
std::vector<Activity> recent_activity(const std::deque<Activity>& activity, std::size_t limit);

// Puts (pair, rel) on the waiting list, due after `delay`, or without one after the
// back-off of its attempts so far: 5 s doubling up to 600 s. A back-off adds the
// activity "Waiting: {reason}" on the first attempt and on every fifth.
void schedule_retry(Engine& engine, std::string_view pair, std::string_view rel,
                    std::string_view reason, std::optional<runtime::Millis> delay);
// Records an item's error as an "error" activity (its long text) and schedules a retry.
void record_item_error(Engine& engine, std::string_view pair, std::string_view rel,
                       const Error& error);
// Whether an error, or any of its causes, is an HTTP answer with this status.
bool chain_has_status(const Error& e, uint16_t status);
// Whether an error, or any of its causes, is a request that got no answer (refused,
// reset, timed out).
bool chain_has_network_error(const Error& e);

// A pair with pending entries, or with items waiting to be retried, is "waiting".
std::vector<PairView> pair_status_rows(const Engine& engine,
                                       const std::vector<ConflictView>& conflicts,
                                       const std::vector<ProblemView>& problems);
// While items wait to be retried, an engine with nothing else to say is idle with the
// detail "{n} waiting to retry" rather than "Up to date".
Status build_status(Engine& engine);
// The status as status.json holds it: pretty-printed with two spaces, keys in order.
// Fails when a text is not valid UTF-8.
Result<std::string> status_json_text(const Status& status);
// Builds the status, replaces status.json durably through "status.json.tmp" (a failure
// is logged, when it starts or its cause changes, and changes nothing else) and sends
// the status on the status watch.
void publish_status(Engine& engine);
void set_busy(Engine& engine, bool busy);

}  // namespace zorv::engine
