/*
 * Lower-cases, repairs and trims UTF-8 text, leaving to GLib what needs full Unicode tables. Both
 * callers of GLib test validity first, and the string it allocates is copied into a std::string
 * and freed here. Trimming walks the text scalar by scalar and returns a view, so it allocates
 * nothing.
 */
#include "model/text.h"

#include <glib.h>

#include <optional>

#include "model/rel.h"

namespace zorv {

std::string unicode_lower(std::string_view s) {
  bool ascii = true;
  for (char c : s) {
    if (static_cast<unsigned char>(c) >= 0x80) {
      ascii = false;
      break;
    }
  }
  if (ascii) {  // the common case, without a round trip through GLib
    std::string out(s);
    for (char& c : out) {
      if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    }
    return out;
  }
  if (!is_valid_utf8(s)) return std::string(s);
  gchar* low = g_utf8_strdown(s.data(), static_cast<gssize>(s.size()));
  std::string out(low);
  g_free(low);
  return out;
}

std::string lossy_utf8(std::string_view s) {
  if (is_valid_utf8(s)) return std::string(s);
  gchar* valid = g_utf8_make_valid(s.data(), static_cast<gssize>(s.size()));
  std::string out(valid);
  g_free(valid);
  return out;
}

namespace {

// Decodes valid UTF-8 one scalar value at a time.
char32_t next_scalar(std::string_view s, size_t& i) {
  unsigned char c = static_cast<unsigned char>(s[i++]);
  if (c < 0x80) return c;
  int more = c >= 0xF0 ? 3 : c >= 0xE0 ? 2 : 1;
  // The lead byte holds 5, 4 or 3 bits of the value when 1, 2 or 3 bytes follow. For C3 A4 the
  // mask 0x1F leaves 3, and the loop makes (3 << 6) | 0x24 = 0xE4.
  char32_t cp = c & (0x3F >> more);
  for (; more > 0 && i < s.size(); --more)
    cp = (cp << 6) | (static_cast<unsigned char>(s[i++]) & 0x3F);
  return cp;
}

}  // namespace

bool is_unicode_space(char32_t c) {
  return (c >= 0x09 && c <= 0x0D) || c == 0x20 || c == 0x85 || c == 0xA0 || c == 0x1680 ||
         (c >= 0x2000 && c <= 0x200A) || c == 0x2028 || c == 0x2029 || c == 0x202F || c == 0x205F ||
         c == 0x3000;
}

std::string_view trim_unicode_space(std::string_view s) {
  std::optional<size_t> begin;  // the first scalar that is not white space
  size_t end = 0;               // just past the last one
  for (size_t i = 0; i < s.size();) {
    const size_t at = i;
    if (is_unicode_space(next_scalar(s, i))) continue;
    if (!begin) begin = at;
    // i already stands past this scalar; white space inside the text is kept once a later scalar
    // moves end.
    end = i;
  }
  return begin ? s.substr(*begin, end - *begin) : std::string_view();
}

}  // namespace zorv
