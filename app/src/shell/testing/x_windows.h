// The X server as the desktop tests see it: the top-level windows of a process, their
// state and size hints, and the close request a window manager sends.
#pragma once

#include <X11/Xatom.h>
#include <X11/Xlib.h>
#include <X11/Xutil.h>
#include <unistd.h>

#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

namespace zorv::shell::testing {

struct WindowInfo {
  Window id = 0;
  bool viewable = false;
  int x = 0, y = 0, width = 0, height = 0;
  int min_width = 0, min_height = 0;  // from WM_NORMAL_HINTS; 0 when not set
};

class XServer {
 public:
  XServer() : display_(XOpenDisplay(nullptr)) {
    if (display_ == nullptr) throw std::runtime_error("no X display");
    // Windows come and go while they are looked at: a window gone meanwhile is no error
    // of the test's (Xlib's default handler would end the process).
    XSetErrorHandler([](Display*, XErrorEvent*) { return 0; });
  }
  ~XServer() { XCloseDisplay(display_); }
  XServer(const XServer&) = delete;
  XServer& operator=(const XServer&) = delete;

  // The windows of `pid` titled "Zorv Sync" (a GTK window is a child of the root).
  std::vector<WindowInfo> windows_of(pid_t pid) {
    XSync(display_, False);
    std::vector<WindowInfo> found;
    Window root = DefaultRootWindow(display_), parent = 0, *children = nullptr;
    unsigned n = 0;
    if (!XQueryTree(display_, root, &root, &parent, &children, &n)) return found;
    for (unsigned i = 0; i < n; ++i) {
      if (pid_of(children[i]) != pid || title_of(children[i]) != "Zorv Sync") continue;
      found.push_back(info(children[i]));
    }
    if (children != nullptr) XFree(children);
    return found;
  }
  // The one viewable window of `pid`, if there is one.
  std::optional<WindowInfo> shown_window(pid_t pid) {
    for (const WindowInfo& w : windows_of(pid)) {
      if (w.viewable) return w;
    }
    return std::nullopt;
  }
  // Asks the window to close, as a window manager does for its close button.
  void request_close(Window w) {
    XEvent e{};
    e.xclient.type = ClientMessage;
    e.xclient.window = w;
    e.xclient.message_type = XInternAtom(display_, "WM_PROTOCOLS", False);
    e.xclient.format = 32;
    e.xclient.data.l[0] = static_cast<long>(XInternAtom(display_, "WM_DELETE_WINDOW", False));
    e.xclient.data.l[1] = CurrentTime;
    XSendEvent(display_, w, False, NoEventMask, &e);
    XFlush(display_);
  }
  // The connection, for what draws from it (screenshot.h); its errors are ignored as above.
  Display* display() { return display_; }
  int screen_width() { return DisplayWidth(display_, DefaultScreen(display_)); }
  int screen_height() { return DisplayHeight(display_, DefaultScreen(display_)); }

 private:
  pid_t pid_of(Window w) {
    Atom type = 0;
    int format = 0;
    unsigned long count = 0, after = 0;
    unsigned char* data = nullptr;
    pid_t pid = -1;
    if (XGetWindowProperty(display_, w, XInternAtom(display_, "_NET_WM_PID", False), 0, 1, False,
                           XA_CARDINAL, &type, &format, &count, &after, &data) == Success &&
        data != nullptr && count == 1) {
      pid = static_cast<pid_t>(*reinterpret_cast<unsigned long*>(data));
    }
    if (data != nullptr) XFree(data);
    return pid;
  }
  std::string title_of(Window w) {
    char* name = nullptr;
    std::string title;
    if (XFetchName(display_, w, &name) && name != nullptr) title = name;
    if (name != nullptr) XFree(name);
    return title;
  }
  WindowInfo info(Window w) {
    WindowInfo i;
    i.id = w;
    XWindowAttributes a{};
    if (XGetWindowAttributes(display_, w, &a)) {
      i.viewable = a.map_state == IsViewable;
      i.x = a.x;
      i.y = a.y;
      i.width = a.width;
      i.height = a.height;
    }
    XSizeHints hints{};
    long supplied = 0;
    if (XGetWMNormalHints(display_, w, &hints, &supplied) && (hints.flags & PMinSize)) {
      i.min_width = hints.min_width;
      i.min_height = hints.min_height;
    }
    return i;
  }

  Display* display_;
};

}  // namespace zorv::shell::testing
