// Screenshots of the program's window for the desktop tests: what the X display shows
// there, as a person in front of it would see it.
//
// Not WebKit's own screenshot command: it draws the page again apart from the window
// (composited layers painted otherwise than on screen), and with WebKit's compositing
// off (a machine without a GPU) its answer never comes.
#pragma once

#include <cairo-xlib.h>
#include <cairo.h>
#include <gtest/gtest.h>

#include <filesystem>
#include <iostream>
#include <stdexcept>
#include <string>

#include "shell/testing/program_process.h"
#include "shell/testing/webdriver.h"
#include "shell/testing/x_windows.h"

namespace zorv::shell::testing {

// Writes the display's pixels under the session's window to `file` as PNG (its folder
// made as needed). Throws when there is no display, no window or nothing written.
inline void save_window_png(Session& s, const std::filesystem::path& file) {
  const Json rect = s.command("GET", "/window/rect");
  const int x = rect.at("x").get<int>(), y = rect.at("y").get<int>();
  const int width = rect.at("width").get<int>(), height = rect.at("height").get<int>();
  if (width <= 0 || height <= 0) throw std::runtime_error("the window has no size");
  XServer server;
  Display* display = server.display();
  const int screen = DefaultScreen(display);
  cairo_surface_t* root = cairo_xlib_surface_create(
      display, RootWindow(display, screen), DefaultVisual(display, screen),
      DisplayWidth(display, screen), DisplayHeight(display, screen));
  cairo_surface_t* image = cairo_image_surface_create(CAIRO_FORMAT_RGB24, width, height);
  cairo_t* cr = cairo_create(image);
  cairo_set_source_surface(cr, root, -x, -y);
  cairo_paint(cr);
  cairo_destroy(cr);
  std::filesystem::create_directories(file.parent_path());
  const cairo_status_t written = cairo_surface_write_to_png(image, file.c_str());
  cairo_surface_destroy(image);
  cairo_surface_destroy(root);
  if (written != CAIRO_STATUS_SUCCESS) {
    throw std::runtime_error(file.string() + ": " + cairo_status_to_string(written));
  }
}

// Writes a screenshot of the window to `file` once the page has drawn what its document
// holds now, as a person sees it a moment after the last click: the transitions under
// way finished (a switch's knob, a view's highlight; endless animations such as a pulse
// don't count), then two animation frames on (the display shows them a moment later at
// most). Asks again while that has not come within the session's script timeout (30 s,
// which a machine loaded with several windows and sanitized builds has been seen to
// pass).
inline bool save_screenshot_when_drawn(Session& s, const std::filesystem::path& file) {
  return eventually(
      [&] {
        try {
          s.run_async(
              "Promise.all(document.getAnimations()"
              "  .filter((a) => a.effect && a.effect.getComputedTiming().endTime !== Infinity)"
              "  .map((a) => a.finished.catch(() => null)))"
              ".then(() => requestAnimationFrame(() => requestAnimationFrame(() => done(1))));");
          save_window_png(s, file);
          return true;
        } catch (const std::runtime_error&) {
          return false;
        }
      },
      std::chrono::seconds(120));
}

// After a failed test: a screenshot named after the test under `dir`, or a line on why
// there is none.
inline void save_failure_screenshot(Session& session, const std::filesystem::path& dir) {
  const auto* info = ::testing::UnitTest::GetInstance()->current_test_info();
  const std::filesystem::path file = dir / (std::string(info->name()) + ".png");
  try {
    save_window_png(session, file);
    std::cerr << "screenshot: " << file << "\n";
  } catch (const std::exception& e) {
    std::cerr << "no screenshot: " << e.what() << "\n";
  }
}

}  // namespace zorv::shell::testing
