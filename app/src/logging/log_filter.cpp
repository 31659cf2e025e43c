/*
 * Turns a filter value into a list of directives and finds the level that applies to a target.
 * from_variable falls back on the standard filter whenever parse returns nothing, and parse takes
 * a value whole or not at all. Directives keep their written order, which level_for uses only to
 * settle ties: between equally specific ones, the later wins.
 */
#include "logging/log_filter.h"

#include <array>
#include <cctype>
#include <utility>

#include "model/rel.h"

namespace zorv::logging {
namespace {

constexpr std::string_view kStandard = "zorv_sync_core=info,zorv_sync_app=info";

std::string_view trim_blanks(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s.remove_suffix(1);
  return s;
}

std::optional<LogLevel> parse_level(std::string_view word) {
  struct Name {
    std::string_view text;
    LogLevel level;
  };
  static constexpr std::array<Name, 6> kNames{{{"off", LogLevel::Off},
                                               {"error", LogLevel::Error},
                                               {"warn", LogLevel::Warn},
                                               {"info", LogLevel::Info},
                                               {"debug", LogLevel::Debug},
                                               {"trace", LogLevel::Trace}}};
  for (const Name& n : kNames) {
    if (word.size() != n.text.size()) continue;
    bool same = true;
    for (size_t i = 0; i < word.size() && same; ++i) {
      // Only the input is lowered, so the names in the table must stay in lower case. The cast
      // matters because tolower is undefined for negative char values.
      same = std::tolower(static_cast<unsigned char>(word[i])) == n.text[i];
    }
    if (same) return n.level;
  }
  return std::nullopt;
}

// A module path: segments of letters, digits, "_" and "-", joined by "::".
bool valid_target(std::string_view t) {
  while (true) {
    const size_t sep = t.find("::");
    const std::string_view segment = t.substr(0, sep);
    // An empty segment rejects "a::" and "::a" as well as an empty target.
    if (segment.empty()) return false;
    for (char ch : segment) {
      const unsigned char c = static_cast<unsigned char>(ch);
      if (!std::isalnum(c) && c != '_' && c != '-') return false;
    }
    if (sep == std::string_view::npos) return true;
    t.remove_prefix(sep + 2);
  }
}

// Whether `directive` names `target` or a module above it.
bool covers(std::string_view directive, std::string_view target) {
  if (target.size() < directive.size() || target.substr(0, directive.size()) != directive) {
    return false;
  }
  // After the shared prefix the target must end or go on with "::". So zorv_sync_app covers
  // zorv_sync_app::tray but not zorv_sync_application, where "li" follows.
  return target.size() == directive.size() || target.substr(directive.size(), 2) == "::";
}

}  // namespace

// The result is dereferenced unchecked, so kStandard must always parse.
LogFilter LogFilter::standard() { return *parse(kStandard); }

std::optional<LogFilter> LogFilter::parse(std::string_view text) {
  LogFilter filter;
  while (true) {
    const size_t comma = text.find(',');
    const std::string_view piece = trim_blanks(text.substr(0, comma));
    // Blank pieces are skipped, so "info," reads the same as "info".
    if (!piece.empty()) {
      LogDirective d;
      const size_t eq = piece.find('=');
      if (eq == std::string_view::npos) {
        std::optional<LogLevel> level = parse_level(piece);
        if (!level) return std::nullopt;
        d.level = *level;
      } else {
        const std::string_view target = trim_blanks(piece.substr(0, eq));
        // The split is at the first "=", so in "a=b=info" the level text is "b=info", which fails
        // and discards the value.
        std::optional<LogLevel> level = parse_level(trim_blanks(piece.substr(eq + 1)));
        if (!valid_target(target) || !level) return std::nullopt;
        d.target = std::string(target);
        d.level = *level;
      }
      filter.directives_.push_back(std::move(d));
    }
    if (comma == std::string_view::npos) break;
    text.remove_prefix(comma + 1);
  }
  if (filter.directives_.empty()) return std::nullopt;
  return filter;
}

LogFilter LogFilter::from_variable(const std::optional<std::string>& value) {
  if (!value || !is_valid_utf8(*value)) return standard();
  std::optional<LogFilter> parsed = parse(*value);
  return parsed ? std::move(*parsed) : standard();
}

LogLevel LogFilter::level_for(std::string_view target) const {
  const LogDirective* best = nullptr;
  const LogDirective* bare = nullptr;
  for (const LogDirective& d : directives_) {
    if (!d.target) {
      bare = &d;
    } else if (covers(*d.target, target) &&
               (best == nullptr || d.target->size() >= best->target->size())) {
      best = &d;
    }
  }
  // A covering target directive beats the bare level even when it is less verbose: with
  // "debug,zorv_sync_app=warn", zorv_sync_app::tray gets Warn.
  if (best != nullptr) return best->level;
  return bare != nullptr ? bare->level : LogLevel::Off;
}

}  // namespace zorv::logging
