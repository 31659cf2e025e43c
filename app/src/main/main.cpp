// zorv-sync: the program's entry point.
#include <cstdio>
#include <cstring>

#include "zorv/version.h"

int main(int argc, char** argv) {
  if (argc > 1 && std::strcmp(argv[1], "--version") == 0) {
    std::printf("Zorv Sync %s\n", ZORV_VERSION);
    return 0;
  }
  std::printf(
      "Zorv Sync %s\n"
      "The sync core and the engine's supervisor are built; the window, the tray and\n"
      "the start-up that joins them to this program are not there yet.\n",
      ZORV_VERSION);
  return 0;
}
