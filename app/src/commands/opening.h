// Opening the server's web UI, shared by the open_web command and the tray's items.
#pragma once

#include <string_view>

#include "commands/bodies.h"

namespace zorv::commands {

// Opens the configured server's web UI at `route` in the browser: the server address
// followed by the route as it stands. Without a configured server nothing happens. A
// route that does not begin with "/" would run into the address (a route
// "@evil.example/" names another host), so nothing opens and WARN "open {route}: a route
// must begin with \"/\"" is logged; an opener failure is logged as WARN
// "open {route}: {error}". Never fails otherwise; runs on the main thread.
void open_server_page(AppHandle& app, Supervisor& s, std::string_view route);

}  // namespace zorv::commands
