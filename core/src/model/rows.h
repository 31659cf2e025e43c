// The three views of one item that the engine compares: the last synced state
// (`BaseRow`), the mirror of the server item seen from a pair (`RemoteRow`), and what
// a local scan found (`LocalEntry`). Plain values, shared by the state database, the
// local-file helpers, the planner and the engine.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "model/entry.h"

namespace zorv {

// The last synced state of one item of a pair (one row of table base, without its
// pair column).
struct BaseRow {
  std::string rel;
  EntryKind kind = EntryKind::File;
  std::string item_id;
  std::string etag;
  std::optional<std::string> hash;
  int64_t size = 0;
  int64_t mtime = 0;
  std::optional<std::string> file_id;  // the local item's identity, as text
  std::optional<std::string> conflict_id;
  bool local_only = false;

  bool operator==(const BaseRow&) const = default;
};

// One mirrored server item seen from a pair: its rel under the pair's server folder.
struct RemoteRow {
  std::string rel;
  std::string id;
  EntryKind kind = EntryKind::File;
  uint64_t size = 0;
  int64_t mtime = 0;
  std::string etag;
  std::optional<std::string> hash;

  bool operator==(const RemoteRow&) const = default;
};

// One local item found by a scan. Folders have size 0 and mtime 0.
struct LocalEntry {
  std::string rel;
  std::optional<std::string> hash;     // filled in by the comparison when read
  std::optional<std::string> file_id;  // the item's identity, as text, when known
  uint64_t size = 0;
  int64_t mtime = 0;  // ms since 1970; 0 for a time before 1970
  bool is_dir = false;

  bool operator==(const LocalEntry&) const = default;
};

}  // namespace zorv
