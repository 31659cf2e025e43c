// Tests of the engine's face, in a binary that links the face alone: a face that
// needed the engine's insides would not link here.
#include "engine/face.h"

#include <gtest/gtest.h>

#include "runtime/runtime.h"

namespace zorv::engine {
namespace {

// A handle whose far ends the test holds instead of a run loop.
struct LooseHandle {
  EngineHandle handle;
  runtime::Receiver<EngineCommand> commands;
  runtime::WatchReceiver<bool> stop_rx;
  // The status watches' senders: without them the receivers read as closed.
  runtime::WatchSender<Status> status_tx;
  runtime::WatchSender<std::optional<Progress>> progress_tx;
  runtime::WatchSender<std::optional<TransferProgress>> transfer_tx;

  LooseHandle() {
    auto commands_ch = runtime::Channel<EngineCommand>::make(kCommandSlots);
    auto status = runtime::Watch<Status>::make(Status{});
    auto progress = runtime::Watch<std::optional<Progress>>::make(std::nullopt);
    auto transfer = runtime::Watch<std::optional<TransferProgress>>::make(std::nullopt);
    auto stop = runtime::Watch<bool>::make(false);
    handle = EngineHandle{std::move(commands_ch.sender),    std::move(status.receiver),
                          std::move(progress.receiver),     std::move(transfer.receiver),
                          runtime::make_shared_flag(false), std::move(stop.sender)};
    commands = std::move(commands_ch.receiver);
    stop_rx = std::move(stop.receiver);
    status_tx = std::move(status.sender);
    progress_tx = std::move(progress.sender);
    transfer_tx = std::move(transfer.sender);
  }
};

TEST(SendCommand, SetsTheWaitingFlagForCommandsThatInterrupt) {
  runtime::Runtime rt;
  struct Case {
    EngineCommand command;
    bool interrupts;
  };
  const Case cases[] = {
      {command::SyncNow{}, false},
      {command::SetPaused{false}, false},
      {command::SetPaused{true}, true},
      {command::ConfirmDeletes{"p"}, false},
      {command::RestoreDeletes{"p"}, false},
      {command::Configure{AgentConfig{}}, true},
      {command::Stop{}, true},
  };
  for (const Case& c : cases) {
    LooseHandle h;
    EXPECT_TRUE(rt.block_on([&]() { return h.handle.send_command(c.command); }));
    EXPECT_EQ(h.handle.command_waiting->load(), c.interrupts) << c.command.index();
    EXPECT_EQ(*h.stop_rx.borrow(), c.command.index() == 5) << c.command.index();
    std::optional<EngineCommand> got = h.commands.try_receive();
    ASSERT_TRUE(got);
    EXPECT_EQ(got->index(), c.command.index());
  }
}

TEST(SendCommand, FailsAtOnceWhenTheReceiverIsGone) {
  runtime::Runtime rt;
  LooseHandle h;
  // Full, so that a send that did not see the end would wait forever.
  for (std::size_t i = 0; i < kCommandSlots; ++i) {
    ASSERT_EQ(h.handle.commands.try_send(command::SyncNow{}), runtime::SendStatus::sent);
  }
  h.commands.close();
  EXPECT_FALSE(rt.block_on([&]() { return h.handle.send_command(command::SyncNow{}); }));
}

}  // namespace
}  // namespace zorv::engine
