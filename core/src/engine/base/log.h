// The engine's logger, target "zorv_sync_core::engine". It writes wherever the
// application's default logger writes (the file logger of app.log); the application
// may also register a logger of that name itself before the engine starts. Nothing the
// engine logs may hold the device token.
#pragma once

#include <spdlog/logger.h>

namespace zorv::engine {

inline constexpr const char* kLogTarget = "zorv_sync_core::engine";

spdlog::logger& engine_log();

}  // namespace zorv::engine
