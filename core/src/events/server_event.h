// What the event-stream listener tells the engine.
#pragma once

#include <string>
#include <variant>

#include "api/conflicts.h"

namespace zorv::events {

// The server said "hello": the stream is open.
struct Hello {
  bool operator==(const Hello&) const = default;
};
// Something changed on the server: read the change feed.
struct Changes {
  bool operator==(const Changes&) const = default;
};
// A conflict was made or resolved.
struct Conflict {
  api::ConflictEvent event;
  bool operator==(const Conflict&) const = default;
};
// An attempt failed (anything but 401), or an open stream ended or failed; the text is
// what users may see.
struct Disconnected {
  std::string text;
  bool operator==(const Disconnected&) const = default;
};
// The server refused the device token (HTTP 401).
struct SignedOut {
  bool operator==(const SignedOut&) const = default;
};

using ServerEvent = std::variant<Hello, Changes, Conflict, Disconnected, SignedOut>;

}  // namespace zorv::events
