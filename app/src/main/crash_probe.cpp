// A child process of the crash tests: `zorv_crash_probe STATE_DIR MODE MESSAGE` sets up
// app.log and the crash hook in STATE_DIR, then fails as MODE says:
//   main          fatal() on the main thread (the process ends)
//   thread        fatal() on the thread "zorv-sync-engine" (the process goes on)
//   throw-thread  an exception escapes the thread "zorv-sync-engine" (the process goes on)
//   terminate     an exception escapes main (std::terminate)
//   signal        raises the signal numbered MESSAGE on the main thread
//   signal-thread the same on a thread named "tray-icon" that start_thread did not start
//   null-write    writes through a null pointer on that thread
// When the process goes on it prints "went on" and exits 0.
#include <csignal>
#include <cstdio>
#include <cstring>
#include <stdexcept>
#include <string>

#include "logging/log.h"
#include "main/crash.h"
#include "platform/system.h"

int main(int argc, char** argv) {
  if (argc != 4) return 2;
  const std::string mode = argv[2];
  const std::string message = argv[3];
  zorv::logging::init_logging(argv[1]);
  zorv::app::install_crash_hook(argv[1]);
  if (mode == "main") zorv::app::fatal(message);
  if (mode == "terminate") throw std::runtime_error(message);
  if (mode == "signal") std::raise(std::stoi(message));
  if (mode == "signal-thread" || mode == "null-write") {
    std::thread t([&] {
      zorv::platform::set_thread_name("tray-icon");
      if (mode == "signal-thread") std::raise(std::stoi(message));
      volatile int* nowhere = nullptr;
      *nowhere = 1;
    });
    t.join();
    return 2;
  }
  if (mode == "thread" || mode == "throw-thread") {
    std::thread t = zorv::app::start_thread("zorv-sync-engine", [&] {
      if (mode == "thread") zorv::app::fatal(message);
      throw std::runtime_error(message);
    });
    t.join();
    std::printf("went on\n");
    return 0;
  }
  return 2;
}
