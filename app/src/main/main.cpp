// zorv-sync: the program's entry point.
#include "main/program.h"

const zorv::shell::AssetTable& page_assets();

int main(int argc, char** argv) {
  // The temporary setup lives until run_program returns, so Program can keep a reference to it.
  return zorv::app::run_program(
      argc, argv, {.assets = &page_assets(), .build_tray = {}, .open_engine = {}, .start_url = {}});
}
