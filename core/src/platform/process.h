// Starting other programs (process_linux.cpp).
#pragma once

#include <sys/types.h>

#include <string>
#include <vector>

#include "model/error.h"

namespace zorv::platform {

// Starts the program at the path `argv[0]` (not looked up in PATH) with the arguments
// `argv` and this process's environment, detached from this process: in a session of
// its own (setsid: no controlling terminal, and none of the signals sent to this
// process's group or session), its standard input, output and error on /dev/null. It
// inherits no other descriptor but those of this process that are not close-on-exec
// (this module opens each of its own close-on-exec). It stays this process's child, for
// waitpid. Its process id, or the operating system's error when it could not be started
// (a missing program: ENOENT; one not executable: EACCES).
Result<pid_t> start_detached(const std::vector<std::string>& argv);

}  // namespace zorv::platform
