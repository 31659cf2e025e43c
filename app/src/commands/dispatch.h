// The command bridge's dispatcher: the only route from the web UI into the program.
//
// A call names a command and carries one JSON object of arguments; it ends with exactly
// one answer. Seven commands run inline: their arguments are read, their body runs and
// the answer is given before dispatch_command returns, on the calling (main) thread.
// The other fifteen run each call as a task of its own on the shell's async runtime,
// which reads the arguments, runs the body and answers; answers of tasks may come in any
// order. The first argument that fails to read ends the call: its body does not run.
#pragma once

#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "commands/args.h"
#include "commands/bodies.h"
#include "runtime/runtime.h"

namespace zorv::commands {

// One answer: the reply as compact JSON text, or the failure's message (the page gets it
// as a JSON string).
struct CommandAnswer {
  bool ok = false;
  std::string json;  // the reply's JSON text; for a failure the message as a JSON string

  static CommandAnswer reply(std::string json_text) { return {true, std::move(json_text)}; }
  static CommandAnswer failure(std::string_view message);
};

struct Invocation {
  std::string name;
  // Nothing: the arguments came as raw bytes instead of JSON.
  std::optional<nlohmann::json> args;
  // Takes the one answer; may be called on any thread.
  std::function<void(CommandAnswer)> answer;
};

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
