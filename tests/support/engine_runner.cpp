// zorv-engine-runner: one sync engine without the desktop application, for tests and
// benchmarks that need the engine in a process of its own (to kill it, or to measure it).
//
//   zorv-engine-runner --state DIR [--token-file FILE] [--trash-dir DIR] [--out FILE]
//                      [--log FILE] [--pass-interval-ms N] [--watch-debounce-ms N]
//                      [--request-timeout-ms N]
//
// The configuration is DIR/config.json, read by the core's load_config. The device token
// comes from the environment variable ZORV_RUNNER_TOKEN, else from the first line of
// --token-file; it is never printed or logged. Output (stdout, or --out) is one JSON object
// per line:
//   {"event":"started"}
//   {"event":"pass","passes":N}            after every sync pass
//   {"event":"status","status":{...}}      every new Status (the status.json form)
//   {"event":"stopped"}                    the run loop has ended
// Standard input takes commands, one per line: "sync" (SyncNow), "pause", "resume". The
// runner stops the engine on SIGTERM, SIGINT or the end of its standard input.
#include <poll.h>
#include <signal.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <iostream>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>

#include <spdlog/sinks/basic_file_sink.h>
#include <spdlog/sinks/stdout_sinks.h>
#include <spdlog/spdlog.h>
#include <nlohmann/json.hpp>

#include "config/config.h"
#include "engine/face.h"
#include "platform/system.h"
#include "runtime/runtime.h"

namespace {

using namespace zorv;
using namespace std::chrono_literals;

struct Args {
  std::filesystem::path state;
  std::optional<std::filesystem::path> token_file;
  std::optional<std::filesystem::path> trash_dir;
  std::optional<std::filesystem::path> out;
  std::optional<std::filesystem::path> log;
  std::optional<int64_t> pass_interval_ms;
  std::optional<int64_t> watch_debounce_ms;
  std::optional<int64_t> request_timeout_ms;
};

[[noreturn]] void usage(const std::string& why) {
  std::cerr << "zorv-engine-runner: " << why << "\n"
            << "usage: zorv-engine-runner --state DIR [--token-file FILE] [--trash-dir DIR]"
               " [--out FILE] [--log FILE] [--pass-interval-ms N] [--watch-debounce-ms N]"
               " [--request-timeout-ms N]\n";
  std::exit(2);
}

int64_t parse_ms(const std::string& name, const std::string& text) {
  size_t used = 0;
  int64_t v = -1;
  try {
    v = std::stoll(text, &used);
  } catch (const std::exception&) {
    used = 0;
  }
  if (used != text.size() || v < 0) usage(name + " takes a number of milliseconds");
  return v;
}

Args parse_args(int argc, char** argv) {
  Args a;
  for (int i = 1; i < argc; ++i) {
    const std::string k = argv[i];
    if (i + 1 >= argc) usage(k + " needs a value");
    const std::string v = argv[++i];
    if (k == "--state") {
      a.state = v;
    } else if (k == "--token-file") {
      a.token_file = v;
    } else if (k == "--trash-dir") {
      a.trash_dir = v;
    } else if (k == "--out") {
      a.out = v;
    } else if (k == "--log") {
      a.log = v;
    } else if (k == "--pass-interval-ms") {
      a.pass_interval_ms = parse_ms(k, v);
    } else if (k == "--watch-debounce-ms") {
      a.watch_debounce_ms = parse_ms(k, v);
    } else if (k == "--request-timeout-ms") {
      a.request_timeout_ms = parse_ms(k, v);
    } else {
      usage("unknown option " + k);
    }
  }
  if (a.state.empty()) usage("--state is required");
  return a;
}

std::optional<std::string> read_token(const Args& a) {
  if (const char* t = std::getenv("ZORV_RUNNER_TOKEN"); t && *t) return std::string(t);
  if (!a.token_file) return std::nullopt;
  std::ifstream in(*a.token_file);
  std::string line;
  if (!in || !std::getline(in, line) || line.empty()) {
    usage("the token file can't be read or is empty");
  }
  return line;
}

// Writes whole lines, one writer at a time, flushed at once so that a reader sees each
// line before the process can be killed.
class LineOut {
 public:
  explicit LineOut(const std::optional<std::filesystem::path>& path) {
    if (path) {
      file_ = std::fopen(path->c_str(), "a");
      if (file_ == nullptr) usage("can't open " + path->string());
    }
  }
  ~LineOut() {
    if (file_ != nullptr) std::fclose(file_);
  }
  void write(const nlohmann::ordered_json& j) {
    const std::string line = j.dump() + "\n";
    std::lock_guard lock(mu_);
    std::FILE* f = file_ != nullptr ? file_ : stdout;
    std::fwrite(line.data(), 1, line.size(), f);
    std::fflush(f);
  }

 private:
  std::mutex mu_;
  std::FILE* file_ = nullptr;
};

void set_up_log(const Args& a) {
  // The core logs through spdlog's default logger, which writes to stdout: keep stdout
  // for the JSON lines.
  std::shared_ptr<spdlog::logger> logger = a.log
                                               ? spdlog::basic_logger_mt("runner", a.log->string())
                                               : spdlog::stderr_logger_mt("runner");
  spdlog::set_default_logger(logger);
  spdlog::flush_on(spdlog::level::info);
}

}  // namespace

int main(int argc, char** argv) {
  platform::keep_freed_heap();  // as the program does
  const Args args = parse_args(argc, argv);
  set_up_log(args);

  // Signals are taken by one thread through sigwait; every other thread blocks them.
  sigset_t stop_signals;
  sigemptyset(&stop_signals);
  sigaddset(&stop_signals, SIGTERM);
  sigaddset(&stop_signals, SIGINT);
  pthread_sigmask(SIG_BLOCK, &stop_signals, nullptr);
  signal(SIGPIPE, SIG_IGN);

  Result<AgentConfig> config = load_config(args.state);
  if (!config) {
    std::cerr << "zorv-engine-runner: config.json: " << config.error().text() << "\n";
    return 1;
  }
  LineOut out(args.out);

  std::atomic<int> passes{0};
  engine::EngineOptions options;
  options.state_folder = args.state;
  options.trash_dir = args.trash_dir;
  if (args.pass_interval_ms) options.pass_interval = runtime::Millis(*args.pass_interval_ms);
  if (args.watch_debounce_ms) options.watch_debounce = runtime::Millis(*args.watch_debounce_ms);
  if (args.request_timeout_ms) {
    options.api.request_timeout = std::chrono::milliseconds(*args.request_timeout_ms);
  }
  options.on_pass = [&out, &passes] { out.write({{"event", "pass"}, {"passes", ++passes}}); };

  auto started = engine::EngineThread::start(std::move(*config), read_token(args), options);
  if (!started) {
    std::cerr << "zorv-engine-runner: " << started.error().text() << "\n";
    return 1;
  }
  std::unique_ptr<engine::EngineThread> thread = std::move(*started);
  out.write({{"event", "started"}});

  runtime::Runtime rt(runtime::RuntimeOptions{.name = "runner", .worker_threads = 1});
  // Every new Status, until the engine's status channel closes.
  auto statuses = rt.spawn(
      [&out, rx = thread->handle().status_rx]() mutable -> runtime::Task<void> {
        while (co_await rx.changed()) {
          nlohmann::ordered_json status = *rx.borrow();
          out.write({{"event", "status"}, {"status", std::move(status)}});
        }
      },
      runtime::asio::use_future);

  std::atomic<bool> stop{false};
  std::thread signals([&] {
    int sig = 0;
    sigwait(&stop_signals, &sig);
    stop = true;
  });
  signals.detach();

  auto send = [&](engine::EngineCommand c) {
    return rt.block_on([&thread, c = std::move(c)]() mutable {
      return thread->handle().send_command(std::move(c));
    });
  };

  // Commands from standard input, polled so that a signal is seen within 100 ms.
  std::string pending;
  while (!stop) {
    pollfd p{STDIN_FILENO, POLLIN, 0};
    if (poll(&p, 1, 100) <= 0) continue;
    char buf[256];
    const ssize_t n = ::read(STDIN_FILENO, buf, sizeof buf);
    if (n <= 0) break;
    pending.append(buf, static_cast<size_t>(n));
    for (size_t nl; (nl = pending.find('\n')) != std::string::npos;) {
      const std::string line = pending.substr(0, nl);
      pending.erase(0, nl + 1);
      if (line == "sync") {
        send(engine::command::SyncNow{});
      } else if (line == "pause") {
        send(engine::command::SetPaused{true});
      } else if (line == "resume") {
        send(engine::command::SetPaused{false});
      } else if (!line.empty()) {
        spdlog::warn("unknown runner command: {}", line);
      }
    }
  }

  send(engine::command::Stop{});
  if (!thread->wait_for(30s)) {
    std::cerr << "zorv-engine-runner: the engine didn't stop within 30 s\n";
    std::_Exit(3);
  }
  thread.reset();
  statuses.wait();
  out.write({{"event", "stopped"}});
  rt.shutdown();
  return 0;
}
