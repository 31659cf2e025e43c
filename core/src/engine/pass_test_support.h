// Helpers of the tests of the mirror, the sync pass and the comparison.
#pragma once

#include <gtest/gtest.h>

#include <ostream>
#include <string>
#include <vector>

#include "engine/records.h"
#include "state/db.h"

namespace zorv::engine {

inline void PrintTo(const PendingEntry& e, std::ostream* os) {
  *os << (e.kind == PendingEntry::Folder ? "folder(\"" : "file(\"") << e.rel << "\")";
}

namespace testing {

// Every mirror row as one text, by id.
inline std::vector<std::string> mirror_rows(StateDb& db) {
  Result<std::vector<std::string>> rows = db.query_all(
      "SELECT id || ' ' || path || ' ' || kind || ' ' || size || ' ' || mtime || ' ' || etag "
      "|| ' ' || coalesce(hash, '-') FROM remote ORDER BY id",
      {}, [](const Row& r) { return r.text(0); });
  EXPECT_TRUE(rows) << rows.error().text();
  return rows ? *rows : std::vector<std::string>{};
}

}  // namespace testing
}  // namespace zorv::engine
