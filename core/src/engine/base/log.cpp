/*
 * Makes the engine's logger on first use and keeps it: a logger registered under the name wins,
 * else the default logger is cloned with its sinks, which must therefore be set up before.
 */
#include "engine/base/log.h"

#include <memory>

#include <spdlog/spdlog.h>

namespace zorv::engine {

spdlog::logger& engine_log() {
  static const std::shared_ptr<spdlog::logger> logger = [] {
    if (auto existing = spdlog::get(kLogTarget)) return existing;
    std::shared_ptr<spdlog::logger> made = spdlog::default_logger()->clone(kLogTarget);
    try {
      spdlog::register_logger(made);
    } catch (const spdlog::spdlog_ex&) {
      // Registered by someone else meanwhile: use theirs.
      if (auto theirs = spdlog::get(kLogTarget)) return theirs;
    }
    return made;
  }();
  return *logger;
}

}  // namespace zorv::engine
