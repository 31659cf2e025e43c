// Helpers of the tests of the mirror, the sync pass and the comparison.
#pragma once

#include <gtest/gtest.h>

#include <filesystem>
#include <optional>
#include <ostream>
#include <string>
#include <vector>

#include "engine/records.h"
#include "localfs/identity.h"
#include "model/rows.h"
#include "platform/fs.h"
#include "state/db.h"

namespace zorv::engine {

inline void PrintTo(const PendingEntry& e, std::ostream* os) {
  *os << (e.kind == PendingEntry::Folder ? "folder(\"" : "file(\"") << e.rel << "\")";
}

namespace testing {

// The base row of the item at `path` as it is on disk now, synced with the server item
// "i:{rel}" (etag "e:{rel}"); a file's row holds `hash`. None when the item is missing.
inline std::optional<BaseRow> base_row_on_disk(const std::filesystem::path& path,
                                               const std::string& rel, const std::string& hash) {
  Result<platform::FileAttrs> attrs = platform::stat_path(path, platform::Follow::No);
  if (!attrs) return std::nullopt;
  const bool dir = attrs->kind == platform::FileKind::Dir;
  BaseRow b;
  b.rel = rel;
  b.kind = dir ? EntryKind::Dir : EntryKind::File;
  b.item_id = "i:" + rel;
  b.etag = "e:" + rel;
  if (!dir) {
    b.size = static_cast<int64_t>(attrs->size);
    b.mtime = attrs->mtime_ms;
    b.hash = hash;
  }
  if (std::optional<FileIdentity> id = file_identity(path)) b.file_id = id->text();
  return b;
}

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
