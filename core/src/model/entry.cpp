/*
 * Turns parsed JSON into Entry records and maps an item's kind to and from its words. read_entry
 * binds keys to the fields of a local Entry through a RecordReader and then runs it. The list and
 * wrapper readers build on read_entry, and the reply readers start from the raw body.
 */
#include "model/entry.h"

namespace zorv {

std::string_view kind_word(EntryKind k) { return k == EntryKind::Dir ? "dir" : "file"; }

// More lenient than read_kind: "folder" becomes File here but is an error in a reply.
EntryKind kind_from_db(std::string_view text) {
  return text == "dir" ? EntryKind::Dir : EntryKind::File;
}

namespace {
Result<void> read_kind(const json::Value& v, EntryKind& out) {
  if (v.type != json::Value::Type::String) {
    return tl::unexpected(json::invalid_type(v, "`file` or `dir`"));
  }
  if (v.text == "file") {
    out = EntryKind::File;
  } else if (v.text == "dir") {
    out = EntryKind::Dir;
  } else {
    return tl::unexpected(
        json::read_error("unknown variant `" + v.text + "`, expected `file` or `dir`", v.pos));
  }
  return {};
}
}  // namespace

Result<Entry> read_entry(const json::Value& v) {
  Entry e;
  json::RecordReader r("Entry");
  // The handlers hold references into e, so e must outlive the read. The order of these calls
  // decides which missing key is reported first.
  r.text("id", e.id)
      .opt_text("parentId", e.parent_id)
      .text("name", e.name)
      .text("path", e.path)
      .required("type", [&e](const json::Value& x) { return read_kind(x, e.kind); })
      .u64("size", e.size)
      .i64("mtime", e.mtime)
      .text("etag", e.etag)
      .opt_text("hash", e.hash);
  ZORV_TRY(r.read(v));
  return e;
}

Result<std::vector<Entry>> read_entry_list(const json::Value& v) {
  return json::read_list<Entry>(v, read_entry);
}

// `record` only names the expected struct in the error for a value that is not an object.
Result<Entry> read_item_wrapper(const json::Value& v, std::string record) {
  Entry e;
  json::RecordReader r(std::move(record));
  r.required("item", [&e](const json::Value& x) -> Result<void> {
    ZORV_ASSIGN_OR_RETURN(e, read_entry(x));
    return {};
  });
  ZORV_TRY(r.read(v));
  return e;
}

Result<Entry> read_item_reply(std::string_view body) {
  return json::read_body(body, [](const json::Value& v) { return read_item_wrapper(v, "Item"); });
}

Result<std::vector<Entry>> read_items_reply(std::string_view body) {
  return json::read_body(body, [](const json::Value& v) -> Result<std::vector<Entry>> {
    std::vector<Entry> items;
    json::RecordReader r("Items");
    r.required("items", [&items](const json::Value& x) -> Result<void> {
      ZORV_ASSIGN_OR_RETURN(items, read_entry_list(x));
      return {};
    });
    ZORV_TRY(r.read(v));
    return items;
  });
}

}  // namespace zorv
