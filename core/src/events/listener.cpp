#include "events/listener.h"

#include <algorithm>
#include <optional>
#include <string>
#include <utility>

#include "api/event_stream.h"
#include "events/stream_parser.h"

namespace zorv::events {
namespace {

// The event a stream event stands for, if any.
std::optional<ServerEvent> server_event_of(const StreamEvent& ev) {
  if (ev.name == "hello") return Hello{};
  if (ev.name == "changes") return Changes{};
  if (ev.name == "conflict") {
    // Data that does not read as the record is dropped: the event says nothing usable.
    if (Result<api::ConflictEvent> c = api::read_conflict_event(ev.data)) {
      return Conflict{std::move(*c)};
    }
  }
  return std::nullopt;
}

// What ended a stream that had opened.
struct StreamEnd {
  bool receiver_gone = false;
  std::string text;  // the disconnect text
};

// Reads the stream's body to its end and forwards its events in order; a "hello" brings
// the back-off back to its start.
runtime::Task<StreamEnd> follow(http::Stream stream, runtime::Sender<ServerEvent>& events,
                                runtime::Millis& backoff) {
  StreamParserState parser;
  for (;;) {
    Result<std::string> block = co_await stream.read_some();
    if (!block) co_return StreamEnd{false, block.error().message()};
    if (block->empty()) co_return StreamEnd{false, "the server closed the connection"};
    for (const StreamEvent& ev : parse_event_stream(parser, *block)) {
      std::optional<ServerEvent> out = server_event_of(ev);
      if (!out) continue;
      if (std::holds_alternative<Hello>(*out)) backoff = kFirstBackoff;
      const bool sent = co_await events.send(std::move(*out));
      if (!sent) co_return StreamEnd{true, {}};
    }
    // A server that never ends its event would otherwise grow the buffer without bound.
    if (parser.text.size() + parser.incomplete.size() > kMaxPendingEvent) {
      co_return StreamEnd{false, "the server sent an event of more than 1 MiB"};
    }
  }
}

std::string text_of(const Error& e) {
  const api::ApiError* a = api::api_error(e);
  return a != nullptr ? a->text() : e.message();
}

}  // namespace

runtime::Task<void> listen_server_events(api::ApiClient api, runtime::Sender<ServerEvent> events,
                                         std::shared_ptr<runtime::Clock> clock) {
  runtime::Millis backoff = kFirstBackoff;
  for (;;) {
    // Events are built in named variables before they are sent: g++ 12 mishandles
    // temporaries with destructors inside co_await expressions.
    ServerEvent ev;
    Result<http::Stream> opened = co_await api::open_event_stream(api);
    if (!opened && api::is_status(opened.error(), 401)) {
      ev = SignedOut{};
      backoff = kSignedOutBackoff;
    } else if (!opened) {
      ev = Disconnected{text_of(opened.error())};
    } else {
      StreamEnd end = co_await follow(std::move(*opened), events, backoff);
      if (end.receiver_gone) co_return;
      ev = Disconnected{std::move(end.text)};
    }
    const bool sent = co_await events.send(std::move(ev));
    if (!sent) co_return;
    if (events.is_closed()) co_return;
    co_await clock->sleep_for(backoff);
    // The receiver may have gone during the wait: no attempt is made for nobody.
    if (events.is_closed()) co_return;
    backoff = std::min(backoff * 2, kMaxBackoff);
  }
}

}  // namespace zorv::events
