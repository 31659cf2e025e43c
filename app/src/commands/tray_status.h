// What the tray shows, derived from the application's snapshot: the status line, the
// folder entries, the update item, the enabled flags and the icon's look. Pure: no
// desktop library, no shared state.
#pragma once

#include <cstdint>
#include <string>

#include "shell/tray/tray_status.h"
#include "supervisor/snapshot.h"

namespace zorv::commands {

// n in decimal with a comma before every group of three digits from the right:
// 1234567 gives "1,234,567".
std::string group_thousands(std::uint64_t n);

shell::TrayStatus build_tray_status(const supervisor::AppSnapshot& snapshot);

}  // namespace zorv::commands
