#include "engine/engine_thread.h"

#include <chrono>
#include <exception>
#include <filesystem>
#include <future>
#include <optional>
#include <system_error>
#include <utility>

#include <spdlog/spdlog.h>

#include "engine/base/engine.h"
#include "engine/base/log.h"
#include "engine/base/status.h"
#include "engine/transfers/worker_set.h"
#include "platform/file_io.h"
#include "platform/fs.h"
#include "platform/system.h"
#include "runtime/join_set.h"
#include "state/db.h"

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

// Whether the folder's state.db is an empty file with no -wal file beside it.
bool fresh_state_db(const std::filesystem::path& folder) {
  Result<platform::FileAttrs> db = platform::stat_path(folder / "state.db", platform::Follow::No);
  if (!db || db->kind != platform::FileKind::File || db->size != 0) return false;
  Result<platform::FileAttrs> wal =
      platform::stat_path(folder / "state.db-wal", platform::Follow::No);
  return !wal && wal.error().os_code() == std::errc::no_such_file_or_directory;
}

}  // namespace

Result<std::optional<std::string>> prepare_state_db(const std::filesystem::path& folder) {
  const std::filesystem::path path = folder / "state.db";
  std::error_code ec;
  if (!std::filesystem::exists(std::filesystem::symlink_status(path, ec))) {
    // An empty file is a database without tables to SQLite; its -wal and -shm files
    // take its permissions.
    std::filesystem::create_directories(folder, ec);
    (void)platform::WriteFile::open(path, platform::WriteMode::Exclusive, 0600);
  }
  // A folder that takes no new file, or a database that can't be written, would fail
  // the first write of the engine's work, far from its cause: it fails the start instead.
  {
    const std::filesystem::path check = folder / "state.db.check";
    Result<platform::WriteFile> probe =
        platform::WriteFile::open(check, platform::WriteMode::Truncate, 0600);
    if (!probe) {
      return fail(std::move(probe).error().wrap("the state folder " + folder.string() +
                                                " can't be written"));
    }
    (void)probe->close();
    (void)platform::remove_file_below({folder, "state.db.check"});
    Result<platform::WriteFile> db =
        platform::WriteFile::open(path, platform::WriteMode::AppendExisting);
    if (!db) return fail(std::move(db).error().wrap("the state database can't be written"));
  }
  // An empty database without a -wal file beside it (one made just now, on a first
  // start) holds nothing that can be damaged: opening it here would write its schema,
  // sync it and take it down again, only for the engine to open it once more.
  if (fresh_state_db(folder)) return std::optional<std::string>();
  std::optional<std::string> damage = state_db_damage(path);
  if (!damage) return std::optional<std::string>();
  const auto at = std::chrono::system_clock::now();
  Result<std::string> aside = platform::move_aside(folder, "state.db", "damaged", at);
  if (!aside) {
    return fail(std::move(aside).error().wrap("the state database can't be read (" + *damage +
                                              ") nor moved aside"));
  }
  for (const char* name : {"state.db-wal", "state.db-shm"}) {
    // A -wal file left beside the fresh database would be taken for its own.
    Result<std::string> moved = platform::move_aside(folder, name, "damaged", at);
    const std::error_code* code = moved ? nullptr : moved.error().find<std::error_code>();
    if (!moved && (code == nullptr || *code != std::errc::no_such_file_or_directory)) {
      engine_log().error("can't move {} aside: {}", name, moved.error().text());
    }
  }
  const std::string text = "The sync state couldn't be read (" + *damage + ") and was kept as " +
                           *aside + "; a fresh one is made, and each folder syncs again by its " +
                           "first-sync choice";
  engine_log().error("{}", text);
  return std::optional<std::string>(text);
}

EngineOpener EngineThreadStart::opener(AgentConfig config, std::optional<std::string> token,
                                       EngineOptions options, ServerEventListener listener) {
  auto args = std::make_shared<
      std::tuple<AgentConfig, std::optional<std::string>, EngineOptions, ServerEventListener>>(
      std::move(config), std::move(token), std::move(options), std::move(listener));
  return [args]() -> Result<OpenedRun> {
    auto& [config, token, options, listener] = *args;
    Result<std::optional<std::string>> set_aside = prepare_state_db(options.state_folder);
    if (!set_aside) return fail(std::move(set_aside).error());
    Result<OpenedEngine> o = open_engine(std::move(config), std::move(token), std::move(options));
    if (!o) return fail(std::move(o).error());
    // Said once, where the page lists what the engine did.
    if (*set_aside) record_activity(o->engine, "", "", "error", **set_aside);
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
      // The engine opens (its database, its folders' watches) beside the runtime starting
      // its threads: on a busy machine each takes tens of milliseconds, and the first
      // sync waits for both. Where no thread can be had for it, it opens here afterwards.
      std::future<Result<OpenedRun>> opening;
      try {
        opening = std::async(std::launch::async, [&open] {
          platform::set_thread_name(kEngineThreadName);
          return open();
        });
      } catch (const std::system_error&) {
      }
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
      Result<OpenedRun> o = opening.valid() ? opening.get() : open();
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
