// zorv-sync-testpage: the program with the test page embedded, for the desktop tests.
// With ZORV_TEST_TRAY_FAILS=1 its tray cannot be built, so that a test can watch a failed
// set-up end the start; with ZORV_TEST_NO_TRAY=1 it has no tray at all (the baseline of the
// tray's benchmarks). With ZORV_TEST_ENGINE_IGNORES_STOP=1 its sync engines are
// stand-ins that take Stop and go on, so that a test can watch the quit end the program.
// ZORV_TEST_START_URL, when set, is the address its window opens instead of the page.
#include <cstdlib>
#include <memory>
#include <string>

#include "main/program.h"
#include "supervisor/testing/fake_engines.h"

const zorv::shell::AssetTable& test_page_assets();

int main(int argc, char** argv) {
  zorv::app::ProgramSetup setup{
      .assets = &test_page_assets(), .build_tray = {}, .open_engine = {}, .start_url = {}};
  const char* fails = std::getenv("ZORV_TEST_TRAY_FAILS");
  if (fails != nullptr && std::string(fails) == "1") {
    setup.build_tray = []() -> zorv::Result<void> {
      return zorv::fail("the tray icon can't be created");
    };
  }
  if (const char* url = std::getenv("ZORV_TEST_START_URL")) setup.start_url = url;
  const char* no_tray = std::getenv("ZORV_TEST_NO_TRAY");
  if (no_tray != nullptr && std::string(no_tray) == "1") {
    setup.build_tray = []() -> zorv::Result<void> { return {}; };
  }
  const char* ignores = std::getenv("ZORV_TEST_ENGINE_IGNORES_STOP");
  if (ignores != nullptr && std::string(ignores) == "1") {
    // Lives until the process ends, as the engines it opens do.
    auto* engines = new std::shared_ptr<zorv::supervisor::testing::FakeEngines>(
        std::make_shared<zorv::supervisor::testing::FakeEngines>());
    (*engines)->set_behaviour(zorv::supervisor::testing::FakeBehaviour::ignoring_stop());
    setup.open_engine = (*engines)->factory();
  }
  return zorv::app::run_program(argc, argv, setup);
}
