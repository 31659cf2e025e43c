// Everything the page's invoke reaches once the window's access list has let it through
// (the window answers its own queries). Names of the form "service:op" are the shell's
// own operations, of which this answers two: "path:resolve" {kind} and "path:join"
// {parts}; any other fails with "Command {name} not allowed by ACL". Every
// other name goes to dispatch_command; a name it does not handle fails with "Command
// {name} not found".
#pragma once

#include <string>
#include <vector>

#include "commands/dispatch.h"
#include "model/error.h"

namespace zorv::commands {

void route_call(const CommandContext& context, Invocation call);

// The current user's folder of a kind: "desktop", "documents", "downloads", "pictures",
// "music" and "videos" from the XDG user folders, "home" the home folder. Fails for
// another kind, and when the user has no such folder.
Result<std::string> resolve_user_folder(const ArgReader& args);
// The parts joined with "/" (an absolute part starts the path afresh).
Result<std::string> join_path(const ArgReader& args);

}  // namespace zorv::commands
