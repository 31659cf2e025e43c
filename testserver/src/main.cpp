// zorv-testserver [--data DIR]
//
// Serves on 127.0.0.1, on a port it picks, and prints "port {n}" as its first line.
// Ends when its standard input ends or its parent process goes away. Keeps contents in
// DIR (a new temporary folder, removed at the end, when none is given).
#include <malloc.h>
#include <signal.h>
#include <stdio.h>
#include <stdlib.h>
#include <sys/prctl.h>
#include <unistd.h>

#include <cstring>
#include <filesystem>
#include <iostream>
#include <string>
#include <thread>

#include "server.h"

namespace {

std::filesystem::path g_temp_dir;

[[noreturn]] void quit(int code) {
  if (!g_temp_dir.empty()) {
    std::error_code ec;
    std::filesystem::remove_all(g_temp_dir, ec);
  }
  _exit(code);
}

}  // namespace

int main(int argc, char** argv) {
  pid_t parent = getppid();
  prctl(PR_SET_PDEATHSIG, SIGKILL);
  if (getppid() != parent) _exit(1);  // the parent went before the line above
  signal(SIGPIPE, SIG_IGN);           // a client that goes must not end the server
  // Request bodies of many MiB (the parts of upload sessions) come from the heap and go
  // back to it, from the first request on. By default glibc maps each of them afresh
  // until a first one has been freed, and gives the top of the heap back to the system
  // when it is free: the first client to send large bodies to a new server paid page
  // faults that the next one did not.
  mallopt(M_MMAP_THRESHOLD, 64 * 1024 * 1024);
  mallopt(M_TRIM_THRESHOLD, 512 * 1024 * 1024);

  std::filesystem::path data;
  for (int i = 1; i < argc; ++i) {
    if (std::strcmp(argv[i], "--data") == 0 && i + 1 < argc) data = argv[++i];
  }
  if (data.empty()) {
    char tmpl[] = "/tmp/zorv-testserver-XXXXXX";
    if (mkdtemp(tmpl) == nullptr) {
      std::perror("mkdtemp");
      return 1;
    }
    data = g_temp_dir = tmpl;
  }

  zorv::testserver::Server server(data);
  int port = server.bind();
  if (port < 0) {
    std::cerr << "zorv-testserver: couldn't bind 127.0.0.1\n";
    quit(1);
  }
  std::cout << "port " << port << std::endl;

  std::thread([] {
    char buf[256];
    while (read(STDIN_FILENO, buf, sizeof buf) > 0) {
    }
    quit(0);
  }).detach();
  server.listen();
  quit(0);
}
