/*
 * Decides whether a transfer job may start, books what it uses under its action index, runs it as
 * a task and gives the booking back when the task has ended with an output. The expected order is
 * job_must_wait, start_job, then one of the collecting functions, since start_job checks no limit
 * itself. Running jobs report through two channels, one for opened sessions and one for finished
 * bodies, and the collecting functions drain these as they wait for ended tasks. The functions at
 * the end keep the byte counts of a session upload and publish them.
 */
#include "engine/transfers/worker_set.h"

#include <utility>

#include "engine/transfers/job_runner.h"
#include "model/rel.h"

namespace zorv::engine {

namespace {

// The test goes one way: with "a/b" in flight, "a/b" and "a/b/c" are blocked, while the parent "a"
// and the sibling "a/bc" are not.
bool folder_blocked(const WorkerSet& set, const std::string& rel) {
  for (const auto& [index, busy] : set.folders_in_flight) {
    if (rel_in_subtree(rel, busy)) return true;
  }
  return false;
}

// Sessions go up two at a time, each opening one: a few slots never fill.
constexpr std::size_t kSessionSlots = 2 * kMostSessionUploads;

// An empty `keep` is skipped because calling an empty std::function throws; the notification must
// come last, as it lets the upload go on.
void keep_one(const NewSession& s, const KeepSession& keep) {
  if (keep) keep(s);
  s.kept->notify();
}

// Erasing an index that was never booked does nothing, so jobs of every kind can be released the
// same way.
void release(WorkerSet& set, uint64_t index) {
  set.folders_in_flight.erase(index);
  set.session_uploads.erase(index);
  set.settling.erase(index);
  auto booked = set.bytes_by_job.find(index);
  if (booked != set.bytes_by_job.end()) {
    // The total is unsigned, so the subtraction is capped to stop at 0 instead of wrapping round.
    set.bytes_in_flight -= std::min(set.bytes_in_flight, booked->second);
    set.bytes_by_job.erase(booked);
  }
}

}  // namespace

WorkerSet::WorkerSet(JobEnv e) : env(e), jobs(e.executor) {
  auto sessions = runtime::Channel<NewSession>::make(kSessionSlots);
  sessions_tx = std::move(sessions.sender);
  sessions_rx = std::move(sessions.receiver);
  // Each job tells once at most, so a slot for every job the set can hold never fills.
  auto bodies = runtime::Channel<uint64_t>::make(kMostJobs + kMostSettling);
  bodies_tx = std::move(bodies.sender);
  bodies_rx = std::move(bodies.receiver);
}

bool job_must_wait(const WorkerSet& set, const TransferJob& job) {
  if (set.jobs.size() >= kMostJobs + kMostSettling) return true;
  // Settling jobs are taken off the count: 40 jobs with 8 settling leave 32 and the job waits,
  // with 9 they leave 31 and it may start.
  if (set.jobs.size() - std::min(set.jobs.size(), set.settling.size()) >= kMostJobs) return true;
  if (std::optional<uint64_t> size = job_size(job); size && *size > 0) {
    // With 20 MiB booked, a job of 12 MiB reaches the limit exactly and is admitted; one byte more
    // waits. With nothing booked the sum isn't looked at, or a job above the limit could never
    // start.
    if (set.bytes_in_flight > 0 && *size + set.bytes_in_flight > kMostBytesInFlight) return true;
  }
  if (std::holds_alternative<SessionUploadJob>(job) &&
      set.session_uploads.size() >= kMostSessionUploads) {
    return true;
  }
  if (const auto* folder = std::get_if<FolderJob>(&job)) return folder_blocked(set, folder->rel);
  return false;
}

// The index must not belong to a job still booked: its entry in bytes_by_job would be overwritten
// while bytes_in_flight counted both sizes.
void start_job(WorkerSet& set, uint64_t index, TransferJob job, api::ApiClient client) {
  if (std::optional<uint64_t> size = job_size(job); size && *size > 0) {
    set.bytes_by_job[index] = *size;
    set.bytes_in_flight += *size;
  }
  if (auto* up = std::get_if<SessionUploadJob>(&job)) {
    set.session_uploads.insert(index);
    up->opened = set.sessions_tx;
  }
  if (const auto* folder = std::get_if<FolderJob>(&job)) set.folders_in_flight[index] = folder->rel;
  if (auto* down = std::get_if<DownloadJob>(&job)) {
    down->body_in = [tx = set.bodies_tx, index]() mutable { (void)tx.try_send(uint64_t{index}); };
  }

  // The job moves into the task here, so its channel ends have to be attached before this point.
  set.jobs.spawn([env = set.env, index, job = std::move(job),
                  client = std::move(client)]() mutable -> runtime::Task<JobOutput> {
    co_return co_await run_job(env, std::move(client), index, std::move(job));
  });
}

namespace {

// The output of a task that ended, its bookings released. A task that ended without a
// result names no action: its bookings stay, and the pass starts no further job after
// this error.
std::optional<Result<JobOutput>> settle(WorkerSet& set, std::optional<Result<JobOutput>> next) {
  if (!next) return std::nullopt;
  // A job tells before it ends: taken now, its word can't outlive its release.
  note_bodies_in(set);
  if (!*next) return Result<JobOutput>(tl::unexpect, transfer_stopped_error(next->error()));
  release(set, (*next)->index);
  return next;
}

}  // namespace

runtime::Task<std::optional<Result<JobOutput>>> collect_finished_job(WorkerSet& set,
                                                                     KeepSession keep) {
  for (;;) {
    auto fired =
        co_await runtime::select(runtime::on_join(set.jobs), runtime::on_value(set.sessions_rx),
                                 runtime::on_value(set.bodies_rx));
    if (fired.index() == 0) co_return settle(set, std::move(std::get<0>(fired)));
    if (fired.index() == 2) {
      set.settling.insert(std::get<2>(fired));
      // The caller sees the same empty result as for an empty set and tells the two apart by
      // looking at `jobs`.
      co_return std::nullopt;
    }
    keep_one(std::get<1>(fired), keep);
  }
}

runtime::Task<Collected> collect_finished_job_until(WorkerSet& set, KeepSession keep,
                                                    runtime::Clock& clock, runtime::Millis at) {
  for (;;) {
    auto fired =
        co_await runtime::select(runtime::on_join(set.jobs), runtime::on_value(set.sessions_rx),
                                 runtime::on_deadline(clock, at), runtime::on_value(set.bodies_rx));
    if (fired.index() == 0) co_return settle(set, std::move(std::get<0>(fired)));
    if (fired.index() == 2) co_return runtime::Timeout{};
    // The deadline takes index 2 in this select, so a finished body arrives as 3 here.
    if (fired.index() == 3) {
      set.settling.insert(std::get<3>(fired));
      co_return std::optional<Result<JobOutput>>();
    }
    keep_one(std::get<1>(fired), keep);
  }
}

std::optional<Result<JobOutput>> take_finished_job(WorkerSet& set, const KeepSession& keep) {
  keep_opened_sessions(set, keep);
  note_bodies_in(set);
  // The outer optional says whether a task was there to take; the inner one is what settle
  // expects.
  std::optional<std::optional<Result<JobOutput>>> ended = set.jobs.try_join();
  if (!ended) return std::nullopt;
  return settle(set, std::move(*ended));
}

void note_bodies_in(WorkerSet& set) {
  while (std::optional<uint64_t> index = set.bodies_rx.try_receive()) set.settling.insert(*index);
}

void keep_opened_sessions(WorkerSet& set, const KeepSession& keep) {
  while (std::optional<NewSession> s = set.sessions_rx.try_receive()) keep_one(*s, keep);
}

Error transfer_stopped_error(const Error& failure) {
  return Error("a transfer stopped unexpectedly: " + failure.text());
}

TransferMeter start_transfer_progress(std::string pair, std::string rel,
                                      const api::UploadSession& session, uint64_t size,
                                      ProgressHandles handles) {
  uint64_t already = 0;
  for (uint64_t part : session.received_parts) {
    already += api::part_range(session, size, part).length;
  }
  TransferProgress now{pair, rel, true, already, size};
  handles.transfer.send(std::optional<TransferProgress>(std::move(now)));
  // The meter holds atomics and can't be copied or moved, so it is built directly in the caller's
  // object.
  return TransferMeter{std::move(pair), std::move(rel), std::move(handles), size, already, 0};
}

void add_transfer_bytes(TransferMeter& meter, uint64_t n) {
  // fetch_add returns the old value; adding `n` gives the count after this call.
  const uint64_t done = meter.done.fetch_add(n) + n;
  meter.sent.fetch_add(n);
  meter.handles.progress.modify([n](std::optional<Progress>& p) {
    if (!p) return false;
    p->bytes_moving += n;
    return true;
  });
  TransferProgress now{meter.pair, meter.rel, true, done, meter.total};
  meter.handles.transfer.send(std::optional<TransferProgress>(std::move(now)));
}

void end_transfer_progress(TransferMeter& meter, bool take_back) {
  meter.handles.transfer.modify([&meter](std::optional<TransferProgress>& t) {
    if (!t || t->pair != meter.pair || t->rel != meter.rel) return false;
    t.reset();
    return true;
  });
  // Only `sent` is taken back, because the parts held at the start never entered bytes_moving.
  if (take_back) take_back_moving_bytes(meter.handles, meter.sent.load());
}

void take_back_moving_bytes(ProgressHandles& handles, uint64_t n) {
  if (n == 0) return;
  handles.progress.modify([n](std::optional<Progress>& p) {
    if (!p) return false;
    p->bytes_moving -= std::min(p->bytes_moving, n);
    return true;
  });
}

}  // namespace zorv::engine
