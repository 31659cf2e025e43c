/*
 * Writes the program's events as lines to app.log through spdlog. A process-wide registry holds
 * one shared sink, the level filter and the loggers by target; init_logging fills it and
 * configures the loggers, and logger() hands them out. An event that passes its logger's level
 * reaches LineSink, which formats it with format_log_line and writes it under its own mutex.
 * rotate_log has to run before init_logging opens the file, because an open descriptor follows a
 * renamed file.
 */
#include "main/log.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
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

namespace zorv::app {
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
  return spdlog::level::off;
}

// The shorter words carry a leading space, so the text after the level starts in the same column.
// Levels above warn share "ERROR".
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

// Writes whole lines to a file opened for appending (or to standard output).
class LineSink final : public spdlog::sinks::sink {
 public:
  // `owned` is false for standard output, so that destroying the sink leaves descriptor 1 open.
  LineSink(int fd, bool owned) : fd_(fd), owned_(owned) {}
  ~LineSink() override {
    if (owned_) ::close(fd_);
  }

  void log(const spdlog::details::log_msg& msg) override {
    const std::string line = format_log_line(
        msg.time, msg.level, std::string_view(msg.payload.data(), msg.payload.size()));
    // Held over the whole loop: a line may take several writes, and another thread's line must not
    // land between them.
    std::lock_guard lock(mu_);
    std::string_view rest = line;
    while (!rest.empty()) {
      const ssize_t n = ::write(fd_, rest.data(), rest.size());
      if (n < 0 && errno == EINTR) continue;
      // Gives up on the rest of this line. The failure goes to standard error, since logging it
      // would come back to this sink and its held mutex.
      if (n <= 0) {
        std::fprintf(stderr, "Zorv Sync: can't write to the log: %s\n", std::strerror(errno));
        return;
      }
      rest.remove_prefix(static_cast<size_t>(n));
    }
  }
  void flush() override {}
  // The line form is fixed: patterns and formatters are not used.
  void set_pattern(const std::string&) override {}
  void set_formatter(std::unique_ptr<spdlog::formatter>) override {}

 private:
  std::mutex mu_;
  const int fd_;
  const bool owned_;
};

// `mu` guards the other fields. The methods do not lock it themselves, so callers hold it first.
struct Registry {
  std::mutex mu;
  std::shared_ptr<spdlog::sinks::sink> sink;  // none before init_logging
  std::optional<LogFilter> filter;
  std::map<std::string, std::shared_ptr<spdlog::logger>, std::less<>> loggers;

  void configure(spdlog::logger& l) {
    // Clearing first lets a repeated init_logging replace the sink; otherwise lines would go to
    // the old one as well.
    l.sinks().clear();
    if (sink) l.sinks().push_back(sink);
    l.set_level(filter ? spdlog_level(filter->level_for(l.name())) : spdlog::level::off);
  }

  spdlog::logger& get_locked(std::string_view target) {
    auto it = loggers.find(target);
    if (it != loggers.end()) return *it->second;
    const std::string name(target);
    // A logger already registered with spdlog under this name is adopted, so both sides share one
    // object and its settings.
    std::shared_ptr<spdlog::logger> made = spdlog::get(name);
    if (!made) made = std::make_shared<spdlog::logger>(name);
    configure(*made);
    try {
      spdlog::register_logger(made);
    } catch (const spdlog::spdlog_ex&) {
      // Registered already: it is `made` itself, adopted above.
    }
    // The reference stays valid after the lock is released: entries are not removed, and map nodes
    // do not move when others are added.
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
  // Division truncates toward zero, so times before 1970 need a borrow: -1 us gives secs 0 and
  // frac -1, which become -1 and 999999, printed as 23:59:59.999999.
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
  std::error_code ec;
  const fs::path log = state_dir / "app.log";
  const uintmax_t size = fs::file_size(log, ec);
  // A missing file ends here through `ec`, and a file of exactly the limit stays. The rename below
  // replaces an older app.log.1; if it fails, logging goes on in the same file.
  if (ec || size <= kLogRotateBytes) return;
  fs::rename(log, state_dir / "app.log.1", ec);
}

void init_logging(const fs::path& state_dir) {
  const char* value = std::getenv("ZORV_SYNC_LOG");
  init_logging(state_dir,
               LogFilter::from_variable(value ? std::optional<std::string>(value) : std::nullopt));
}

void init_logging(const fs::path& state_dir, const LogFilter& filter) {
  const fs::path path = state_dir / "app.log";
  // O_APPEND puts each write at the file's current end, even with another process appending.
  // O_NOFOLLOW makes a symbolic link at this path fail to open, which leads to standard output
  // below.
  const int fd = ::open(path.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0644);
  Registry& r = registry();
  std::lock_guard lock(r.mu);
  r.sink = fd >= 0 ? std::make_shared<LineSink>(fd, true) : std::make_shared<LineSink>(1, false);
  r.filter = filter;
  for (const char* target :
       {kAppTarget, kSupervisorTarget, kTrayTarget, kUpdateTarget, kSecretTarget, kEngineTarget}) {
    r.get_locked(target);
  }
  // Reaches loggers that other code registered with spdlog too. The callback must not call
  // logger(), which would lock `r.mu` a second time.
  spdlog::apply_all([&r](const std::shared_ptr<spdlog::logger>& l) { r.configure(*l); });
  // Events of other libraries' loggers go through the default logger.
  auto fallback = std::make_shared<spdlog::logger>("");
  r.configure(*fallback);
  spdlog::set_default_logger(std::move(fallback));
}

// May be called before init_logging: the logger then has no sink and is off, and init_logging
// later configures that same object.
spdlog::logger& logger(std::string_view target) {
  Registry& r = registry();
  std::lock_guard lock(r.mu);
  return r.get_locked(target);
}

}  // namespace zorv::app
