/*
 * Checks that the stream parser gives the right events for single blocks, for a stream cut at
 * arbitrary places and for the state kept between calls. parse_blocks feeds pieces through one
 * parser state and collects the events, so that the same stream can be compared under different
 * cuts. The last test calls the parser directly, because it looks at which call returns an event
 * and at what stays behind.
 */
#include "events/stream_parser.h"

#include <gtest/gtest.h>

namespace zorv::events {
namespace {

using Events = std::vector<StreamEvent>;

// One state serves all blocks, as on one connection. Text after the last blank line is left in it
// and dropped on return, so an unfinished event is missing from the result.
Events parse_blocks(const std::vector<std::string_view>& blocks) {
  StreamParserState state;
  Events out;
  for (std::string_view b : blocks) {
    for (StreamEvent& e : parse_event_stream(state, b)) out.push_back(std::move(e));
  }
  return out;
}

TEST(StreamParser, FieldRulesOfOneBlock) {
  struct Case {
    const char* what;
    std::string stream;
    Events events;
  } cases[] = {
      {"event line alone", "event: hello\n\n", {{"hello", ""}}},
      {"data without event is a message", "data: x\n\n", {{"message", "x"}}},
      {"event before data", "event: conflict\ndata: {}\n\n", {{"conflict", "{}"}}},
      {"name trimmed, CRLF lines", "event:  changes \t\r\n\r\n", {{"changes", ""}}},
      {"one blank of the value dropped", "data:  two\n\n", {{"message", " two"}}},
      {"no blank keeps the value", "data:x\n\n", {{"message", "x"}}},
      {"tab kept", "data:\tx\n\n", {{"message", "\tx"}}},
      {"two data lines joined", "data: a\ndata: b\n\n", {{"message", "a\nb"}}},
      {"empty data value", "data:\ndata:\n\n", {{"message", "\n"}}},
      {"data word alone appends nothing", "event: e\ndata\n\n", {{"e", ""}}},
      {"later event line wins", "event: a\nevent: b\n\n", {{"b", ""}}},
      {"empty name", "event:\n\n", {{"", ""}}},
      {"capital letters are other names", "event: Hello\n\n", {{"Hello", ""}}},
      {"comments, id and retry alone", ": hi\nid: 7\nretry: 10\n\n", {}},
      {"leading blank is no field", " data: x\n\n", {}},
      {"field names are case-sensitive", "Data: x\nEVENT: y\n\n", {}},
      {"unicode blanks trimmed", "event:\xC2\xA0hello\xE3\x80\x80\n\n", {{"hello", ""}}},
      {"lone CR stays in the line", "data: a\rb\n\n", {{"message", "a\rb"}}},
      {"CR before CRLF leaves no CR", "data: a\r\r\n\n", {{"message", "a"}}},
      {"two events then a partial one",
       "event: a\n\nevent: b\n\nevent: c\n",
       {{"a", ""}, {"b", ""}}},
      {"blank lines alone", "\n\n\n\n", {}},
      {"invalid bytes become U+FFFD",
       "data: \xFF\xC3(\xE2\x82\n\n",
       {{"message", "\xEF\xBF\xBD\xEF\xBF\xBD(\xEF\xBF\xBD"}}},
      {"surrogates and overlong forms are invalid",
       "data: \xED\xA0\x80\xC0\xAF\n\n",
       {{"message", "\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD"}}},
  };
  // In the invalid-byte cases each U+FFFD stands for one maximal bad part: FF, then C3 cut short
  // by "(", then E2 82 together, which makes three. ED allows only 80 to 9F as its second byte, so
  // ED A0 80 falls into three parts, and C0 AF adds two more, which makes five.
  for (const Case& c : cases) EXPECT_EQ(parse_blocks({c.stream}), c.events) << c.what;
}

// A stream with every rule that state carries across blocks: CRLF and lone CR, characters
// of two to four bytes, an invalid byte, comments, id and retry lines.
const std::string kSample =
    ": welcome\r\n"
    "retry: 3000\r\n"
    "\r\n"
    "event: hello\r\n"
    "id: 1\r\n"
    "\r\n"
    "event:  changes\r\n"
    "data: {\"cursor\":\"c\xC3\xA9\"}\r\n"
    "\r\n"
    "event: conflict\n"
    "data: \xE2\x82\xAC \xF0\x9D\x84\x9E\n"
    "data:  x\rz\n"
    "\n"
    "data: bad \xFF byte\r\n"
    "\r\n"
    "event: tail\n"
    "data: never ended\n";

// The opening comment and retry lines form a block without name or data and give nothing, and the
// "tail" block is absent because no blank line ends it. The value "  x" loses just one of its two
// blanks.
const Events kSampleEvents = {
    {"hello", ""},
    {"changes", "{\"cursor\":\"c\xC3\xA9\"}"},
    {"conflict", "\xE2\x82\xAC \xF0\x9D\x84\x9E\n x\rz"},
    {"message", "bad \xEF\xBF\xBD byte"},
};

TEST(StreamParser, SameEventsWhereverTheStreamIsCut) {
  // Asserted first, so that a failure in the loops below points to the cutting and not to the
  // field rules.
  ASSERT_EQ(parse_blocks({kSample}), kSampleEvents);
  const std::string_view s = kSample;
  // Tries every pair of cuts, including i == j and the ends of the stream, where one or more of
  // the three blocks are empty.
  for (size_t i = 0; i <= s.size(); ++i) {
    for (size_t j = i; j <= s.size(); ++j) {
      ASSERT_EQ(parse_blocks({s.substr(0, i), s.substr(i, j - i), s.substr(j)}), kSampleEvents)
          << "cut at " << i << " and " << j;
    }
  }
  // One byte per block splits every "\r\n", every blank line and every longer character at once,
  // which three blocks can't do.
  std::vector<std::string_view> bytes;
  for (size_t i = 0; i < s.size(); ++i) bytes.push_back(s.substr(i, 1));
  EXPECT_EQ(parse_blocks(bytes), kSampleEvents);
}

TEST(StreamParser, EachEventComesOnceByTheBlockThatEndsIt) {
  StreamParserState state;
  EXPECT_TRUE(parse_event_stream(state, "event: chan").empty());
  // The last "\r" could stand alone or belong to a "\r\n", so the blank line isn't complete yet.
  // The next call starts with the "\n" that settles it: the "\r" goes, "\n\n" appears, and the
  // event is returned by that call.
  EXPECT_TRUE(parse_event_stream(state, "ges\r\n\r").empty());
  EXPECT_EQ(parse_event_stream(state, "\nevent: x"), (Events{{"changes", ""}}));
  EXPECT_EQ(state.text, "event: x");
  // A character cut after its first byte stays undecoded until the rest comes.
  EXPECT_TRUE(parse_event_stream(state, "\ndata: \xE2").empty());
  EXPECT_EQ(state.incomplete, "\xE2");
  EXPECT_EQ(parse_event_stream(state, "\x82\xAC\n\n"), (Events{{"x", "\xE2\x82\xAC"}}));
  EXPECT_TRUE(state.text.empty() && state.incomplete.empty());
}

}  // namespace
}  // namespace zorv::events
