// The device report: this computer's record on the server (name, system, version, state
// and pairs), sent by the run loop at its start and stop, and by a task of its own
// periodically and soon after the engine's state changes.
#pragma once

#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "api/client.h"
#include "api/devices.h"
#include "engine/base/engine.h"
#include "engine/records.h"
#include "runtime/clock.h"
#include "runtime/watch.h"

namespace zorv::engine {

// Reports caused by state changes are at least this far apart.
inline constexpr runtime::Millis kReportSpacing{5'000};

api::DeviceReport build_device_report(const Status& status, std::string_view device_name,
                                      std::string_view app_version);
std::vector<api::DeviceReportPair> device_pair_rows(const Status& status);

// Sends the report of a fresh status, unless signed out; success marks the engine
// online, HTTP 401 signed out, and other failures change nothing.
runtime::Task<void> report_device(Engine& engine);

// Sends the report every `period` (the first one period after the start) and after a
// change of the status's state word, at most every 5 s for such changes; skips it while
// the status says signed out, and ignores every outcome. Ends when the status watch
// closes. The watch's initial "starting" value is never sent: it lists no pair, and would
// replace the server's record of them until the next report. The first report waits for
// the first status the engine built.
runtime::Task<void> report_device_loop(api::ApiClient api, std::string device_id,
                                       std::string device_name, std::string app_version,
                                       runtime::WatchReceiver<Status> status_rx,
                                       runtime::Millis period,
                                       std::shared_ptr<runtime::Clock> clock);

}  // namespace zorv::engine
