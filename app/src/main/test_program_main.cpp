// zorv-sync-testpage: the program with the test page embedded, for the desktop tests.
// With ZORV_TEST_TRAY_FAILS=1 its tray cannot be built, so that a test can watch a failed
// set-up end the start.
#include <cstdlib>
#include <string>

#include "main/program.h"

const zorv::shell::AssetTable& test_page_assets();

int main(int argc, char** argv) {
  zorv::app::ProgramSetup setup{.assets = &test_page_assets(), .build_tray = {}};
  const char* fails = std::getenv("ZORV_TEST_TRAY_FAILS");
  if (fails != nullptr && std::string(fails) == "1") {
    setup.build_tray = []() -> zorv::Result<void> {
      return zorv::fail("the tray icon can't be created");
    };
  }
  return zorv::app::run_program(argc, argv, setup);
}
