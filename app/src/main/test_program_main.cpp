// zorv-sync-testpage: the program with the test page embedded, for the desktop tests.
// With ZORV_TEST_TRAY_FAILS=1 its tray cannot be built, so that a test can watch a failed
// set-up end the start. ZORV_TEST_START_URL, when set, is the address its window opens
// instead of the page.
#include <cstdlib>
#include <string>

#include "main/program.h"

const zorv::shell::AssetTable& test_page_assets();

int main(int argc, char** argv) {
  zorv::app::ProgramSetup setup{.assets = &test_page_assets(), .build_tray = {}, .start_url = {}};
  const char* fails = std::getenv("ZORV_TEST_TRAY_FAILS");
  if (fails != nullptr && std::string(fails) == "1") {
    setup.build_tray = []() -> zorv::Result<void> {
      return zorv::fail("the tray icon can't be created");
    };
  }
  if (const char* url = std::getenv("ZORV_TEST_START_URL")) setup.start_url = url;
  return zorv::app::run_program(argc, argv, setup);
}
