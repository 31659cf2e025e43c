// The program's log: app.log in the state folder (readable by its owner alone), one
// line per event, and its rotation at start-up and while the program runs.
//
// Line form: "2024-05-01T12:00:00.123456Z  INFO text" — UTC time with microseconds,
// the level right-aligned in five characters, the text as given (line feeds kept), a
// line feed. No target, thread or source position, and never colour. Each line is
// formatted by the thread that logs it and written with one append under a lock held
// for that write alone, so lines of different threads never interleave.
#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>

#include <spdlog/common.h>
#include <spdlog/logger.h>

#include "logging/log_filter.h"

namespace zorv::logging {

// The targets of the program's events.
inline constexpr const char* kAppTarget = "zorv_sync_app";
inline constexpr const char* kSupervisorTarget = "zorv_sync_app::supervisor";
inline constexpr const char* kTrayTarget = "zorv_sync_app::tray";
inline constexpr const char* kUpdateTarget = "zorv_sync_app::update";
inline constexpr const char* kSecretTarget = "zorv_sync_app::secret";
inline constexpr const char* kEngineTarget = "zorv_sync_core::engine";

// app.log is moved aside at start-up when it is larger than this.
inline constexpr uint64_t kLogRotateBytes = 5 * 1024 * 1024;

// One line of app.log for an event, line feed included.
std::string format_log_line(std::chrono::system_clock::time_point at,
                            spdlog::level::level_enum level, std::string_view text);

// Moves "app.log" to "app.log.1" (replacing it) when it is larger than 5 MiB. Every
// failure is ignored: then app.log simply keeps growing.
void rotate_log(const std::filesystem::path& state_dir);

// Opens "app.log" in the state folder for appending (standard output when it cannot be
// opened), reads the filter from ZORV_SYNC_LOG and makes every logger write there at the
// level the filter gives its target. Runs once at start-up, before other threads exist;
// a later call (tests) moves every logger to the new file and filter.
void init_logging(const std::filesystem::path& state_dir);
// The same with a given filter.
void init_logging(const std::filesystem::path& state_dir, const LogFilter& filter);

// From now on (the running copy, once it holds the single-instance lock) app.log is also
// rotated while the program runs: a line that takes it past 5 MiB moves it to app.log.1
// (replacing it), and the next lines go to a new app.log. A copy that only hands over
// never rotates: the running copy writes to the file.
void keep_log_rotated();

// The logger of a target. Before init_logging it drops everything.
spdlog::logger& logger(std::string_view target);

}  // namespace zorv::logging
