// The window "main": a GTK window holding the WebKit view of the embedded page, served
// from the asset table under zorv://app with its Content-Security-Policy.
//
// The bridge decides each call by the access list (shell/permissions.h) with the
// address the view shows: a page of any other origin gets "Command {name} not allowed by
// ACL" for every call. Navigation away from zorv://app is refused in every frame (a
// dropped file included), and no new window is ever opened. Events for the page are held while no
// page has installed the bridge script (at start and during a reload) and sent once it has.
//
// The page costs some 450 MiB in WebKit's processes: once the window has been hidden for
// `release_page_after`, the view is destroyed and its web context with it, so that its web
// and network processes end. Showing the window makes them again on the address the page
// last showed (its view is in the fragment); the new page asks for a fresh snapshot as at
// start. Events emitted while there is no page are dropped, not held: the new page starts
// from the snapshot, which already says what they said. A start in the background makes
// no page at all until the window is first shown.
//
// Everything here runs on the main thread.
#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include "shell/app_context.h"
#include "shell/main_thread.h"
#include "shell/page_call.h"

namespace zorv::shell {

// The window's events that start-up handles. A close request is always prevented; the
// handler decides what happens instead.
enum class WindowEvent { CloseRequested, FocusGained, FocusLost };

struct WindowOptions {
  const AppContext* context = nullptr;
  MainThread* main_thread = nullptr;  // answers given on other threads come back through it
  // WebDriver may drive the view (WebKitWebDriver's session).
  bool automation = false;
  // Every page call; its answer may be given on any thread.
  std::function<void(PageCall)> on_call;
  std::function<void(WindowEvent)> on_window_event;
  // The address the window opens instead of its page, admitted by the navigation lock;
  // empty in the program. Test programs set it to show a page of another origin.
  std::string start_url;
  // How long the window stays hidden before its page is released; zero or less never.
  std::chrono::milliseconds release_page_after{30000};
  // Called on the main thread right after the page was released (the program then gives
  // the heap WebKit freed back to the system).
  std::function<void()> on_page_released;
  // Whether the page is made with the window. Without it the first show makes it: a start
  // in the background then never loads WebKit's processes (nor its GL libraries) while the
  // window stays hidden.
  bool page_at_start = true;
  // Off: the page is painted on the CPU and not composited (a machine without a GPU:
  // page_rendering.h).
  bool accelerated = true;
};

// Opens the display and initialises GTK; false when there is no display.
bool init_display(int& argc, char**& argv);
// Runs the main loop on the calling thread until the program quits.
void run_main_loop();

class MainWindow {
 public:
  // Creates the window hidden, centred, at its size, and starts loading the page unless
  // `page_at_start` is off. Needs GTK initialised.
  explicit MainWindow(WindowOptions options);
  ~MainWindow();
  MainWindow(const MainWindow&) = delete;
  MainWindow& operator=(const MainWindow&) = delete;

  // Shows, unminimises and focuses the window, making its page again when it was
  // released.
  void show();
  // Hides the window and (re)starts the wait to release its page.
  void hide();
  bool visible() const;
  // Sends the event to the page (now, or once the page is ready); dropped while the page
  // is released.
  void emit(std::string_view name, std::string payload);

  struct Impl;

 private:
  std::unique_ptr<Impl> impl_;
};

}  // namespace zorv::shell
