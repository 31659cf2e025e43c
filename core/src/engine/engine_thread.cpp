#include "engine/engine_thread.h"

#include <exception>
#include <system_error>
#include <utility>

#include <spdlog/spdlog.h>

#include "engine/engine.h"
#include "engine/log.h"
#include "engine/worker_set.h"
#include "platform/system.h"
#include "runtime/join_set.h"

namespace zorv::engine {

namespace {

class RealEngine final : public EngineBody {
 public:
  RealEngine(Engine engine, runtime::Receiver<EngineCommand> commands, ServerEventListener listener)
      : engine_(std::move(engine)),
        commands_(std::move(commands)),
        listener_(std::move(listener)) {}

  runtime::Task<void> run(runtime::Runtime& rt) override {
    return run_engine(rt, std::move(engine_), std::move(commands_), std::move(listener_));
  }

 private:
  Engine engine_;
  runtime::Receiver<EngineCommand> commands_;
  ServerEventListener listener_;
};

std::thread plain_thread(std::string name, std::function<void()> body) {
  return std::thread([name = std::move(name), body = std::move(body)] {
    platform::set_thread_name(name);
    body();
  });
}

// Runs the opened engine with the `beside` task next to it, and ends that task once the
// run loop is over.
runtime::Task<void> run_with_beside(runtime::Runtime& rt, EngineBody& body, EngineHandle handle,
                                    const EngineThreadHooks& hooks) {
  runtime::JoinSet<void> beside(rt.executor());
  if (hooks.beside) {
    beside.spawn([&hooks, handle = std::move(handle)]() { return hooks.beside(handle); });
  }
  co_await body.run(rt);
  beside.abort_all();
  if (hooks.beside) co_await beside.join_next();
}

}  // namespace

EngineOpener EngineThreadStart::opener(AgentConfig config, std::optional<std::string> token,
                                       EngineOptions options, ServerEventListener listener) {
  auto args = std::make_shared<
      std::tuple<AgentConfig, std::optional<std::string>, EngineOptions, ServerEventListener>>(
      std::move(config), std::move(token), std::move(options), std::move(listener));
  return [args]() -> Result<OpenedRun> {
    auto& [config, token, options, listener] = *args;
    Result<OpenedEngine> o = open_engine(std::move(config), std::move(token), std::move(options));
    if (!o) return fail(std::move(o).error());
    return OpenedRun{std::move(o->handle),
                     std::make_unique<RealEngine>(std::move(o->engine), std::move(o->commands),
                                                  std::move(listener))};
  };
}

Result<std::unique_ptr<EngineThread>> EngineThreadStart::start(AgentConfig config,
                                                               std::optional<std::string> token,
                                                               EngineOptions options,
                                                               ServerEventListener listener) {
  return EngineThread::start(
      opener(std::move(config), std::move(token), std::move(options), std::move(listener)));
}

EngineOpener real_engine(AgentConfig config, std::optional<std::string> token,
                         EngineOptions options) {
  return EngineThreadStart::opener(std::move(config), std::move(token), std::move(options), {});
}

Result<std::unique_ptr<EngineThread>> EngineThread::start(EngineOpener open,
                                                          EngineThreadHooks hooks) {
  std::unique_ptr<EngineThread> self(new EngineThread());
  auto [ended_tx, ended_rx] = runtime::Watch<bool>::make(false);
  self->ended_rx_ = std::move(ended_rx);
  // What the thread answers with; shared, since a thread body must be copyable.
  struct Answer {
    std::promise<Result<EngineHandle>> opened;
    std::promise<void> done;
    runtime::WatchSender<bool> ended;
  };
  auto answer = std::make_shared<Answer>();
  answer->ended = std::move(ended_tx);
  std::future<Result<EngineHandle>> handle = answer->opened.get_future();
  self->ended_ = answer->done.get_future().share();
  auto body = [open = std::move(open), hooks, answer]() {
    // Whatever happens on the way (even a failure that unwinds the thread), the end is
    // signalled and on_end runs last.
    struct AtEnd {
      Answer& answer;
      const std::function<void()>& on_end;
      ~AtEnd() {
        answer.done.set_value();
        answer.ended.send(true);
        if (on_end) on_end();
      }
    } at_end{*answer, hooks.on_end};
    std::promise<Result<EngineHandle>> opened = std::move(answer->opened);
    {
      std::optional<runtime::Runtime> rt;
      try {
        // A blocking thread for each job the worker set admits, settling ones included: a
        // job's fsync never waits for a thread behind another job's, and the file system
        // commits the fsyncs that run at once together.
        rt.emplace(runtime::RuntimeOptions{.name = kEngineThreadName,
                                           .worker_threads = 2,
                                           .blocking_threads = kMostJobs + kMostSettling});
      } catch (const std::exception& e) {
        opened.set_value(fail(std::string("can't start the sync engine's runtime: ") + e.what()));
        return;
      }
      Result<OpenedRun> o = open();
      if (!o) {
        opened.set_value(tl::unexpected(std::move(o).error()));
        return;
      }
      // The beside task gets the watches but no command sender: the run loop must still
      // end once the owner's handles are gone.
      EngineHandle watches = o->handle;
      watches.commands.reset();
      opened.set_value(std::move(o->handle));
      try {
        rt->block_on([&rt, &o, &hooks, &watches] {
          return run_with_beside(*rt, *o->body, std::move(watches), hooks);
        });
      } catch (const std::exception& e) {
        engine_log().error("the sync engine ended with an error: {}", e.what());
      }
    }
  };
  try {
    self->thread_ = hooks.spawn ? hooks.spawn(kEngineThreadName, std::move(body))
                                : plain_thread(kEngineThreadName, std::move(body));
  } catch (const std::system_error& e) {
    return fail(Error::from_code(e.code()));
  }
  Result<EngineHandle> h = fail("the sync engine didn't start");
  try {
    h = handle.get();
  } catch (const std::future_error&) {
    // The thread ended without an answer.
  }
  if (!h) {
    self->join();
    return fail(std::move(h).error());
  }
  self->handle_ = std::move(*h);
  return self;
}

Result<std::unique_ptr<EngineThread>> EngineThread::start(AgentConfig config,
                                                          std::optional<std::string> token,
                                                          EngineOptions options) {
  return start(real_engine(std::move(config), std::move(token), std::move(options)));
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

void EngineThread::detach() {
  if (thread_.joinable()) thread_.detach();
}

}  // namespace zorv::engine
