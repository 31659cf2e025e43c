// The task that follows the server's event stream for the engine.
//
// It connects at once, turns the stream's "hello", "changes" and "conflict" events into
// ServerEvent values and sends them, one after the other and in stream order, into the
// engine's bounded channel (a full channel holds the reading up; nothing is lost). After
// every failed attempt or ended stream it sends Disconnected (SignedOut for a 401) and
// waits: 1 s, then twice as long each time up to 30 s; a "hello" brings the next wait
// back to 1 s, and a 401 always waits 60 s (after which the wait stands at 30 s).
//
// It ends when a send fails or it finds the receiver gone before or after a wait (no
// further attempt is made then), and when its task is cancelled: every wait it makes (the
// connection, a body piece, a channel slot, the back-off) is cancellable. It logs
// nothing; the engine learns everything from the events.
#pragma once

#include <cstddef>
#include <memory>

#include "api/client.h"
#include "events/server_event.h"
#include "runtime/channel.h"
#include "runtime/clock.h"

namespace zorv::events {

// The most text one pending event may hold; a stream that sends more without ending
// the event is treated as a broken connection.
inline constexpr std::size_t kMaxPendingEvent = 1024 * 1024;

inline constexpr runtime::Millis kFirstBackoff{1'000};
inline constexpr runtime::Millis kMaxBackoff{30'000};
inline constexpr runtime::Millis kSignedOutBackoff{60'000};

// Runs until it ends as described above. Waits are timed by `clock`.
runtime::Task<void> listen_server_events(
    api::ApiClient api, runtime::Sender<ServerEvent> events,
    std::shared_ptr<runtime::Clock> clock = runtime::system_clock());

}  // namespace zorv::events
