// The test server's sync space: a real tree of folders and files whose contents are
// kept on disk by SHA-256, item ids that survive renames and moves, etags that change
// with the content, and a change history read with opaque cursors.
//
// Every method takes the store's lock; callers may share one store between threads.
#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>
#include <tl/expected.hpp>

#include "util.h"

namespace zorv::testserver {

// A refusal, answered as {"error": {"code", "message"}} with the status.
struct Refusal {
  int status = 400;
  std::string code;
  std::string message;
};

template <class T>
using Outcome = tl::expected<T, Refusal>;

inline tl::unexpected<Refusal> refuse(int status, std::string code, std::string message) {
  return tl::unexpected(Refusal{status, std::move(code), std::move(message)});
}

struct Node {
  std::string id;
  std::string parent;  // the folder's id; empty for the root
  std::string name;
  bool dir = false;
  uint64_t size = 0;
  int64_t mtime = 0;
  std::string etag;
  std::string sha256;                           // files: the content's hash
  std::map<std::string, std::string> children;  // folders: name -> id
};

struct ChangePage {
  std::vector<std::string> changed;  // ids of items that exist, in history order
  std::vector<std::string> deleted;  // ids of items that are gone
  std::string cursor;
  bool has_more = false;
};

struct StoreSettings {
  bool hashes_in_entries = true;      // whether entries carry "hash"
  std::string cursor_prefix = "c1:";  // cursors are {prefix}{epoch}.{seq}
  std::string page_prefix = "p1:";    // page tokens are {prefix}{base64(folder id:offset)}
  // A deleted folder appears in the change feed alone, without the items it held, as
  // some servers report it.
  bool deletions_top_only = false;
};

class Store {
 public:
  explicit Store(std::filesystem::path data_dir);

  // Drops every item and the whole history; the root stays (with a new id).
  void clear();
  // Called after every change of the tree with the newest cursor, with the store's lock
  // held: it must not wait for another thread that uses the store.
  void set_on_change(std::function<void(const std::string& cursor)> f) {
    Lock l(mu_);
    on_change_ = std::move(f);
  }
  void update_settings(const std::function<void(StoreSettings&)>& change) {
    Lock l(mu_);
    change(settings_);
  }

  // Item records as the client reads them.
  nlohmann::json entry_json(const std::string& id) const;
  std::optional<std::string> resolve(const std::string& path) const;
  std::optional<Node> node(const std::string& id) const;
  std::string path_of(const std::string& id) const;
  // Every item but the root, in path order.
  std::vector<std::string> all_ids() const;
  // A folder's children, in name order.
  Outcome<std::vector<std::string>> children(const std::string& dir_id) const;

  // Blobs.
  std::string store_blob(const std::string& bytes);
  // A fresh file name among the blobs, for content written before it is kept.
  std::filesystem::path new_blob_file() const;
  // Keeps the file (from new_blob_file) as the blob of `sha256`, which the caller
  // computed from its bytes.
  void keep_blob(const std::filesystem::path& file, const std::string& sha256);
  std::filesystem::path blob_path(const std::string& sha256) const;
  bool has_blob(const std::string& sha256) const;

  // Changes made through the interface.
  Outcome<std::string> mkdir(const std::string& parent_path, const std::string& name,
                             bool fail_on_conflict);
  Outcome<std::string> rename(const std::string& id, const std::string& name);
  Outcome<std::vector<std::string>> move(const std::vector<std::string>& ids,
                                         const std::string& to_parent_path, bool fail_on_conflict);
  Outcome<void> remove(const std::vector<std::string>& ids);
  // Places content stored as a blob at parent/name; replaces a file there (keeping its
  // id) when `if_match` is its etag, or without `if_match` unless `fail_on_conflict`.
  Outcome<std::string> place_file(const std::string& parent_path, const std::string& name,
                                  const std::string& sha256, uint64_t size, int64_t mtime,
                                  bool fail_on_conflict,
                                  const std::optional<std::string>& if_match);

  // Changes made by tests: parents are created as needed.
  std::string mkdirs(const std::string& path);
  std::string put_file(const std::string& path, const std::string& bytes, int64_t mtime);

  // The change history.
  std::string latest_cursor() const;
  Outcome<ChangePage> changes_since(const std::string& cursor, size_t limit) const;
  // Forgets the history: every cursor given out so far is answered 410.
  void reset_history();

  // Page tokens of folder listings.
  std::string page_token(const std::string& dir_id, size_t offset) const;
  std::optional<size_t> page_offset(const std::string& token, const std::string& dir_id) const;

 private:
  using Lock = std::lock_guard<std::recursive_mutex>;
  Node* find(const std::string& id);
  const Node* find(const std::string& id) const;
  std::string new_id();
  void log(const std::string& id);
  void log_subtree(const std::string& id);
  bool is_ancestor(const std::string& ancestor, const std::string& id) const;
  std::string content_etag(const std::string& sha256);
  Outcome<std::string> dir_at(const std::string& path) const;
  // The folder at `parent_path`, when it exists and `name` may be made in it.
  Outcome<Node*> parent_for(const std::string& parent_path, const std::string& name);
  // Adds `n` as `name` in `parent` with a new id, and logs it.
  std::string add_child(Node& parent, const std::string& name, Node n);
  void drop_subtree(const std::string& id);

  mutable std::recursive_mutex mu_;
  std::filesystem::path blobs_;
  StoreSettings settings_;
  std::function<void(const std::string&)> on_change_;
  std::map<std::string, Node> nodes_;
  std::string root_;
  uint64_t next_id_ = 1;
  uint64_t version_ = 1;
  // History: (seq, id); seq counts from 1; everything at or below floor_ is forgotten.
  std::vector<std::pair<uint64_t, std::string>> history_;
  uint64_t seq_ = 0;
  uint64_t floor_ = 0;
  uint64_t epoch_ = 1;
};

}  // namespace zorv::testserver
