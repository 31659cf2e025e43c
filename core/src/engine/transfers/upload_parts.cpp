/*
 * Sends the parts a session still lacks, several at a time. Each finished part makes room for the
 * next, and its length goes to on_part. The first failure or a waiting command stops the rest, and
 * every task has ended before the function returns.
 */
#include "engine/transfers/upload_parts.h"

#include <optional>
#include <utility>
#include <vector>

#include "engine/base/engine.h"
#include "runtime/join_set.h"

namespace zorv::engine {

runtime::Task<Result<void>> send_missing_parts(JobEnv env, api::ApiClient api,
                                               api::UploadSession session,
                                               std::filesystem::path path, uint64_t size,
                                               PartSent on_part,
                                               runtime::SharedFlag command_waiting) {
  // Checked against the file size before any part range is computed from the session.
  ZORV_CO_TRY(api::check_upload_session(session, size));
  const std::vector<uint64_t> missing = api::missing_parts(session);
  runtime::JoinSet<Result<uint64_t>> running(env.executor);
  std::size_t next = 0;
  std::optional<Error> failure;
  for (;;) {
    while (next < missing.size() && running.size() < kPartsAtOnce) {
      // Looked at only before a part starts, so a command waits at most until one running part
      // ends.
      if (command_waiting && command_waiting->load()) {
        failure = interrupted_error();
        break;
      }
      const uint64_t index = missing[next++];
      running.spawn([api, session, index, path, size]() -> runtime::Task<Result<uint64_t>> {
        Result<void> sent = co_await api::upload_part(api, session, index, path, size);
        if (!sent) co_return tl::unexpected(std::move(sent).error());
        co_return api::part_range(session, size, index).length;
      });
    }
    if (failure) break;
    std::optional<Result<Result<uint64_t>>> ended = co_await running.join_next();
    // Nothing runs and nothing is left to start, which also covers a session with no missing
    // parts.
    if (!ended) co_return Result<void>();
    if (!*ended) {
      failure = std::move(*ended).error();
      break;
    }
    if (!**ended) {
      failure = std::move(**ended).error();
      break;
    }
    if (on_part) on_part(***ended);
  }
  // The parts still in flight are stopped, and their ends awaited, so that none of
  // this upload's requests outlives the send.
  running.abort_all();
  while (co_await running.join_next()) {
  }
  // Each break above sets failure first, so it holds a value here.
  co_return tl::unexpected(std::move(*failure));
}

}  // namespace zorv::engine
