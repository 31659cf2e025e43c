// Which log events reach app.log: the filter read from ZORV_SYNC_LOG.
//
// The value is a comma-separated list of directives, each "target=level" (that target
// and every target below it, "::" segment by segment, at that level or more severe) or
// a bare level (every target no target directive covers). The most specific target
// directive wins. One directive that does not parse discards the whole value, and the
// default "zorv_sync_core=info,zorv_sync_app=info" applies instead.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace zorv::logging {

// Ordered from nothing to everything: a target logs the events at its level and below.
enum class LogLevel { Off, Error, Warn, Info, Debug, Trace };

struct LogDirective {
  std::optional<std::string> target;  // nothing: the bare level
  LogLevel level = LogLevel::Off;
  bool operator==(const LogDirective&) const = default;
};

class LogFilter {
 public:
  // "zorv_sync_core=info,zorv_sync_app=info"
  static LogFilter standard();
  // The directives of a value, or nothing when any directive does not parse or none is
  // there. Levels are read without regard to case; blanks around a directive are ignored.
  static std::optional<LogFilter> parse(std::string_view text);
  // The filter for the variable's value: parsed, or the standard one when the variable
  // is unset, not valid UTF-8 or does not parse.
  static LogFilter from_variable(const std::optional<std::string>& value);

  // The most verbose level logged for events of `target`.
  LogLevel level_for(std::string_view target) const;

  const std::vector<LogDirective>& directives() const { return directives_; }

 private:
  std::vector<LogDirective> directives_;
};

}  // namespace zorv::logging
