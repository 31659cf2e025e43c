/*
 * Groups recorded results into one transaction and takes the database's own transaction state as
 * the sign that a batch is open. No timer runs here, so a caller that stops recording has to watch
 * due() and commit.
 */
#include "engine/base/record_batch.h"

#include "engine/base/log.h"

namespace zorv::engine {

RecordBatch::~RecordBatch() {
  Result<void> done = commit();
  if (!done) engine_log().warn("couldn't record the last results: {}", done.error().text());
}

void RecordBatch::open() {
  // Anyone may have committed meanwhile (a session kept before its parts go up).
  if (db_.in_transaction()) return;
  // A commit made directly on the database leaves the old count behind, so it is reset here.
  results_ = 0;
  opened_ = clock_.now();
  Result<void> begun = db_.begin();
  if (!begun) engine_log().warn("recording one result at a time: {}", begun.error().text());
}

Result<void> RecordBatch::recorded(std::size_t n) {
  if (!db_.in_transaction()) return {};
  results_ += n;
  if (results_ < most_ && clock_.now() < opened_ + longest_) return {};
  return commit();
}

std::optional<runtime::Millis> RecordBatch::due() const {
  if (!db_.in_transaction()) return std::nullopt;
  return opened_ + longest_;
}

Result<void> RecordBatch::commit() {
  if (!db_.in_transaction()) return {};
  results_ = 0;
  return db_.commit();
}

}  // namespace zorv::engine
