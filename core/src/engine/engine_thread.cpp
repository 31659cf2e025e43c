#include "engine/engine_thread.h"

#include <exception>
#include <utility>

#include <spdlog/spdlog.h>

#include "engine/log.h"
#include "platform/system.h"
#include "runtime/runtime.h"

namespace zorv::engine {

namespace {

constexpr const char* kThreadName = "zorv-sync-engine";

}  // namespace

Result<std::unique_ptr<EngineThread>> EngineThread::start(AgentConfig config,
                                                          std::optional<std::string> token,
                                                          EngineOptions options) {
  return EngineThreadStart::start(std::move(config), std::move(token), std::move(options), {});
}

Result<std::unique_ptr<EngineThread>> EngineThreadStart::start(AgentConfig config,
                                                               std::optional<std::string> token,
                                                               EngineOptions options,
                                                               ServerEventListener listener) {
  std::unique_ptr<EngineThread> self(new EngineThread());
  std::promise<Result<EngineHandle>> opened;
  std::future<Result<EngineHandle>> handle = opened.get_future();
  std::promise<void> ended;
  self->ended_ = ended.get_future().share();
  self->thread_ = std::thread([config = std::move(config), token = std::move(token),
                               options = std::move(options), listener = std::move(listener),
                               opened = std::move(opened), ended = std::move(ended)]() mutable {
    platform::set_thread_name(kThreadName);
    {
      runtime::Runtime rt(runtime::RuntimeOptions{.name = kThreadName, .worker_threads = 2});
      Result<OpenedEngine> o = open_engine(std::move(config), std::move(token), std::move(options));
      if (!o) {
        opened.set_value(tl::unexpected(std::move(o).error()));
      } else {
        opened.set_value(std::move(o->handle));
        try {
          rt.block_on([&rt, &o, &listener] {
            return run_engine(rt, std::move(o->engine), std::move(o->commands), listener);
          });
        } catch (const std::exception& e) {
          engine_log().error("the sync engine ended with an error: {}", e.what());
        }
      }
    }
    ended.set_value();
  });
  Result<EngineHandle> h = handle.get();
  if (!h) {
    self->join();
    return fail(std::move(h).error());
  }
  self->handle_ = std::move(*h);
  return self;
}

EngineThread::~EngineThread() {
  handle_ = EngineHandle{};
  join();
}

bool EngineThread::wait_for(std::chrono::milliseconds limit) {
  return ended_.wait_for(limit) == std::future_status::ready;
}

void EngineThread::join() {
  if (thread_.joinable()) thread_.join();
}

}  // namespace zorv::engine
