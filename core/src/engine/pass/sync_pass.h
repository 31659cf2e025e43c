// One sync pass of the whole engine: brings the mirror up to date when it may be behind,
// reads the server's upload parameters once per online period, runs the pair pass of
// every due pair, and ends with the last-sync time and a published status. Every
// failure is handled inside: the pass itself never fails.
#pragma once

#include <cstdint>

#include "engine/base/engine.h"
#include "model/error.h"
#include "runtime/asio.h"

namespace zorv::engine {

// The largest upload part the engine uses, whatever the server offers: 16 MiB.
inline constexpr uint64_t kMaxPartSize = 16 * 1024 * 1024;

// Whether the pair has pending work and may run: neither it nor the engine is paused,
// and it holds for nothing but a missing local folder.
bool pair_is_due(const Engine& engine, const PairRuntime& pair);

runtime::Task<void> run_sync_pass(Engine& engine);

// Records that the server did not answer: the server info is read again next time,
// the first failure of an online period adds the activity "Offline: {error}", a 401
// anywhere in the error's chain signs the engine out, and the engine is offline.
void note_offline(Engine& engine, const Error& error);

}  // namespace zorv::engine
