// The command bridge's dispatcher: the only route from the web UI into the program.
//
// A call names a command and carries one JSON object of arguments; it ends with exactly
// one answer. Seven commands run inline: their arguments are read, their body runs and
// the answer is given before dispatch_command returns, on the calling (main) thread.
// The other fifteen run each call as a task of its own on the shell's async runtime,
// which reads the arguments, runs the body and answers; answers of tasks may come in any
// order. The first argument that fails to read ends the call: its body does not run.
#pragma once

#include <optional>
#include <string_view>

#include "commands/args.h"
#include "commands/bodies.h"
#include "runtime/runtime.h"
#include "shell/page_call.h"

namespace zorv::commands {

// The page's calls and their answers, as the window hands them on.
using CommandAnswer = shell::PageAnswer;
using Invocation = shell::PageCall;

struct CommandContext {
  Supervisor* supervisor = nullptr;
  AppHandle* app = nullptr;
  runtime::Runtime* runtime = nullptr;  // the shell's async runtime: task commands run there
  CommandBodies* bodies = nullptr;
};

// Handles the call when its name is one of the 22 (exactly, letter case included) and
// returns true; returns false, leaving the call unanswered, for any other name.
bool dispatch_command(const CommandContext& context, Invocation call);

// Whether `name` runs inline (false: as a task; nothing: no such command).
std::optional<bool> runs_inline(std::string_view name);

}  // namespace zorv::commands
