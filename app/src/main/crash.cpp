#include "main/crash.h"

#include <cxxabi.h>
#include <execinfo.h>
#include <signal.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <exception>
#include <memory>
#include <mutex>
#include <utility>

#include "logging/log.h"
#include "platform/file_io.h"
#include "platform/system.h"
#include "zorv/version.h"

namespace zorv::app {
namespace {

// What fatal() throws once the failure is reported: it unwinds the failing thread to
// start_thread, which ends the thread quietly. Not a std::exception, so that handlers
// of ordinary errors on the way do not take it for one.
struct ThreadPanic {};

thread_local bool t_in_hook = false;

std::mutex g_hook_mu;
std::shared_ptr<const PanicHook> g_hook;

std::shared_ptr<const PanicHook> installed_hook() {
  std::lock_guard lock(g_hook_mu);
  return g_hook;
}

bool is_main_thread() { return ::gettid() == ::getpid(); }

void run_hook(const PanicInfo& info) {
  if (t_in_hook) return;  // a failure while reporting one: the first report stands
  t_in_hook = true;
  std::shared_ptr<const PanicHook> hook = installed_hook();
  if (hook) {
    (*hook)(info);
  } else {
    default_panic_report(info);
  }
  t_in_hook = false;
}

// "name(mangled+0x1f) [0x...]" with the mangled name made readable.
std::string readable_frame(const char* symbol) {
  std::string s(symbol);
  const size_t open = s.find('(');
  const size_t plus = s.find('+', open == std::string::npos ? 0 : open);
  if (open == std::string::npos || plus == std::string::npos || plus == open + 1) return s;
  const std::string mangled = s.substr(open + 1, plus - open - 1);
  int status = 0;
  std::unique_ptr<char, void (*)(void*)> plain(
      abi::__cxa_demangle(mangled.c_str(), nullptr, nullptr, &status), std::free);
  if (status != 0 || !plain) return s;
  return s.substr(0, open + 1) + plain.get() + s.substr(plus);
}

// Appends the block with one write; a failure loses the block, nothing more.
void append_to_file(const std::filesystem::path& path, const std::string& bytes) {
  Result<platform::WriteFile> file =
      platform::WriteFile::open(path, platform::WriteMode::Append, 0600);
  if (file) (void)file->write_all(bytes);
}

void panic_hook(const std::filesystem::path& crash_log, const PanicHook& previous,
                const PanicInfo& info) {
  const std::string thread = current_thread_name();
  const std::string description = panic_description(info);
  logging::logger(logging::kAppTarget).error("panic on thread '{}': {}", thread, description);
  const std::time_t now = std::time(nullptr);
  append_to_file(crash_log, crash_block(now > 0 ? static_cast<int64_t>(now) : 0, thread,
                                        description, capture_backtrace()));
  if (previous) previous(info);
}

// --- Fatal signals ---------------------------------------------------------------
// The handler may run in a thread that holds any lock (malloc's among them): it calls
// only async-signal-safe functions, on data prepared at installation.

constexpr int kFatalSignals[] = {SIGSEGV, SIGBUS, SIGFPE, SIGILL, SIGABRT};

char g_crash_path[4096];
// Set by the first report of this process, so that the abort after a reported failure
// (std::terminate) adds no second block.
std::atomic<bool> g_reported{false};

struct Text {
  char bytes[1024];
  size_t size = 0;
  void add(const char* s) {
    while (*s != '\0' && size < sizeof bytes) bytes[size++] = *s++;
  }
  void add_number(uint64_t v) {
    char digits[24];
    int n = 0;
    do {
      digits[n++] = static_cast<char>('0' + v % 10);
      v /= 10;
    } while (v != 0);
    while (n > 0 && size < sizeof bytes) bytes[size++] = digits[--n];
  }
  std::string_view text() const { return std::string_view(bytes, size); }
};

const char* signal_word(int sig) {
  switch (sig) {
    case SIGSEGV:
      return "SIGSEGV (invalid memory access)";
    case SIGBUS:
      return "SIGBUS (bus error)";
    case SIGFPE:
      return "SIGFPE (arithmetic error)";
    case SIGILL:
      return "SIGILL (illegal instruction)";
    case SIGABRT:
      return "SIGABRT (aborted)";
  }
  return "a fatal signal";
}

void on_fatal_signal(int sig) {
  const int saved_errno = errno;
  if (!g_reported.exchange(true)) {
    const platform::Fd file = platform::open_append_in_signal_handler(g_crash_path, 0600);
    if (file.valid()) {
      Text head;
      head.add("Zorv Sync " ZORV_VERSION " panicked (unix time ");
      const std::time_t now = std::time(nullptr);
      head.add_number(now > 0 ? static_cast<uint64_t>(now) : 0);
      head.add(") on thread '");
      const char* name = platform::thread_name_in_signal();
      head.add(name[0] != '\0' ? name : (is_main_thread() ? "main" : "unnamed"));
      head.add("': fatal signal ");
      head.add(signal_word(sig));
      head.add("\n");
      platform::write_all_in_signal_handler(file, head.text());
      void* frames[128];
      const int n = ::backtrace(frames, 128);
      for (int i = 0; i < n; ++i) {
        Text index;
        if (i < 1000) index.add(i < 10 ? "   " : i < 100 ? "  " : " ");
        index.add_number(static_cast<uint64_t>(i));
        index.add(": ");
        platform::write_all_in_signal_handler(file, index.text());
        ::backtrace_symbols_fd(&frames[i], 1, file.get());  // the frame and a line feed
      }
      platform::write_all_in_signal_handler(file, "\n");
    }
  }  // the file is closed here, before errno is set back
  errno = saved_errno;
  // Installed with SA_RESETHAND: the default action is back, and the signal, raised
  // again, ends the process as it would have without the report (core dump included).
  ::raise(sig);
}

void install_signal_handlers(const std::filesystem::path& crash_log) {
  const std::string path = crash_log.string();
  if (path.size() >= sizeof g_crash_path) return;
  std::memcpy(g_crash_path, path.c_str(), path.size() + 1);
  // backtrace() loads libgcc on its first call, which allocates: done here, not in the
  // handler.
  void* warm[1];
  (void)::backtrace(warm, 1);
  // A stack overflow leaves no stack to run the handler on: the main thread gets one of
  // its own.
  static char alt_stack[64 * 1024];
  stack_t st{};
  st.ss_sp = alt_stack;
  st.ss_size = sizeof alt_stack;
  (void)::sigaltstack(&st, nullptr);
  struct sigaction sa {};
  sa.sa_handler = on_fatal_signal;
  sigemptyset(&sa.sa_mask);
  sa.sa_flags = SA_RESETHAND | SA_NODEFER | SA_ONSTACK;
  for (int sig : kFatalSignals) (void)::sigaction(sig, &sa, nullptr);
}

void on_terminate() {
  std::optional<std::string> message;
  if (std::exception_ptr e = std::current_exception()) {
    try {
      std::rethrow_exception(e);
    } catch (const ThreadPanic&) {
      g_reported.store(true);
      std::abort();  // reported by fatal() already
    } catch (const std::exception& x) {
      message = std::string("an exception was not caught: ") + x.what();
    } catch (...) {
      message = "an exception of an unknown type was not caught";
    }
  } else {
    message = "std::terminate was called";
  }
  run_hook(PanicInfo::at(std::source_location::current(), std::move(message)));
  g_reported.store(true);
  std::abort();
}

}  // namespace

PanicInfo PanicInfo::at(std::source_location where, std::optional<std::string> message) {
  return PanicInfo{where.file_name(), where.line(), where.column(), std::move(message)};
}

std::string panic_description(const PanicInfo& info) {
  std::string d = "panicked at " + info.file + ":" + std::to_string(info.line) + ":" +
                  std::to_string(info.column) + ":";
  if (info.message) d += "\n" + *info.message;
  return d;
}

std::string crash_block(int64_t unix_seconds, std::string_view thread, std::string_view description,
                        std::string_view backtrace) {
  std::string b = std::string("Zorv Sync " ZORV_VERSION " panicked (unix time ") +
                  std::to_string(unix_seconds) + ") on thread '";
  b.append(thread);
  b += "': ";
  b.append(description);
  b += "\n";
  b.append(backtrace);
  b += "\n\n";
  return b;
}

std::string capture_backtrace() {
  void* frames[128];
  const int n = ::backtrace(frames, 128);
  std::unique_ptr<char*, void (*)(void*)> symbols(::backtrace_symbols(frames, n), std::free);
  std::string out;
  for (int i = 0; i < n; ++i) {
    if (i > 0) out += "\n";
    char index[16];
    std::snprintf(index, sizeof index, "%4d: ", i);
    out += index;
    out += symbols ? readable_frame(symbols.get()[i]) : std::string("?");
  }
  return out;
}

std::string current_thread_name() {
  if (const std::string& name = platform::thread_name(); !name.empty()) return name;
  return is_main_thread() ? "main" : "unnamed";
}

void default_panic_report(const PanicInfo& info) {
  const std::string text =
      "thread '" + current_thread_name() + "' " + panic_description(info) + "\n";
  std::fwrite(text.data(), 1, text.size(), stderr);
  std::fflush(stderr);
}

void install_crash_hook(const std::filesystem::path& state_dir) {
  std::lock_guard lock(g_hook_mu);
  PanicHook previous = g_hook ? *g_hook : PanicHook(default_panic_report);
  g_hook = std::make_shared<const PanicHook>(
      [crash_log = state_dir / "crash.log", previous = std::move(previous)](const PanicInfo& info) {
        panic_hook(crash_log, previous, info);
      });
  std::set_terminate(on_terminate);
  install_signal_handlers(state_dir / "crash.log");
}

void fatal(std::string_view message, std::source_location where) {
  run_hook(PanicInfo::at(where, std::string(message)));
  if (is_main_thread()) std::_Exit(101);
  throw ThreadPanic{};
}

std::thread start_thread(std::string name, std::function<void()> body) {
  return std::thread([name = std::move(name), body = std::move(body)]() mutable {
    platform::set_thread_name(name);
    try {
      body();
    } catch (abi::__forced_unwind&) {
      throw;  // a cancelled thread must finish unwinding
    } catch (const ThreadPanic&) {
      // Reported by fatal(); the thread ends here.
    } catch (const std::exception& e) {
      run_hook(PanicInfo::at(std::source_location::current(), e.what()));
    } catch (...) {
      run_hook(PanicInfo::at(std::source_location::current(), "an exception of an unknown type"));
    }
  });
}

}  // namespace zorv::app
