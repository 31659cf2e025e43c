#include "events/stream_parser.h"

#include <cstdint>
#include <optional>

namespace zorv::events {
namespace {

constexpr std::string_view kReplacement = "\xEF\xBF\xBD";

// The length of the well-formed UTF-8 sequence that `lead` starts, and the range its
// second byte must lie in; 0 for a byte that starts none.
struct Lead {
  int length = 0;
  uint8_t second_lo = 0x80;
  uint8_t second_hi = 0xBF;
};

Lead lead_of(uint8_t b) {
  if (b < 0x80) return {1};
  if (b >= 0xC2 && b <= 0xDF) return {2};
  if (b == 0xE0) return {3, 0xA0, 0xBF};
  if (b == 0xED) return {3, 0x80, 0x9F};
  if (b >= 0xE1 && b <= 0xEF) return {3};
  if (b == 0xF0) return {4, 0x90, 0xBF};
  if (b >= 0xF1 && b <= 0xF3) return {4};
  if (b == 0xF4) return {4, 0x80, 0x8F};
  return {0};
}

// Decodes `bytes` onto `out`, each maximal invalid part becoming one U+FFFD (the rule
// of the Unicode standard and of the WHATWG decoder). A valid start of a character cut
// off by the end of `bytes` is returned undecoded.
std::string decode_utf8(std::string_view bytes, std::string& out) {
  size_t i = 0;
  while (i < bytes.size()) {
    const auto b = static_cast<uint8_t>(bytes[i]);
    const Lead lead = lead_of(b);
    if (lead.length == 1) {
      out += static_cast<char>(b);
      ++i;
      continue;
    }
    if (lead.length == 0) {
      out += kReplacement;
      ++i;
      continue;
    }
    size_t n = 1;  // bytes of the sequence that fit so far
    while (n < static_cast<size_t>(lead.length) && i + n < bytes.size()) {
      const auto c = static_cast<uint8_t>(bytes[i + n]);
      const uint8_t lo = n == 1 ? lead.second_lo : 0x80;
      const uint8_t hi = n == 1 ? lead.second_hi : 0xBF;
      if (c < lo || c > hi) break;
      ++n;
    }
    if (n == static_cast<size_t>(lead.length)) {
      out.append(bytes.substr(i, n));
    } else if (i + n == bytes.size()) {
      return std::string(bytes.substr(i));  // the rest of the character is still to come
    } else {
      out += kReplacement;
    }
    i += n;
  }
  return {};
}

// Appends `text` to `buffer`, dropping every "\r" that stands right before a "\n". A
// "\r" at the very end stays until the next text shows what follows it.
void append_joining_crlf(std::string& buffer, std::string_view text) {
  if (!text.empty() && text.front() == '\n' && !buffer.empty() && buffer.back() == '\r') {
    buffer.pop_back();
  }
  for (size_t i = 0; i < text.size(); ++i) {
    if (text[i] == '\r' && i + 1 < text.size() && text[i + 1] == '\n') continue;
    buffer += text[i];
  }
}

bool is_unicode_space(char32_t c) {
  return (c >= 0x09 && c <= 0x0D) || c == 0x20 || c == 0x85 || c == 0xA0 || c == 0x1680 ||
         (c >= 0x2000 && c <= 0x200A) || c == 0x2028 || c == 0x2029 || c == 0x202F || c == 0x205F ||
         c == 0x3000;
}

// The code point that ends at byte `end` of valid UTF-8 text, and its first byte.
char32_t last_code_point(std::string_view s, size_t end, size_t& start) {
  start = end - 1;
  while (start > 0 && (static_cast<uint8_t>(s[start]) & 0xC0) == 0x80) --start;
  const auto b0 = static_cast<uint8_t>(s[start]);
  char32_t c = b0 < 0x80 ? b0 : b0 < 0xE0 ? b0 & 0x1F : b0 < 0xF0 ? b0 & 0x0F : b0 & 0x07;
  for (size_t k = start + 1; k < end; ++k) c = (c << 6) | (static_cast<uint8_t>(s[k]) & 0x3F);
  return c;
}

char32_t first_code_point(std::string_view s, size_t begin, size_t& next) {
  next = begin + 1;
  while (next < s.size() && (static_cast<uint8_t>(s[next]) & 0xC0) == 0x80) ++next;
  size_t start = 0;
  return last_code_point(s.substr(0, next), next, start);
}

// The text without white space (Unicode's White_Space) at either end.
std::string trim(std::string_view s) {
  size_t b = 0;
  while (b < s.size()) {
    size_t next = 0;
    if (!is_unicode_space(first_code_point(s, b, next))) break;
    b = next;
  }
  size_t e = s.size();
  while (e > b) {
    size_t start = 0;
    if (!is_unicode_space(last_code_point(s, e, start))) break;
    e = start;
  }
  return std::string(s.substr(b, e - b));
}

// Reads one event block (the text before its blank line); nothing when it names no
// event and carries no data.
std::optional<StreamEvent> read_block(std::string_view block) {
  StreamEvent ev;
  bool has_data = false;
  size_t pos = 0;
  while (pos < block.size()) {
    size_t end = block.find('\n', pos);
    if (end == std::string_view::npos) end = block.size();
    std::string_view line = block.substr(pos, end - pos);
    pos = end + 1;
    // Every line of the block ended at a "\n" (the last one at the blank line's).
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    if (line.starts_with("event:")) {
      ev.name = trim(line.substr(6));
    } else if (line.starts_with("data:")) {
      std::string_view value = line.substr(5);
      if (value.starts_with(' ')) value.remove_prefix(1);
      if (has_data) ev.data += '\n';
      ev.data += value;
      has_data = true;
    }
  }
  if (!has_data && ev.name == "message") return std::nullopt;
  return ev;
}

}  // namespace

std::vector<StreamEvent> parse_event_stream(StreamParserState& state, std::string_view block) {
  std::string decoded;
  std::string bytes = std::move(state.incomplete);
  bytes.append(block);
  state.incomplete = decode_utf8(bytes, decoded);
  // The kept text holds no "\n\n"; a new one starts at most two characters before its
  // end (one, and a "\r" that the new text may drop).
  const size_t from = state.text.size() < 2 ? 0 : state.text.size() - 2;
  append_joining_crlf(state.text, decoded);

  std::vector<StreamEvent> events;
  size_t begin = 0;
  size_t search = from;
  for (;;) {
    size_t cut = state.text.find("\n\n", search);
    if (cut == std::string::npos) break;
    if (auto ev = read_block(std::string_view(state.text).substr(begin, cut - begin))) {
      events.push_back(std::move(*ev));
    }
    begin = search = cut + 2;
  }
  state.text.erase(0, begin);
  return events;
}

}  // namespace zorv::events
