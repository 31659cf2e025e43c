/*
 * Turns an engine status into the device record and sends it along two paths. report_device works
 * on the Engine itself: it builds a fresh status, sends it once and writes the outcome back to the
 * engine's flags. report_device_loop holds no Engine, only its own copies and a status watch, so
 * it can run beside the engine's work and drops the outcome. Both build the record with
 * build_device_report.
 */
#include "engine/loop/report.h"

#include <optional>
#include <utility>

#include "api/api_error.h"
#include "engine/base/status.h"
#include "runtime/select.h"

namespace zorv::engine {

using runtime::Millis;

std::vector<api::DeviceReportPair> device_pair_rows(const Status& status) {
  std::vector<api::DeviceReportPair> rows;
  rows.reserve(status.pairs.size());
  for (const PairView& p : status.pairs) {
    rows.push_back({p.local_path.string(), p.remote_path, p.mode,
                    std::string(api::pair_status_word(p.state, p.conflicts, p.problems))});
  }
  return rows;
}

api::DeviceReport build_device_report(const Status& status, std::string_view device_name,
                                      std::string_view app_version) {
  api::DeviceReport r;
  r.name = device_name;
  r.app_version = app_version;
  // Several states share a word: Starting and Idle both give "idle", Offline and Error both give
  // "error".
  r.status = api::device_status_word(status.state);
  r.pairs = device_pair_rows(status);
  r.last_sync_at = status.last_sync;
  return r;
}

runtime::Task<void> report_device(Engine& engine) {
  if (engine.signed_out) co_return;
  api::DeviceReport report = build_device_report(build_status(engine), engine.config.device_name,
                                                 engine.options.app_version);
  Result<void> sent =
      co_await api::put_device_report(engine.api, engine.config.device_id, std::move(report));
  if (sent) {
    engine.online = true;
  } else if (api::is_status(sent.error(), 401)) {
    engine.signed_out = true;
  }
}

namespace {

struct LastReport {
  std::string word;
  Millis at{0};
};

std::string state_word(runtime::WatchReceiver<Status>& status_rx) {
  return std::string(api::device_status_word(status_rx.borrow()->state));
}

}  // namespace

runtime::Task<void> report_device_loop(api::ApiClient api, std::string device_id,
                                       std::string device_name, std::string app_version,
                                       runtime::WatchReceiver<Status> status_rx, Millis period,
                                       std::shared_ptr<runtime::Clock> clock) {
  // Empty until a report has been tried. While it is empty, a change is reported without comparing
  // words or spacing.
  std::optional<LastReport> last;
  auto report = [&]() -> runtime::Task<void> {
    // Copied, so that the record sent and the word remembered come from the same status even if
    // the watch changes during the request.
    Status status = *status_rx.borrow();
    if (status.signed_out || status.state == EngineState::Starting) co_return;
    // Taken before the request, so the spacing counts from its start: a request begun at 0 s that
    // takes 2 s still allows the next one at 5 s, not 7 s.
    const Millis at = clock->now();
    (void)co_await api::put_device_report(api, device_id,
                                          build_device_report(status, device_name, app_version));
    // Set whatever the outcome was, so a failed report is not repeated until the next tick or a
    // change of word.
    last = LastReport{std::string(api::device_status_word(status.state)), at};
  };

  Millis next_tick = clock->now() + period;
  for (;;) {
    auto fired = co_await runtime::select(runtime::on_change(status_rx),
                                          runtime::on_deadline(*clock, next_tick));
    if (fired.index() == 1) {
      // A late tick moves the following ones; missed ticks are not made up.
      next_tick = clock->now() + period;
      // A tick sends even when the word is unchanged, and its time also counts for the spacing of
      // the next change.
      co_await report();
      continue;
    }
    if (!std::get<0>(fired)) co_return;  // the engine is gone
    if (!last) {
      co_await report();
      continue;
    }
    if (state_word(status_rx) == last->word) continue;
    const Millis due = last->at + kReportSpacing;
    if (clock->now() < due) co_await clock->sleep_until(due);
    // The word may have changed back during the sleep. Changes within the wait collapse into one
    // report of the latest status.
    if (state_word(status_rx) == last->word) continue;
    co_await report();
  }
}

}  // namespace zorv::engine
