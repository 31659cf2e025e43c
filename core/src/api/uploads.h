// Putting file content on the server: which contents it already stores, a copy of
// stored content, the whole file in one request, and upload sessions whose parts are
// sent separately and that can be taken up again after an interruption.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include <boost/asio/awaitable.hpp>
#include <nlohmann/json.hpp>

#include "api/client.h"
#include "model/entry.h"
#include "model/error.h"

namespace zorv::api {

// Most hashes asked about in one request.
inline constexpr size_t kKnownHashesBatch = 5000;
// The largest part this client sends; a session asking for more is refused.
inline constexpr uint64_t kMaxPartSize = 64ull * 1024 * 1024;

// What the server does when the folder already holds an item of that name.
enum class OnConflict { Overwrite, Fail };
std::string_view on_conflict_word(OnConflict c);  // "overwrite" or "fail"

// One file to be placed.
struct UploadRequest {
  std::string parent_path;  // server path of the receiving folder
  std::string name;
  uint64_t size = 0;
  int64_t mtime = 0;  // ms since 1970
  OnConflict on_conflict = OnConflict::Fail;
  // The etag the server's file of that name must still have; none when the upload does
  // not depend on it.
  std::optional<std::string> if_match;
  std::string sha256;  // 64 lower-case hexadecimal characters
};

// Compact JSON in the record's own key order: parentPath, name, size, mtime,
// onConflict, ifMatch (left out when none), sha256.
nlohmann::ordered_json upload_request_json(const UploadRequest& r);

// One upload session as the server reports it.
struct UploadSession {
  std::string id;
  uint64_t part_size = 0;
  uint64_t part_count = 0;
  std::vector<uint64_t> received_parts;  // in any order; may name parts beyond the count

  bool operator==(const UploadSession&) const = default;
};

// {"upload": UploadSession}
Result<UploadSession> read_upload_reply(std::string_view body);
// {"known": [text...]}
Result<std::vector<std::string>> read_known_reply(std::string_view body);

// Checks the server's numbers against the file before any part is sent: a part size
// above 0 and at most kMaxPartSize, and ceil(size / partSize) parts (an empty file may
// have one empty part or none). Fails with Io naming what does not fit.
Result<void> check_upload_session(const UploadSession& s, uint64_t size);

// The byte range of part `index`: from index × partSize, at most partSize long, cut at
// the end of the file (empty when it starts at or beyond the end).
struct PartRange {
  uint64_t offset = 0;
  uint64_t length = 0;
  bool operator==(const PartRange&) const = default;
};
PartRange part_range(const UploadSession& s, uint64_t size, uint64_t index);
// The parts from 0 to partCount - 1 that the server does not hold, ascending.
std::vector<uint64_t> missing_parts(const UploadSession& s);

// POST /api/v1/uploads/known, in batches of kKnownHashesBatch one after another: every
// hash the server lists. The first failed batch fails the whole call.
asio::awaitable<Result<std::set<std::string>>> known_hashes(ApiClient api,
                                                            std::vector<std::string> hashes);
// POST /api/v1/uploads/copy: the placed item, or none when the server does not store
// the content (code "content_not_found").
asio::awaitable<Result<std::optional<Entry>>> copy_on_server(ApiClient api, UploadRequest req);
// PUT /api/v1/uploads/simple with the request as query pairs; the body is the first
// `req.size` bytes of `file`, read while they are sent.
asio::awaitable<Result<Entry>> simple_upload(ApiClient api, UploadRequest req,
                                             std::filesystem::path file);
// The same request with `bytes` as the body, as the caller read (and checked) them.
asio::awaitable<Result<Entry>> simple_upload_bytes(ApiClient api, UploadRequest req,
                                                   std::string bytes);
// POST /api/v1/uploads: the new session, checked against `req.size`.
asio::awaitable<Result<UploadSession>> create_upload(ApiClient api, UploadRequest req);
// GET /api/v1/uploads/{id}: the session, checked against `size`; none when the server
// answers 404.
asio::awaitable<Result<std::optional<UploadSession>>> get_upload(ApiClient api, std::string id,
                                                                 uint64_t size);
// PUT /api/v1/uploads/{id}/parts/{index}: part `index` of `file` (whose size the upload
// was prepared with is `size`), read from the file while it is sent. A file that is
// shorter than the part's end fails with Io "early eof", before the request when it
// already is.
asio::awaitable<Result<void>> upload_part(ApiClient api, UploadSession session, uint64_t index,
                                          std::filesystem::path file, uint64_t size);
// POST /api/v1/uploads/{id}/complete: the finished file.
asio::awaitable<Result<Entry>> complete_upload(ApiClient api, std::string id);
// DELETE /api/v1/uploads/{id}; a 404 counts as done.
asio::awaitable<Result<void>> abandon_upload(ApiClient api, std::string id);

}  // namespace zorv::api
