// Builders of the planner's input rows for tests.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "model/rows.h"
#include "planner/planner.h"

namespace zorv::testing_rows {

using Actions = std::vector<PlannedAction>;
using A = PlannedAction;

inline constexpr int64_t kSize = 10;
inline constexpr int64_t kTime = 1'000;

inline BaseRow base_file(std::string rel, std::string id, std::string etag = "e1",
                         std::optional<std::string> hash = "h1") {
  BaseRow b;
  b.rel = std::move(rel);
  b.item_id = std::move(id);
  b.etag = std::move(etag);
  b.hash = std::move(hash);
  b.size = kSize;
  b.mtime = kTime;
  return b;
}

inline BaseRow base_dir(std::string rel, std::string id) {
  BaseRow b;
  b.rel = std::move(rel);
  b.kind = EntryKind::Dir;
  b.item_id = std::move(id);
  b.etag = "d";
  return b;
}

// A local file with the base rows' size and time unless told otherwise.
inline LocalEntry local_file(std::string rel, std::optional<std::string> hash = "h1",
                             uint64_t size = kSize, int64_t mtime = kTime) {
  LocalEntry l;
  l.rel = std::move(rel);
  l.hash = std::move(hash);
  l.size = size;
  l.mtime = mtime;
  return l;
}

inline LocalEntry local_dir(std::string rel) {
  LocalEntry l;
  l.rel = std::move(rel);
  l.is_dir = true;
  return l;
}

inline LocalEntry with_identity(LocalEntry l, std::string file_id) {
  l.file_id = std::move(file_id);
  return l;
}

inline BaseRow with_identity(BaseRow b, std::string file_id) {
  b.file_id = std::move(file_id);
  return b;
}

inline RemoteRow remote_file(std::string rel, std::string id, std::string etag = "e1",
                             std::optional<std::string> hash = "h1", uint64_t size = kSize,
                             int64_t mtime = kTime) {
  RemoteRow r;
  r.rel = std::move(rel);
  r.id = std::move(id);
  r.etag = std::move(etag);
  r.hash = std::move(hash);
  r.size = size;
  r.mtime = mtime;
  return r;
}

inline RemoteRow remote_dir(std::string rel, std::string id) {
  RemoteRow r;
  r.rel = std::move(rel);
  r.id = std::move(id);
  r.kind = EntryKind::Dir;
  r.etag = "d";
  return r;
}

// Owns the rows a `PlanInput` borrows.
struct Scene {
  std::vector<BaseRow> base;
  std::vector<LocalEntry> local;
  std::vector<RemoteRow> remote;
  std::vector<std::string> held_back = {};

  PlanInput input(Mode mode = Mode::TwoWay) const {
    PlanInput in;
    in.base = base;
    in.local = local;
    in.remote = remote;
    in.held_back = held_back;
    in.mode = mode;
    return in;
  }
};

inline A upload_new(std::string rel) {
  return A::Upload{std::nullopt, std::nullopt, std::move(rel)};
}

}  // namespace zorv::testing_rows
