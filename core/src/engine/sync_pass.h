// One sync pass of the whole engine.
//
// Placeholder until the pair pass is written: a pass that is signed out only publishes
// the status; otherwise it takes the pending entries of every due pair (pending work,
// no pause, no hold but LocalMissing) without looking at them, and ends by clearing the
// busy state, which publishes the status.
#pragma once

#include "engine/engine.h"
#include "runtime/asio.h"

namespace zorv::engine {

// Whether the pair has pending work and may run: neither it nor the engine is paused,
// and it holds for nothing but a missing local folder.
bool pair_is_due(const Engine& engine, const PairRuntime& pair);

runtime::Task<void> run_sync_pass(Engine& engine);

}  // namespace zorv::engine
