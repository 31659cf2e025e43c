/*
 * Parses semantic versions by cutting the text down from its right end, and ranks the results.
 * parse_semver takes off the build part, then the pre-release, and requires exactly three numbers
 * in what is left. compare_semver relies on the checks made there: numeric identifiers have no
 * leading zeros, so they can be ranked as text.
 */
#include "update/semver.h"

#include <algorithm>

namespace zorv::update {
namespace {

bool is_digit(char c) { return c >= '0' && c <= '9'; }
bool is_ident_char(char c) {
  return is_digit(c) || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '-';
}
bool all_digits(std::string_view s) { return std::all_of(s.begin(), s.end(), is_digit); }

// A numeric part: digits, no leading zero, no overflow.
std::optional<uint64_t> number(std::string_view s) {
  if (s.empty() || !all_digits(s) || (s.size() > 1 && s[0] == '0')) return std::nullopt;
  uint64_t v = 0;
  for (char c : s) {
    const auto d = static_cast<uint64_t>(c - '0');
    // Tested before the multiplication, which could wrap. With v = 1844674407370955161 a next
    // digit of 5 still fits, giving UINT64_MAX, and a 6 is refused.
    if (v > (UINT64_MAX - d) / 10) return std::nullopt;
    v = v * 10 + d;
  }
  return v;
}

// Dot-parted identifiers; `numeric_rule`: numeric ones have no leading zero.
std::optional<std::vector<std::string>> identifiers(std::string_view s, bool numeric_rule) {
  std::vector<std::string> out;
  while (true) {
    const size_t dot = s.find('.');
    std::string_view id = s.substr(0, dot);
    // The empty test covers an empty text, "a..b" and also "a.", where nothing is left after the
    // last dot.
    if (id.empty() || !std::all_of(id.begin(), id.end(), is_ident_char)) return std::nullopt;
    // "0" and "01a" pass, "01" doesn't.
    if (numeric_rule && all_digits(id) && id.size() > 1 && id[0] == '0') return std::nullopt;
    out.emplace_back(id);
    if (dot == std::string_view::npos) return out;
    s.remove_prefix(dot + 1);
  }
}

}  // namespace

std::optional<Semver> parse_semver(std::string_view text) {
  // The build part must go first because it may hold a '-': in "1.0.0+a-b" a search for '-' would
  // cut inside it.
  const size_t plus = text.find('+');
  if (plus != std::string_view::npos) {
    if (!identifiers(text.substr(plus + 1), false)) return std::nullopt;
    text = text.substr(0, plus);
  }
  Semver v;
  // Only the first '-' separates; later ones belong to identifiers, so "1.0.0-rc-1" has the single
  // identifier "rc-1".
  const size_t dash = text.find('-');
  if (dash != std::string_view::npos) {
    std::optional<std::vector<std::string>> pre = identifiers(text.substr(dash + 1), true);
    if (!pre) return std::nullopt;
    v.pre = std::move(*pre);
    text = text.substr(0, dash);
  }
  uint64_t* parts[] = {&v.major, &v.minor, &v.patch};
  for (int i = 0; i < 3; ++i) {
    const size_t dot = text.find('.');
    if ((i < 2) == (dot == std::string_view::npos)) return std::nullopt;
    std::optional<uint64_t> n = number(text.substr(0, dot));
    if (!n) return std::nullopt;
    *parts[i] = *n;
    text = i < 2 ? text.substr(dot + 1) : std::string_view();
  }
  return v;
}

int compare_semver(const Semver& a, const Semver& b) {
  auto cmp = [](uint64_t x, uint64_t y) { return x < y ? -1 : (x > y ? 1 : 0); };
  if (int c = cmp(a.major, b.major)) return c;
  if (int c = cmp(a.minor, b.minor)) return c;
  if (int c = cmp(a.patch, b.patch)) return c;
  // A release ranks above its pre-releases.
  if (a.pre.empty() || b.pre.empty()) return cmp(a.pre.empty(), b.pre.empty());
  for (size_t i = 0; i < std::min(a.pre.size(), b.pre.size()); ++i) {
    const std::string& x = a.pre[i];
    const std::string& y = b.pre[i];
    const bool xn = all_digits(x);
    const bool yn = all_digits(y);
    if (xn && yn) {
      // Without leading zeros the longer number is the greater, so "9" ranks below "10", and equal
      // lengths compare as text. Nothing is converted, so identifiers beyond 64 bits work too.
      if (x.size() != y.size()) return cmp(x.size(), y.size());
      if (int c = x.compare(y)) return c < 0 ? -1 : 1;
    } else if (xn != yn) {
      return xn ? -1 : 1;  // numeric identifiers rank below the others
    } else if (int c = x.compare(y)) {
      return c < 0 ? -1 : 1;
    }
  }
  // All shared identifiers are equal, so the longer list ranks higher: "alpha" is below "alpha.1".
  return cmp(a.pre.size(), b.pre.size());
}

}  // namespace zorv::update
