// The text/event-stream parser, reduced to the fields "event:" and "data:".
//
// Bytes arrive in blocks cut anywhere. They are decoded as one UTF-8 stream (a
// character split between blocks is decoded whole; every invalid sequence becomes
// U+FFFD), "\r\n" becomes "\n" (also when the two arrive in different blocks; a lone
// "\r" stays as it is), and the text is cut into events at blank lines.
#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace zorv::events {

struct StreamEvent {
  std::string name = "message";  // "message" when the event had no "event:" line
  std::string data;              // the "data:" values joined with "\n"

  bool operator==(const StreamEvent&) const = default;
};

// What one connection's parser keeps between blocks. Start a new one per connection.
struct StreamParserState {
  std::string text;        // decoded text after the last complete event
  std::string incomplete;  // the first bytes of a character still arriving
};

// The complete events of the block, in stream order (often none). The rest stays in
// `state` for the next call.
std::vector<StreamEvent> parse_event_stream(StreamParserState& state, std::string_view block);

}  // namespace zorv::events
