/*
 * Keeps a tree of folders and files as a flat map of nodes by id, where each node names its parent
 * and each folder maps child names to ids. File contents lie outside the tree as blobs named by
 * their hash, so a blob is stored first and a node then refers to it. Changes to items append
 * sequence numbers to a history, which clients read page by page through cursors. Paths are worked
 * out from parent links when asked for, so renames and moves touch few nodes. The lock is
 * recursive because locked methods call one another.
 */
#include "store.h"

#include <algorithm>
#include <cstring>
#include <functional>
#include <stdexcept>

#include "files.h"

namespace zorv::testserver {
namespace {

constexpr char kB64[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";

// Three bytes become four characters; the loop stops with one or two bytes left, which are padded
// with "==" or "=". So "it1x:0", six bytes, gives eight characters and no padding.
std::string base64(const std::string& in) {
  std::string out;
  size_t i = 0;
  for (; i + 2 < in.size(); i += 3) {
    uint32_t v = (uint8_t(in[i]) << 16) | (uint8_t(in[i + 1]) << 8) | uint8_t(in[i + 2]);
    for (int s = 18; s >= 0; s -= 6) out += kB64[(v >> s) & 63];
  }
  if (i + 1 == in.size()) {
    uint32_t v = uint8_t(in[i]) << 16;
    out += kB64[(v >> 18) & 63];
    out += kB64[(v >> 12) & 63];
    out += "==";
  } else if (i + 2 == in.size()) {
    uint32_t v = (uint8_t(in[i]) << 16) | (uint8_t(in[i + 1]) << 8);
    out += kB64[(v >> 18) & 63];
    out += kB64[(v >> 12) & 63];
    out += kB64[(v >> 6) & 63];
    out += '=';
  }
  return out;
}

// Collects six bits per character and emits a byte once eight are there. Older bits may overflow
// out of `v`, which is harmless as only the low ones are read. Decoding ends at the first '=', and
// leftover bits are dropped.
std::optional<std::string> unbase64(const std::string& in) {
  std::string out;
  uint32_t v = 0;
  int bits = 0;
  for (char c : in) {
    if (c == '=') break;
    const char* p = std::strchr(kB64, c);
    // strchr also finds the terminator of kB64, so a zero byte would count as index 64 without the
    // second test.
    if (p == nullptr || c == '\0') return std::nullopt;
    v = (v << 6) | static_cast<uint32_t>(p - kB64);
    bits += 6;
    if (bits >= 8) {
      bits -= 8;
      out += static_cast<char>((v >> bits) & 0xFF);
    }
  }
  return out;
}

// Empty pieces are skipped: "/a//b/" gives "a" and "b", while "/" and "" give nothing, which
// callers read as the root.
std::vector<std::string> components(const std::string& path) {
  std::vector<std::string> out;
  size_t i = 0;
  while (i <= path.size()) {
    size_t j = path.find('/', i);
    if (j == std::string::npos) j = path.size();
    if (j > i) out.push_back(path.substr(i, j - i));
    i = j + 1;
  }
  return out;
}

// A slash would make the name unreachable, because paths are split at slashes.
bool valid_name(const std::string& name) {
  return !name.empty() && name != "." && name != ".." && name.find('/') == std::string::npos &&
         name.find('\0') == std::string::npos;
}

}  // namespace

// Blobs already on disk stay; the tree always starts empty, and clear() makes the root the other
// methods count on.
Store::Store(std::filesystem::path data_dir) : blobs_(std::move(data_dir) / "blobs") {
  std::filesystem::create_directories(blobs_);
  clear();
}

// The counters for ids, etags and sequence numbers run on, so nothing handed out before the clear
// is used again. The new root isn't logged.
void Store::clear() {
  Lock l(mu_);
  nodes_.clear();
  history_.clear();
  floor_ = seq_;
  // A cursor at exactly the newest sequence number would still pass the floor check; the new epoch
  // makes it expire too.
  ++epoch_;
  settings_ = StoreSettings{};
  Node root;
  root.id = new_id();
  root.dir = true;
  root.etag = "d." + std::to_string(version_++);
  root_ = root.id;
  nodes_[root.id] = root;
}

std::string Store::new_id() { return "it" + std::to_string(next_id_++) + "x"; }

Node* Store::find(const std::string& id) {
  auto it = nodes_.find(id);
  return it == nodes_.end() ? nullptr : &it->second;
}

const Node* Store::find(const std::string& id) const {
  auto it = nodes_.find(id);
  return it == nodes_.end() ? nullptr : &it->second;
}

// Climbs the parent links, then joins the names in reverse. The root is left out of the chain, so
// it gives "/", and so does an unknown id.
std::string Store::path_of(const std::string& id) const {
  Lock l(mu_);
  std::vector<const Node*> chain;
  for (const Node* n = find(id); n != nullptr && !n->parent.empty(); n = find(n->parent)) {
    chain.push_back(n);
  }
  if (chain.empty()) return "/";
  std::string out;
  for (auto it = chain.rbegin(); it != chain.rend(); ++it) out += "/" + (*it)->name;
  return out;
}

// An unknown id gives JSON null instead of an error.
nlohmann::json Store::entry_json(const std::string& id) const {
  Lock l(mu_);
  const Node* n = find(id);
  if (n == nullptr) return nullptr;
  nlohmann::json e = {{"id", n->id},         {"name", n->name},
                      {"path", path_of(id)}, {"type", n->dir ? "dir" : "file"},
                      {"size", n->size},     {"mtime", n->mtime},
                      {"etag", n->etag}};
  e["parentId"] = n->parent.empty() ? nlohmann::json(nullptr) : nlohmann::json(n->parent);
  if (!n->dir && settings_.hashes_in_entries) e["hash"] = n->sha256;
  return e;
}

std::optional<std::string> Store::resolve(const std::string& path) const {
  Lock l(mu_);
  std::string id = root_;
  for (const std::string& c : components(path)) {
    const Node* n = find(id);
    if (n == nullptr || !n->dir) return std::nullopt;
    auto it = n->children.find(c);
    if (it == n->children.end()) return std::nullopt;
    id = it->second;
  }
  return id;
}

std::optional<Node> Store::node(const std::string& id) const {
  Lock l(mu_);
  const Node* n = find(id);
  if (n == nullptr) return std::nullopt;
  return *n;
}

// Sorting by path puts a folder before everything in it, since its path is a prefix of theirs.
std::vector<std::string> Store::all_ids() const {
  Lock l(mu_);
  std::vector<std::pair<std::string, std::string>> by_path;
  for (const auto& [id, n] : nodes_) {
    if (id != root_) by_path.emplace_back(path_of(id), id);
  }
  std::sort(by_path.begin(), by_path.end());
  std::vector<std::string> out;
  for (auto& p : by_path) out.push_back(p.second);
  return out;
}

Outcome<std::vector<std::string>> Store::children(const std::string& dir_id) const {
  Lock l(mu_);
  const Node* n = find(dir_id);
  if (n == nullptr) return refuse(404, "not_found", "no such folder");
  if (!n->dir) return refuse(400, "not_a_folder", "that item isn't a folder");
  std::vector<std::string> out;
  for (const auto& [name, id] : n->children) out.push_back(id);
  return out;
}

std::filesystem::path Store::blob_path(const std::string& sha256) const { return blobs_ / sha256; }

bool Store::has_blob(const std::string& sha256) const {
  // The length test also keeps an empty hash from matching, as its path would be the blob folder
  // itself, which exists.
  return sha256.size() == 64 && std::filesystem::exists(blob_path(sha256));
}

// Equal contents share one file, so bytes already stored aren't written again. A failed write
// throws.
std::string Store::store_blob(const std::string& bytes) {
  std::string sha = sha256_hex(bytes);
  if (!has_blob(sha) && !replace_file(blob_path(sha), bytes)) {
    throw std::runtime_error("couldn't write a blob");
  }
  return sha;
}

std::filesystem::path Store::new_blob_file() const { return fresh_name_beside(blobs_ / "new"); }

// Moves the file without copying it, and throws when that fails. No item shows the content until
// place_file is given the hash.
void Store::keep_blob(const std::filesystem::path& file, const std::string& sha256) {
  std::filesystem::rename(file, blob_path(sha256));
}

std::string Store::content_etag(const std::string& sha256) {
  // The version number makes each etag new, even when the same bytes are uploaded twice.
  return sha256.substr(0, 16) + "." + std::to_string(version_++);
}

// The entry is added before the callback runs, so the cursor passed on already covers this change.
void Store::log(const std::string& id) {
  history_.emplace_back(++seq_, id);
  if (on_change_) on_change_(latest_cursor());
}

// Logs a folder before its contents, one entry per item. For a deletion it must run before
// drop_subtree, while the children can still be found.
void Store::log_subtree(const std::string& id) {
  log(id);
  if (const Node* n = find(id)) {
    for (const auto& [name, child] : n->children) log_subtree(child);
  }
}

// An item counts as its own ancestor. The climb ends above the root, whose empty parent id matches
// no node.
bool Store::is_ancestor(const std::string& ancestor, const std::string& id) const {
  for (const Node* n = find(id); n != nullptr; n = find(n->parent)) {
    if (n->id == ancestor) return true;
  }
  return false;
}

// The caller must hold the lock, or the id could vanish between resolve and find.
Outcome<std::string> Store::dir_at(const std::string& path) const {
  std::optional<std::string> id = resolve(path);
  if (!id) return refuse(404, "not_found", "the folder doesn't exist");
  if (!find(*id)->dir) return refuse(409, "not_a_folder", "that item isn't a folder");
  return *id;
}

// An existing folder is returned as it is, without a history entry, unless `fail_on_conflict` is
// set. An existing file is a conflict either way.
Outcome<std::string> Store::mkdir(const std::string& parent_path, const std::string& name,
                                  bool fail_on_conflict) {
  Lock l(mu_);
  auto parent = parent_for(parent_path, name);
  if (!parent) return tl::unexpected(parent.error());
  Node& p = **parent;
  if (auto it = p.children.find(name); it != p.children.end()) {
    if (fail_on_conflict || !find(it->second)->dir) {
      return refuse(409, "already_exists", "an item with this name already exists");
    }
    return it->second;
  }
  Node n;
  n.dir = true;
  n.etag = "d." + std::to_string(version_++);
  return add_child(p, name, std::move(n));
}

// The pointer leads into nodes_ and is good only while the caller holds the lock and the folder
// isn't erased; adding nodes doesn't move it. A missing folder is reported before a bad name.
Outcome<Node*> Store::parent_for(const std::string& parent_path, const std::string& name) {
  auto parent = dir_at(parent_path);
  if (!parent) return tl::unexpected(parent.error());
  if (!valid_name(name)) return refuse(400, "invalid_name", "that name isn't allowed");
  return find(*parent);
}

std::string Store::add_child(Node& parent, const std::string& name, Node n) {
  n.id = new_id();
  n.parent = parent.id;
  n.name = name;
  parent.children[name] = n.id;
  // Copied out because `n` is moved from on the next line.
  std::string id = n.id;
  nodes_[id] = std::move(n);
  log(id);
  return id;
}

// Descendants need no edits, but their paths change with the folder's name, so the whole subtree
// is logged. Ids and etags stay. Renaming an item to its present name succeeds and is logged as
// well.
Outcome<std::string> Store::rename(const std::string& id, const std::string& name) {
  Lock l(mu_);
  Node* n = find(id);
  if (n == nullptr) return refuse(404, "not_found", "no such item");
  if (id == root_) return refuse(400, "bad_request", "the root can't be renamed");
  if (!valid_name(name)) return refuse(400, "invalid_name", "that name isn't allowed");
  Node& p = *find(n->parent);
  if (auto it = p.children.find(name); it != p.children.end() && it->second != id) {
    return refuse(409, "already_exists", "an item with this name already exists");
  }
  // The old key must go while n->name still holds it.
  p.children.erase(n->name);
  n->name = name;
  p.children[name] = id;
  log_subtree(id);
  return id;
}

Outcome<std::vector<std::string>> Store::move(const std::vector<std::string>& ids,
                                              const std::string& to_parent_path,
                                              bool fail_on_conflict) {
  Lock l(mu_);
  auto to = dir_at(to_parent_path);
  if (!to) return tl::unexpected(to.error());
  // Everything is checked before anything moves, so a refusal here leaves the tree as it was.
  for (const std::string& id : ids) {
    const Node* n = find(id);
    if (n == nullptr) return refuse(404, "not_found", "no such item");
    // Moving /a into /a/b is caught because the climb from b meets a; moving /a into /a is caught
    // because a counts as its own ancestor.
    if (id == root_ || is_ancestor(id, *to)) {
      return refuse(409, "invalid_move", "a folder can't move into itself");
    }
    const Node& dest = *find(*to);
    if (auto it = dest.children.find(n->name);
        it != dest.children.end() && it->second != id && fail_on_conflict) {
      return refuse(409, "already_exists", "an item with this name already exists");
    }
  }
  for (const std::string& id : ids) {
    Node& n = *find(id);
    Node& dest = *find(*to);
    // An item already in the destination finds itself under its name and must not be dropped as
    // its own replacement.
    if (auto it = dest.children.find(n.name); it != dest.children.end() && it->second != id) {
      std::string replaced = it->second;
      log_subtree(replaced);
      drop_subtree(replaced);
    }
    // Unlink before linking: when the item is already in this folder, both steps use the same map
    // and key, and the reverse order would lose it.
    find(n.parent)->children.erase(n.name);
    n.parent = dest.id;
    dest.children[n.name] = id;
    log_subtree(id);
  }
  return ids;
}

// Removes nodes from the leaves up without logging, and leaves the blobs on disk, since other
// files may share them.
void Store::drop_subtree(const std::string& id) {
  Node* n = find(id);
  if (n == nullptr) return;
  // The ids are copied first because each recursive call erases its entry from the map being
  // walked.
  std::vector<std::string> kids;
  for (const auto& [name, child] : n->children) kids.push_back(child);
  for (const std::string& k : kids) drop_subtree(k);
  if (Node* p = find(n->parent)) p->children.erase(n->name);
  nodes_.erase(id);
}

Outcome<void> Store::remove(const std::vector<std::string>& ids) {
  Lock l(mu_);
  // All ids are checked first, so one bad id means nothing is deleted.
  for (const std::string& id : ids) {
    if (find(id) == nullptr) return refuse(404, "not_found", "no such item");
    if (id == root_) return refuse(400, "bad_request", "the root can't be deleted");
  }
  for (const std::string& id : ids) {
    if (find(id) == nullptr) continue;  // inside a folder deleted just before
    // Deleting /a that holds /a/b logs both items, or just /a with this setting; both nodes are
    // dropped either way.
    if (settings_.deletions_top_only) {
      log(id);
    } else {
      log_subtree(id);
    }
    drop_subtree(id);
  }
  return {};
}

// The content isn't looked at here: the caller vouches that the blob exists and that `size` fits
// it.
Outcome<std::string> Store::place_file(const std::string& parent_path, const std::string& name,
                                       const std::string& sha256, uint64_t size, int64_t mtime,
                                       bool fail_on_conflict,
                                       const std::optional<std::string>& if_match) {
  Lock l(mu_);
  auto parent = parent_for(parent_path, name);
  if (!parent) return tl::unexpected(parent.error());
  Node& p = **parent;
  if (auto it = p.children.find(name); it != p.children.end()) {
    Node& existing = *find(it->second);
    // An upload with ifMatch replaces the file that still has that etag, whatever its
    // onConflict says; onConflict decides only for uploads that don't name a version.
    if (existing.dir || (fail_on_conflict && !if_match)) {
      return refuse(409, "already_exists", "an item with this name already exists");
    }
    if (if_match && *if_match != existing.etag) {
      return refuse(412, "etag_mismatch", "the file changed on the server");
    }
    existing.sha256 = sha256;
    existing.size = size;
    existing.mtime = mtime;
    existing.etag = content_etag(sha256);
    log(existing.id);
    return existing.id;
  }
  // `if_match` names a version that must be there, so a missing file is a mismatch and isn't
  // created.
  if (if_match) return refuse(412, "etag_mismatch", "the file changed on the server");
  Node n;
  n.sha256 = sha256;
  n.size = size;
  n.mtime = mtime;
  n.etag = content_etag(sha256);
  return add_child(p, name, std::move(n));
}

// Existing folders are reused, so repeating a call changes nothing, and "/" gives the root's id. A
// file in the way throws, and folders made before that stay.
std::string Store::mkdirs(const std::string& path) {
  Lock l(mu_);
  std::string current = "/";
  std::string id = root_;
  for (const std::string& c : components(path)) {
    auto made = mkdir(current, c, false);
    if (!made) throw std::runtime_error("mkdirs: " + made.error().message);
    id = *made;
    current = path_of(id);
  }
  return id;
}

std::string Store::put_file(const std::string& path, const std::string& bytes, int64_t mtime) {
  Lock l(mu_);
  std::vector<std::string> parts = components(path);
  if (parts.empty()) throw std::runtime_error("put_file: no name");
  std::string name = parts.back();
  parts.pop_back();
  std::string parent = "/";
  // For "/a/b/c.txt" this goes from "/" to "/a" to "/a/b"; the size test avoids a double slash
  // after the root.
  for (const std::string& p : parts) parent += (parent.size() > 1 ? "/" : "") + p;
  mkdirs(parent);
  std::string sha = store_blob(bytes);
  auto placed = place_file(parent, name, sha, bytes.size(), mtime, false, std::nullopt);
  if (!placed) throw std::runtime_error("put_file: " + placed.error().message);
  return *placed;
}

// With the default prefix a new store gives "c1:2.0": the constructor's clear() raised the epoch
// from 1 to 2, and nothing is logged yet.
std::string Store::latest_cursor() const {
  Lock l(mu_);
  return settings_.cursor_prefix + std::to_string(epoch_) + "." + std::to_string(seq_);
}

// `limit` counts history entries, not distinct ids. With entries 1:A, 2:B, 3:A and limit 2, the
// first page lists A and B and ends at 2; the next lists A again. With limit 3, A appears once.
Outcome<ChangePage> Store::changes_since(const std::string& cursor, size_t limit) const {
  Lock l(mu_);
  const std::string& prefix = settings_.cursor_prefix;
  auto bad = [] { return refuse(400, "invalid_cursor", "that cursor isn't one of ours"); };
  if (cursor.compare(0, prefix.size(), prefix) != 0) return bad();
  std::string rest = cursor.substr(prefix.size());
  size_t dot = rest.find('.');
  if (dot == std::string::npos) return bad();
  uint64_t epoch = 0, seq = 0;
  try {
    epoch = std::stoull(rest.substr(0, dot));
    seq = std::stoull(rest.substr(dot + 1));
  } catch (const std::exception&) {
    return bad();
  }
  // Checked before the upper bound, so a cursor from an earlier epoch is expired whatever its
  // number.
  if (epoch != epoch_ || seq < floor_) {
    return refuse(410, "cursor_expired", "the change history no longer reaches this cursor");
  }
  if (seq > seq_) return bad();
  ChangePage page;
  std::vector<std::string> seen;
  size_t taken = 0;
  uint64_t last = seq;
  for (const auto& [s, id] : history_) {
    if (s <= seq) continue;
    // Set only when a further entry is really there, so a last page that is exactly full doesn't
    // promise more.
    if (taken == limit) {
      page.has_more = true;
      break;
    }
    ++taken;
    // Repeats move the cursor on too; otherwise the next page would start with them again.
    last = s;
    if (std::find(seen.begin(), seen.end(), id) != seen.end()) continue;
    seen.push_back(id);
  }
  // Sorted by what exists now, not at the time of the change: an item created and then deleted
  // shows up only as deleted.
  for (const std::string& id : seen) (find(id) ? page.changed : page.deleted).push_back(id);
  page.cursor = prefix + std::to_string(epoch_) + "." + std::to_string(last);
  return page;
}

// The tree and the sequence counter stay; clients have to list the tree anew and continue from a
// fresh cursor.
void Store::reset_history() {
  Lock l(mu_);
  history_.clear();
  floor_ = seq_;
  ++epoch_;
}

// The folder's id goes into the token so that page_offset can refuse it for another folder.
std::string Store::page_token(const std::string& dir_id, size_t offset) const {
  Lock l(mu_);
  return settings_.page_prefix + base64(dir_id + ":" + std::to_string(offset));
}

std::optional<size_t> Store::page_offset(const std::string& token,
                                         const std::string& dir_id) const {
  Lock l(mu_);
  const std::string& prefix = settings_.page_prefix;
  if (token.compare(0, prefix.size(), prefix) != 0) return std::nullopt;
  std::optional<std::string> raw = unbase64(token.substr(prefix.size()));
  // The colon is compared along with the id, so what follows is just the offset: "it5x:1000"
  // leaves "1000".
  if (!raw || raw->compare(0, dir_id.size() + 1, dir_id + ":") != 0) return std::nullopt;
  try {
    return static_cast<size_t>(std::stoull(raw->substr(dir_id.size() + 1)));
  } catch (const std::exception&) {
    return std::nullopt;
  }
}

}  // namespace zorv::testserver
