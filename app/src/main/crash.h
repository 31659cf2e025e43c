// Fatal failures: a broken invariant, or a start-up step that must succeed.
//
// A fatal failure is reported on the failing thread by the installed hook: an ERROR
// line "panic on thread '{name}': {description}" in app.log, a block in crash.log in
// the state folder (opened anew for each failure), then the hook that was installed
// before it (at start-up the default report on standard error). Then the thread ends:
// a thread started by start_thread ends alone and the process goes on; the main thread
// ends the process with exit status 101.
//
// std::terminate (an exception that escaped a thread not started by start_thread, or a
// throw from a noexcept function) is reported the same way and aborts the process.
//
// A fatal signal (SIGSEGV, SIGBUS, SIGFPE, SIGILL, SIGABRT) is reported by an
// async-signal-safe handler: the same block in crash.log, with "fatal signal {name}" as
// its description, the thread's name as platform::set_thread_name gave it, and the raw
// frames (no names are made readable there). No log line: the logger may hold a lock.
// Then the signal is raised again with its default action. The abort that ends a
// failure reported already adds no second block.
#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <source_location>
#include <string>
#include <string_view>
#include <thread>

namespace zorv::app {

// Where a fatal failure was raised, and its message.
struct PanicInfo {
  std::string file;
  uint32_t line = 0;
  uint32_t column = 0;
  std::optional<std::string> message;

  static PanicInfo at(std::source_location where, std::optional<std::string> message);
};

using PanicHook = std::function<void(const PanicInfo&)>;

// "panicked at {file}:{line}:{column}:", then a line feed and the message when there is one.
std::string panic_description(const PanicInfo& info);

// One block of crash.log: "Zorv Sync {version} panicked (unix time {seconds}) on thread
// '{thread}': {description}", a line feed, the backtrace, a line feed and an empty line.
std::string crash_block(int64_t unix_seconds, std::string_view thread, std::string_view description,
                        std::string_view backtrace);

// The calling thread's call stack, one frame a line (no final line feed).
std::string capture_backtrace();

// "main" for the process's main thread, the whole name given to the thread (by
// start_thread, or platform::set_thread_name), else "unnamed".
std::string current_thread_name();

// The report of a process without a hook: "thread '{name}' {description}" and a line feed
// on standard error.
void default_panic_report(const PanicInfo& info);

// Installs the hook that writes the log line and the crash.log block in `state_dir`,
// keeping the hook installed before it (the default report at first), makes
// std::terminate report through it, and installs the fatal signals' handler.
void install_crash_hook(const std::filesystem::path& state_dir);

// Reports a fatal failure through the installed hook and ends the calling thread (see
// above).
[[noreturn]] void fatal(std::string_view message,
                        std::source_location where = std::source_location::current());

// A new thread named `name` that runs `body`. A fatal failure on it, through fatal() or
// an exception that escapes `body`, is reported and ends this thread alone.
std::thread start_thread(std::string name, std::function<void()> body);

}  // namespace zorv::app
