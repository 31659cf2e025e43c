/*
 * Routes spdlog events into app.log. init_logging builds one LineSink and one filter, keeps them
 * in a process-wide registry and points the loggers at them; logger() hands out loggers by target
 * and sets one up on first request. An event that passes its logger's level is formatted by
 * format_log_line, then appended under the sink's own mutex, which also guards the byte count and
 * the rotation flag. The registry's separate mutex guards the sink, the filter and the logger map.
 * keep_log_rotated acts on the current sink, so it has to follow init_logging.
 */
#include "logging/log.h"

#include <cstdio>
#include <ctime>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <system_error>
#include <utility>
#include <vector>

#include <spdlog/sinks/sink.h>
#include <spdlog/spdlog.h>

#include "platform/file_io.h"
#include "platform/system.h"

namespace zorv::logging {
namespace {

namespace fs = std::filesystem;

spdlog::level::level_enum spdlog_level(LogLevel level) {
  switch (level) {
    case LogLevel::Off:
      return spdlog::level::off;
    case LogLevel::Error:
      return spdlog::level::err;
    case LogLevel::Warn:
      return spdlog::level::warn;
    case LogLevel::Info:
      return spdlog::level::info;
    case LogLevel::Debug:
      return spdlog::level::debug;
    case LogLevel::Trace:
      return spdlog::level::trace;
  }
  // Reached only by a value that is none of the enumerators; such a logger stays silent.
  return spdlog::level::off;
}

// Each word is five characters wide, so the text starts in the same column at every level.
// Critical has no word of its own and falls under ERROR.
const char* level_word(spdlog::level::level_enum level) {
  switch (level) {
    case spdlog::level::trace:
      return "TRACE";
    case spdlog::level::debug:
      return "DEBUG";
    case spdlog::level::info:
      return " INFO";
    case spdlog::level::warn:
      return " WARN";
    default:
      return "ERROR";
  }
}

Result<platform::WriteFile> open_log(const fs::path& state_dir) {
  return platform::WriteFile::open(state_dir / "app.log", platform::WriteMode::Append, 0600);
}

// Writes whole lines to app.log, opened for appending, or to standard output. Once told
// to rotate (the running copy only), it moves app.log to app.log.1 whenever a line takes
// it past 5 MiB, and goes on in a new app.log.
class LineSink final : public spdlog::sinks::sink {
 public:
  LineSink(fs::path state_dir, std::optional<platform::WriteFile> file)
      : state_dir_(std::move(state_dir)), file_(std::move(file)) {
    // The file may hold lines of earlier runs, so the count starts from its size and not from 0.
    if (file_) {
      if (Result<uint64_t> size = file_->size()) size_ = *size;
    }
  }

  void log(const spdlog::details::log_msg& msg) override {
    const std::string line = format_log_line(
        msg.time, msg.level, std::string_view(msg.payload.data(), msg.payload.size()));
    std::lock_guard lock(mu_);
    if (!file_) {
      std::fwrite(line.data(), 1, line.size(), stdout);
      std::fflush(stdout);
      return;
    }
    if (Result<void> w = file_->write_all(line); !w) {
      std::fprintf(stderr, "Zorv Sync: can't write to app.log: %s\n", w.error().message().c_str());
      return;
    }
    // Counted and checked only after a successful write, so the line that crosses the limit stays
    // whole at the end of the old file. From 5,242,700 bytes, a 242-byte line gives 5,242,942,
    // which is above 5,242,880, and the file is moved.
    size_ += line.size();
    if (rotating_ && size_ > kLogRotateBytes) rotate_locked();
  }
  void flush() override {}
  // The line form is fixed: patterns and formatters are not used.
  void set_pattern(const std::string&) override {}
  void set_formatter(std::unique_ptr<spdlog::formatter>) override {}

  void start_rotating() {
    std::lock_guard lock(mu_);
    rotating_ = true;
  }

 private:
  // Another copy may have appended meanwhile: the file's own size decides.
  void rotate_locked() {
    // A size within the limit corrects the count and leaves the file in place. A failed query goes
    // on to rotate_log, which measures app.log by its path.
    if (Result<uint64_t> size = file_->size(); size && *size <= kLogRotateBytes) {
      size_ = *size;
      return;
    }
    rotate_log(state_dir_);
    Result<platform::WriteFile> fresh = open_log(state_dir_);
    if (!fresh) return;  // the old file stays open under its new name
    file_ = std::move(*fresh);
    size_ = 0;
    // Not always 0: if the move failed, open_log has opened the same large file again, and its
    // real size makes the next line retry the rotation.
    if (Result<uint64_t> size = file_->size()) size_ = *size;
  }

  // Guards file_, size_ and rotating_; state_dir_ does not change after construction.
  std::mutex mu_;
  fs::path state_dir_;
  std::optional<platform::WriteFile> file_;  // nothing: standard output
  uint64_t size_ = 0;
  bool rotating_ = false;
};

struct Registry {
  std::mutex mu;
  std::shared_ptr<LineSink> sink;  // none before init_logging
  std::optional<LogFilter> filter;
  // The transparent std::less<> lets find take a string_view, so looking up a known target builds
  // no string.
  std::map<std::string, std::shared_ptr<spdlog::logger>, std::less<>> loggers;

  // Clears the old sinks first, so that after a second init_logging no line still goes to the
  // earlier file. The level is fixed here: a new filter reaches a logger only through another
  // call.
  void configure(spdlog::logger& l) {
    l.sinks().clear();
    if (sink) l.sinks().push_back(sink);
    l.set_level(filter ? spdlog_level(filter->level_for(l.name())) : spdlog::level::off);
  }

  // The caller holds mu. The reference outlives the lock, because the map shares ownership of the
  // logger and no entry is removed.
  spdlog::logger& get_locked(std::string_view target) {
    auto it = loggers.find(target);
    if (it != loggers.end()) return *it->second;
    const std::string name(target);
    // A logger that spdlog already knows by this name is adopted, so both ways of finding it lead
    // to one object.
    std::shared_ptr<spdlog::logger> made = spdlog::get(name);
    if (!made) made = std::make_shared<spdlog::logger>(name);
    configure(*made);
    try {
      spdlog::register_logger(made);
    } catch (const spdlog::spdlog_ex&) {
      // Registered already: it is `made` itself, adopted above.
    }
    return *loggers.emplace(name, std::move(made)).first->second;
  }
};

// Never destroyed, so that threads still logging while the process exits find it.
Registry& registry() {
  static Registry* r = new Registry();
  return *r;
}

}  // namespace

std::string format_log_line(std::chrono::system_clock::time_point at,
                            spdlog::level::level_enum level, std::string_view text) {
  using namespace std::chrono;
  const int64_t us = duration_cast<microseconds>(at.time_since_epoch()).count();
  int64_t secs = us / 1'000'000;
  int64_t frac = us % 1'000'000;
  // Division rounds toward zero, so a time before 1970 leaves a negative fraction. For -1
  // microsecond, secs is 0 and frac is -1; borrowing a second gives -1 and 999,999, printed as
  // 23:59:59.999999 on 1969-12-31.
  if (frac < 0) {
    frac += 1'000'000;
    secs -= 1;
  }
  const std::time_t t = static_cast<std::time_t>(secs);
  std::tm tm{};
  gmtime_r(&t, &tm);
  char head[64];
  const int n = std::snprintf(head, sizeof head, "%04d-%02d-%02dT%02d:%02d:%02d.%06lldZ %s ",
                              tm.tm_year + 1900, tm.tm_mon + 1, tm.tm_mday, tm.tm_hour, tm.tm_min,
                              tm.tm_sec, static_cast<long long>(frac), level_word(level));
  std::string line;
  line.reserve(static_cast<size_t>(n) + text.size() + 1);
  line.append(head, static_cast<size_t>(n));
  line.append(text);
  line.push_back('\n');
  return line;
}

void rotate_log(const fs::path& state_dir) {
  const platform::PathBelow log{state_dir, "app.log"};
  Result<platform::ItemStat> item = platform::stat_below(log);
  // A missing app.log ends here, as a failed stat. Exactly 5,242,880 bytes stays in place; one
  // byte more is moved.
  if (!item || item->attrs.size <= kLogRotateBytes) return;
  (void)platform::rename_below(log, log.beside("app.log.1"), platform::Replace::Yes);
}

void init_logging(const fs::path& state_dir) {
  init_logging(state_dir, LogFilter::from_variable(platform::env_var("ZORV_SYNC_LOG")));
}

void init_logging(const fs::path& state_dir, const LogFilter& filter) {
  // Opens app.log at whatever size it has, so a start-up rotate_log belongs before this call:
  // afterwards the open file would follow the rename.
  Result<platform::WriteFile> file = open_log(state_dir);
  Registry& r = registry();
  std::lock_guard lock(r.mu);
  r.sink = std::make_shared<LineSink>(
      state_dir, file ? std::optional<platform::WriteFile>(std::move(*file)) : std::nullopt);
  r.filter = filter;
  for (const char* target :
       {kAppTarget, kSupervisorTarget, kTrayTarget, kUpdateTarget, kSecretTarget, kEngineTarget}) {
    r.get_locked(target);
  }
  // get_locked returns known loggers unchanged, so on a later call this pass is what gives them
  // the new sink and filter. It also reaches loggers that other code registered with spdlog.
  spdlog::apply_all([&r](const std::shared_ptr<spdlog::logger>& l) { r.configure(*l); });
  // Events of other libraries' loggers go through the default logger.
  auto fallback = std::make_shared<spdlog::logger>("");
  r.configure(*fallback);
  spdlog::set_default_logger(std::move(fallback));
}

void keep_log_rotated() {
  Registry& r = registry();
  std::lock_guard lock(r.mu);
  // The flag lives in the sink, so after another init_logging this has to be called again.
  if (r.sink) r.sink->start_rotating();
}

spdlog::logger& logger(std::string_view target) {
  Registry& r = registry();
  std::lock_guard lock(r.mu);
  return r.get_locked(target);
}

}  // namespace zorv::logging
