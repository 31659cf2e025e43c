// Desktop notifications through libnotify (org.freedesktop.Notifications on the session
// bus). No display is needed, only the bus.
#pragma once

#include "shell/plugins.h"

namespace zorv::shell {

class LibnotifyNotifier : public Notifier {
 public:
  // Each notification waits for the server's answer: call it off the main thread.
  Result<void> notify(std::string_view title, std::string_view body) override;
};

}  // namespace zorv::shell
