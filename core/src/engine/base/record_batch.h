// The results of finished transfer jobs are recorded in batches: one transaction of the
// state database holds the rows of up to kBatchResults results, or of those recorded
// within kBatchTime of the batch's first, whichever comes first. That spares a commit
// (its locks and log writes) per statement; the rows are the ones written one by one.
//
// A crash loses at most the open batch. Every result in it describes a file that is
// then on both sides with the same content (or a folder on both sides), which the next
// pass finds and records without a transfer.
#pragma once

#include <cstddef>
#include <optional>

#include "model/error.h"
#include "runtime/clock.h"
#include "state/db.h"

namespace zorv::engine {

inline constexpr std::size_t kBatchResults = 300;
inline constexpr runtime::Millis kBatchTime{100};

// The same for the hashes a pass reads: they only spare reading a file again, so more
// of them may wait for a commit, which then writes each page they fill once.
inline constexpr std::size_t kBatchHashes = 1000;
inline constexpr runtime::Millis kBatchHashTime{250};

class RecordBatch {
 public:
  RecordBatch(StateDb& db, runtime::Clock& clock, std::size_t most = kBatchResults,
              runtime::Millis longest = kBatchTime)
      : db_(db), clock_(clock), most_(most), longest_(longest) {}
  RecordBatch(const RecordBatch&) = delete;
  RecordBatch& operator=(const RecordBatch&) = delete;
  // Commits what is open; a failure is only logged (the results are found again).
  ~RecordBatch();

  // Before a result is recorded: opens a batch when none is. When the transaction can't
  // be opened the result is recorded statement by statement.
  void open();
  // After `n` results were recorded: commits when the batch is full or due.
  Result<void> recorded(std::size_t n = 1);
  // When the open batch is to be committed at the latest; nothing when none is open.
  std::optional<runtime::Millis> due() const;
  // Commits the open batch, if any: before work that is not the recording of results,
  // and at the end of the pass.
  Result<void> commit();

 private:
  StateDb& db_;
  runtime::Clock& clock_;
  std::size_t most_;
  runtime::Millis longest_;
  std::size_t results_ = 0;
  runtime::Millis opened_{0};
};

}  // namespace zorv::engine
