#include "model/text.h"

#include <glib.h>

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

}  // namespace zorv
