#include "main/program.h"

#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "commands/page_calls.h"
#include "commands/tray_actions.h"
#include "logging/log.h"
#include "main/crash.h"
#include "main/desktop_shell.h"
#include "main/state_dir.h"
#include "platform/system.h"
#include "runtime/runtime.h"
#include "secret/keyring_store.h"
#include "shell/app_context.h"
#include "shell/notifier.h"
#include "shell/page_rendering.h"
#include "shell/single_instance.h"
#include "shell/tray/tray.h"
#include "shell/window.h"
#include "supervisor/events.h"
#include "supervisor/supervisor.h"
#include "update/updater.h"
#include "zorv/version.h"

namespace zorv::app {

namespace {

using supervisor::Supervisor;

// The command line as start-up reads it: "--background" exactly, and "--automation"
// only while ZORV_SYNC_AUTOMATION is "1" (WebDriver then drives the window). Every other
// argument is ignored.
struct CommandLine {
  std::vector<std::string> args;
  bool background = false;
  bool automation = false;
};

CommandLine read_command_line(int argc, char** argv) {
  CommandLine c;
  for (int i = 0; i < argc; ++i) c.args.emplace_back(argv[i]);
  const char* allow = std::getenv("ZORV_SYNC_AUTOMATION");
  for (size_t i = 1; i < c.args.size(); ++i) {
    if (c.args[i] == "--background") c.background = true;
    if (c.args[i] == "--automation" && allow != nullptr && std::string(allow) == "1") {
      c.automation = true;
    }
  }
  return c;
}

// How long the hidden window keeps its page: 30 s, or ZORV_SYNC_RELEASE_PAGE_AFTER_MS
// (whole milliseconds; tests shorten the wait with it).
std::chrono::milliseconds page_release_delay() {
  const std::optional<std::string> ms = platform::env_var("ZORV_SYNC_RELEASE_PAGE_AFTER_MS");
  if (ms && !ms->empty() && ms->find_first_not_of("0123456789") == std::string::npos &&
      ms->size() < 10) {
    return std::chrono::milliseconds(std::stoll(*ms));
  }
  return std::chrono::seconds(30);
}

std::string current_folder() {
  std::error_code ec;
  return std::filesystem::current_path(ec).string();
}

// Everything the running copy keeps for its whole run.
struct Program {
  Program(const ProgramSetup& s, CommandLine c, std::filesystem::path dir,
          std::unique_ptr<shell::RunningInstance> i)
      : setup(s), command_line(std::move(c)), state_dir(std::move(dir)), instance(std::move(i)) {}

  const ProgramSetup& setup;
  CommandLine command_line;
  std::filesystem::path state_dir;
  std::unique_ptr<shell::RunningInstance> instance;
  shell::AppContext context;
  shell::MainThread main_thread;
  runtime::Runtime runtime{runtime::RuntimeOptions{
      // Tasks await the operation lock and logins of up to 120 s without holding a
      // thread; blocking work goes to the pool. Four workers keep short tasks moving
      // beside a body that blocks for a moment.
      .name = "zorv-shell",
      .worker_threads = 4,
      .blocking_threads = 8}};
  secret::KeyringStore tokens;
  DesktopShell desktop{main_thread};
  shell::LibnotifyNotifier notifier;
  std::shared_ptr<Supervisor> supervisor;
  std::unique_ptr<update::ShellUpdater> updater;
  commands::CommandBodies bodies;
  std::unique_ptr<shell::MainWindow> window;
  std::unique_ptr<shell::Tray> tray;

  commands::CommandContext command_context() {
    return {supervisor.get(), &desktop, &runtime, &bodies};
  }

  // The tray's items reach the tray actions; quitting ends the process from the main
  // thread once the single-instance lock is released, so that a start right after it
  // becomes the running copy. Threads still running (an engine that did not stop) end
  // with the process: nothing runs the destructors they might still use.
  Result<void> build_tray() {
    commands::TrayContext tray_context{supervisor.get(), &desktop, &runtime, [this](int code) {
                                         main_thread.post([this, code] {
                                           instance.reset();
                                           _exit(code);
                                         });
                                       }};
    ZORV_ASSIGN_OR_RETURN(
        tray, shell::build_tray(main_thread, {.on_item =
                                                  [tray_context](const std::string& id) {
                                                    commands::on_tray_menu_event(tray_context, id);
                                                  },
                                              .on_activate = [this] { window->show(); }}));
    desktop.attach_tray(tray->state.get());
    return {};
  }

  // The set-up step, once the main loop runs. The window and the tray come up at once;
  // the supervisor's start (which may wait for the keyring) runs on the blocking pool
  // and publishes its "starting" snapshot first.
  void setup_app() {
    Result<void> built = setup.build_tray ? setup.build_tray() : build_tray();
    if (!built) fatal(built.error().text());
    instance->serve([this](shell::SecondLaunch launch) { on_second_instance(std::move(launch)); });
    supervisor->begin_start();
    if (!command_line.background) window->show();
    runtime::asio::post(runtime.blocking_pool(), [this] {
      supervisor->finish_start();
      runtime.spawn([this] { return updater->run_update_checks(); });
      if (!command_line.background) return;
      const bool signed_in = supervisor->lock_state()->signed_in_or_pending();
      main_thread.post([this, signed_in] {
        if (!signed_in) {
          window->show();
        } else if (tray && tray->menu->missing_host()) {
          // Hidden with no tray host, the program could not be reached at all.
          logging::logger(logging::kAppTarget)
              .warn("started in the background, but the window is shown: {}",
                    *tray->menu->missing_host());
          window->show();
        } else {
          logging::logger(logging::kAppTarget)
              .info("started in the background: the window stays hidden");
        }
      });
    });
  }

  // Closing only hides the window: the program lives on in the tray. Focusing it
  // refreshes the profile when the last refresh is old.
  void on_window_event(shell::WindowEvent event) {
    switch (event) {
      case shell::WindowEvent::CloseRequested:
        window->hide();
        break;
      case shell::WindowEvent::FocusGained:
        supervisor->refresh_profile_if_stale();
        break;
      case shell::WindowEvent::FocusLost:
        break;
    }
  }

  // A later start, whatever its arguments, only brings the window to the front.
  void on_second_instance(shell::SecondLaunch) { window->show(); }
};

}  // namespace

int run_program(int argc, char** argv, const ProgramSetup& setup) {
  platform::keep_freed_heap();
  // First: it may set the web processes' environment, which no other thread may read meanwhile.
  const shell::PageRendering rendering = shell::choose_page_rendering();
  CommandLine command_line = read_command_line(argc, argv);
  // Resolved once: a relative ZORV_SYNC_STATE names the folder of the start for the whole run.
  const std::filesystem::path dir = state_dir();
  const Result<void> prepared = prepare_state_dir(dir);

  // A copy that finds another one running never rotates app.log: the running copy is
  // writing to it.
  const shell::InstancePaths paths = shell::instance_paths(dir, shell::user_runtime_dir());
  Result<std::unique_ptr<shell::RunningInstance>> claimed = shell::try_claim_instance(paths);
  if (claimed && *claimed) logging::rotate_log(dir);
  logging::init_logging(dir);
  install_crash_hook(dir);
  logging::logger(logging::kAppTarget).info("Zorv Sync {} starting", ZORV_VERSION);
  if (!prepared)
    logging::logger(logging::kAppTarget).warn("the state folder: {}", prepared.error().text());
  if (rendering.software) {
    logging::logger(logging::kAppTarget)
        .info("no GPU (no render node in /dev/dri): the page is painted on the CPU");
  }
  if (!claimed) fatal("error while starting Zorv Sync: " + claimed.error().text());
  std::unique_ptr<shell::RunningInstance> instance = std::move(*claimed);
  if (instance) logging::keep_log_rotated();
  if (!instance) {
    Result<std::unique_ptr<shell::RunningInstance>> handed =
        shell::hand_over(paths, {command_line.args, current_folder()});
    if (!handed) {
      const std::string text = "Zorv Sync is already running on the state folder " + dir.string() +
                               ", and that copy can't be reached: " + handed.error().text();
      logging::logger(logging::kAppTarget).error("{}", text);
      std::fprintf(stderr, "%s\n", text.c_str());
      return 1;
    }
    if (!*handed) return 0;
    instance = std::move(*handed);
    logging::keep_log_rotated();
  }

  if (!shell::init_display(argc, argv)) {
    fatal("error while starting Zorv Sync: can't open the display");
  }
  // Lives until the process ends: the loop never returns while it runs.
  auto* program = new Program(setup, std::move(command_line), dir, std::move(instance));
  Program& p = *program;

  supervisor::SupervisorOptions options;
  options.state_dir = p.state_dir;
  options.shell = &p.desktop;
  options.tokens = &p.tokens;
  options.runtime = &p.runtime;
  options.start_thread = start_thread;
  options.open_engine = setup.open_engine;
  options.forward = supervisor::engine_forwarder();
  options.notifier = &p.notifier;
  p.supervisor = Supervisor::create(std::move(options));
  update::UpdaterOptions updates;
  updates.hooks.release_instance_lock = [&p] { p.instance->release_lock(); };
  updates.hooks.retake_instance_lock = [&p] { return p.instance->retake_lock(); };
  p.updater = std::make_unique<update::ShellUpdater>(*p.supervisor, std::move(updates));
  p.desktop.set_updater(p.updater.get());

  Result<shell::AppContext> context = shell::build_app_context(*setup.assets);
  if (!context) fatal("can't build the application context: " + context.error().text());
  p.context = std::move(*context);

  p.window = std::make_unique<shell::MainWindow>(shell::WindowOptions{
      .context = &p.context,
      .main_thread = &p.main_thread,
      .automation = p.command_line.automation,
      .on_call =
          [&p](commands::Invocation call) {
            commands::route_call(p.command_context(), std::move(call));
          },
      .on_window_event = [&p](shell::WindowEvent event) { p.on_window_event(event); },
      .start_url = setup.start_url,
      .release_page_after = page_release_delay(),
      // What WebKit's part of the program freed with the page goes back to the system.
      .on_page_released = [] { platform::give_back_freed_heap(); },
      // Hidden from the start, the window makes its page when first shown.
      .page_at_start = !p.command_line.background,
      .accelerated = !rendering.software,
  });
  p.desktop.attach(p.window.get());
  p.main_thread.post([&p] { p.setup_app(); });
  shell::run_main_loop();
  return 0;
}

}  // namespace zorv::app
