// Server items: the `Entry` record every file-tree, listing, upload and change-feed
// reply carries, and the readers of the one-item and item-list replies.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "model/error.h"
#include "model/json_read.h"

namespace zorv {

// A file or a folder; written "file" and "dir" in JSON and in the state database.
enum class EntryKind { File, Dir };

// "file" or "dir".
std::string_view kind_word(EntryKind k);
// The state database's reading: a folder only when the text is exactly "dir".
EntryKind kind_from_db(std::string_view text);

struct Entry {
  std::string id;
  std::optional<std::string> parent_id;
  std::string name;
  std::string path;
  EntryKind kind = EntryKind::File;
  uint64_t size = 0;
  int64_t mtime = 0;
  std::string etag;
  std::optional<std::string> hash;

  bool operator==(const Entry&) const = default;
};

// Readers by the common record rules (see json_read.h).
Result<Entry> read_entry(const json::Value& v);
Result<std::vector<Entry>> read_entry_list(const json::Value& v);
// `{"item": Entry}`: the reply of the one-item endpoints (and the `Done`/`Placed`
// wrappers of uploads and copies).
Result<Entry> read_item_reply(std::string_view body);
// `{"items": [Entry...]}`.
Result<std::vector<Entry>> read_items_reply(std::string_view body);
// The item under `item` of an already-parsed wrapper object.
Result<Entry> read_item_wrapper(const json::Value& v, std::string record);

}  // namespace zorv
