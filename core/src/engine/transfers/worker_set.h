// The running transfer jobs of one pair pass, the admission rule that keeps them within
// the engine's limits, and the byte meter of a session upload that feeds the progress
// the user sees.
//
// A WorkerSet belongs to the task of the pass that made it: admission, booking and
// collecting happen there one after another, so its fields need no lock. Dropping the
// set cancels every job still in it.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <variant>
#include <vector>

#include "api/client.h"
#include "api/uploads.h"
#include "engine/transfers/transfer_job.h"
#include "model/error.h"
#include "runtime/clock.h"
#include "runtime/join_set.h"
#include "runtime/select.h"

namespace zorv::engine {

inline constexpr std::size_t kMostJobs = 32;
// Downloads whose whole body is in and which are still writing, syncing and installing
// it: they need no connection, so they leave their place among the 32 to the next
// transfer, up to this many more.
inline constexpr std::size_t kMostSettling = kMostJobs;
inline constexpr uint64_t kMostBytesInFlight = 32ull * 1024 * 1024;
inline constexpr std::size_t kMostSessionUploads = 2;

struct WorkerSet {
  explicit WorkerSet(JobEnv env);

  JobEnv env;
  // Every job started and not yet collected, ended or not.
  runtime::JoinSet<JobOutput> jobs;
  std::map<uint64_t, std::string> folders_in_flight;  // action index -> folder rel
  std::set<uint64_t> session_uploads;                 // action indexes of session uploads
  std::map<uint64_t, uint64_t> bytes_by_job;          // action index -> booked bytes
  uint64_t bytes_in_flight = 0;                       // sum of bytes_by_job
  std::set<uint64_t> settling;  // action indexes of downloads whose body is all in
  // Where running downloads tell that their body is all in, as it comes in.
  runtime::Sender<uint64_t> bodies_tx;
  runtime::Receiver<uint64_t> bodies_rx;
  // The sessions that running uploads open, as they open them.
  runtime::Sender<NewSession> sessions_tx;
  runtime::Receiver<NewSession> sessions_rx;
};

// Whether the job must wait for a running one to end: 32 jobs are in the set besides
// those settling (64 in all at most); or it books bytes and would take the bytes in
// flight above 32 MiB while other bytes are booked (a bigger job runs alone); or it is a
// session upload and 2 run; or it is a folder job and its rel or a folder above it is
// still being created.
bool job_must_wait(const WorkerSet& set, const TransferJob& job);

// Books the job under its action index and starts it as a task of the set.
void start_job(WorkerSet& set, uint64_t index, TransferJob job, api::ApiClient client);

// What the caller does with a session a running upload opened (keep it in the database)
// before that upload may go on. The session's `kept` is notified afterwards in any case.
using KeepSession = std::function<void(const NewSession&)>;

// Waits for the next job to end, releases its bookings and gives its output; nothing,
// at once, when no job is in the set, and nothing as soon as a download's body is all
// in (it is then settling: admission may have room). Sessions that uploads open
// meanwhile are handed to `keep` as they come. A task that ended without a result
// (cancelled, or it threw) gives transfer_stopped_error.
runtime::Task<std::optional<Result<JobOutput>>> collect_finished_job(WorkerSet& set,
                                                                     KeepSession keep = {});

// The same, waiting only until `clock` reaches `at`: then a Timeout, and the set is as
// it was.
using Collected = std::variant<std::optional<Result<JobOutput>>, runtime::Timeout>;
runtime::Task<Collected> collect_finished_job_until(WorkerSet& set, KeepSession keep,
                                                    runtime::Clock& clock, runtime::Millis at);

// A job that has ended, taken out of the set with its bookings released, without
// waiting: nothing while none has ended. Sessions opened meanwhile go to `keep` first.
std::optional<Result<JobOutput>> take_finished_job(WorkerSet& set, const KeepSession& keep);

// Notes every download whose body came in since the last look as settling, without
// waiting.
void note_bodies_in(WorkerSet& set);

// Hands every session opened since the last look to `keep`, without waiting.
void keep_opened_sessions(WorkerSet& set, const KeepSession& keep);

// "a transfer stopped unexpectedly: {}" with the task failure's text.
Error transfer_stopped_error(const Error& failure);

// The byte meter of one running session upload.
struct TransferMeter {
  std::string pair;
  std::string rel;
  ProgressHandles handles;
  uint64_t total = 0;
  std::atomic<uint64_t> done;  // bytes the server holds of the file
  std::atomic<uint64_t> sent;  // bytes sent by this run
};

// Opens the meter of an upload whose session already holds some parts, and publishes
// it as the current transfer. The pass's Progress is not touched: bytes the server
// already had are not moving.
TransferMeter start_transfer_progress(std::string pair, std::string rel,
                                      const api::UploadSession& session, uint64_t size,
                                      ProgressHandles handles);
// `n` more bytes were sent: counted in the meter and in the pass's bytesMoving (when a
// pass is in progress), and published as the current transfer. Safe from any thread.
void add_transfer_bytes(TransferMeter& meter, uint64_t n);
// The upload ended: the current transfer is cleared when it still shows this one. With
// `take_back`, the bytes this run sent leave bytesMoving again (a job leaves that to
// whoever collects it, through its job_bytes).
void end_transfer_progress(TransferMeter& meter, bool take_back);
// Lowers bytesMoving of the pass in progress by `n`, not below 0.
void take_back_moving_bytes(ProgressHandles& handles, uint64_t n);

}  // namespace zorv::engine
