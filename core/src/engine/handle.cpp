/*
 * Sends a command to the run loop through its channel, raising the interrupt signals first, so
 * that a running pass sees them even while the command still waits for a slot.
 */
#include <variant>

#include "engine/face.h"

namespace zorv::engine {

runtime::Task<bool> EngineHandle::send_command(EngineCommand command) const {
  // A SetPaused{false} raises neither signal.
  const bool interrupts = std::holds_alternative<command::Configure>(command) ||
                          std::holds_alternative<command::Stop>(command) ||
                          (std::holds_alternative<command::SetPaused>(command) &&
                           std::get<command::SetPaused>(command).paused);
  if (interrupts) command_waiting->store(true);
  if (std::holds_alternative<command::Stop>(command)) {
    runtime::WatchSender<bool> stop = stop_tx;
    stop.send(true);
  }
  runtime::Sender<EngineCommand> tx = commands;
  co_return co_await tx.send(std::move(command));
}

}  // namespace zorv::engine
