// Operations on single server items: look-ups, folder creation, rename, move, delete,
// the content hash, and the resumable content download.
#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>

#include <boost/asio/awaitable.hpp>
#include <nlohmann/json.hpp>

#include "api/client.h"
#include "model/entry.h"
#include "platform/file_io.h"

namespace zorv::api {

// GET /api/v1/items/{id}; none when the server answers 404.
asio::awaitable<Result<std::optional<Entry>>> get_item(ApiClient api, std::string id);
// GET /api/v1/files/stat?path=...; none when the server answers 404.
asio::awaitable<Result<std::optional<Entry>>> stat_path(ApiClient api, std::string path);
// POST to the path (in the sync space) with the JSON body; the reply's `item`.
asio::awaitable<Result<Entry>> post_for_item(ApiClient api, std::string path, nlohmann::json body);
asio::awaitable<Result<Entry>> create_folder(ApiClient api, std::string parent_path,
                                             std::string name);
asio::awaitable<Result<Entry>> rename_item(ApiClient api, std::string id, std::string name);
// The moved item; an empty reply list fails with Io "empty move response".
asio::awaitable<Result<Entry>> move_item(ApiClient api, std::string id, std::string to_parent_path);
// A 404 counts as done.
asio::awaitable<Result<void>> delete_item(ApiClient api, std::string id);
// Sends a prepared request and reads the reply's `item` (the `Placed` reply of the hash
// request and of the uploads that place a file).
asio::awaitable<Result<Entry>> send_for_placed(ApiClient api, http::Request req);
// The item with its content hash; none when the server answers 404.
asio::awaitable<Result<std::optional<Entry>>> hash_item(ApiClient api, std::string id);

// Called after each piece of a download is written, with the bytes the file holds.
using DownloadProgress = std::function<void(uint64_t)>;
// Called once a reply is taken, before any of its bytes reach the file, with the reply's
// normalised ETag and whether the reply continues the bytes already there (a partial
// reply) rather than replacing them. A failure ends the download as Io, the file
// untouched by that reply.
using DownloadStart = std::function<Result<void>(const std::string& etag, bool appending)>;

// How a download's file is written: where its blocking work runs (the client's pool
// when empty), and what sees its bytes as they are written, on that pool, in order (a
// reply that starts the file over starts again from its first byte).
struct DownloadFile {
  asio::any_io_executor pool;
  std::function<void(std::string_view bytes, bool from_start)> on_bytes;
  bool large = false;  // the content is many MiB: it is received in larger pieces
  // Run on the pool right after a whole body (kWholeBody) was written, synced and
  // closed, in the same call, given the reply's ETag: the caller's next step with the
  // complete file, without another hand-off to the pool.
  std::function<void(const std::string& etag)> after_whole = {};
  // Run once a whole body (kWholeBody) has arrived, before it goes to the pool: the
  // network's part of the download is over.
  std::function<void()> body_in = {};
  // Run on the pool before a reply's first byte reaches the file (before `on_start` and
  // before a whole body is written, in the same call), told whether the reply continues
  // the bytes there: the caller's last look at the place once the reply is there. A
  // failure ends the download as Io, the file untouched.
  std::function<Result<void>(bool appending)> before_write = {};
};

// A reply of at most this many bytes (by its Content-Length) that starts the file over
// arrives whole before any of it is written: created, written, synced and closed in one
// call on the pool, without `on_start` (no byte reaches the file before all are there).
inline constexpr uint64_t kWholeBody = 64 * 1024;

// Downloads an item's content into `dest`, resuming after the bytes already there when
// the caller still expects the same ETag; gives the reply's ETag (normalised, possibly
// empty). `dest` is reached through the platform's walk (no link on the way or at the
// file itself); its folder must exist. A partial reply is taken only when its
// Content-Range starts at the resume offset and runs to the end of a total it names,
// and only when its body then brings the file to that total; any other partial reply
// is dropped and the content asked for whole. On failure the bytes written so far
// stay in the file.
asio::awaitable<Result<std::string>> download_content(ApiClient api, std::string id,
                                                      platform::PathBelow dest,
                                                      std::optional<std::string> expected_etag,
                                                      DownloadProgress progress,
                                                      DownloadStart on_start = {},
                                                      DownloadFile file = {});

// An ETag header value as the client keeps it: empty when missing or holding a byte
// outside tab and 0x20..0x7E; otherwise without leading "W/"s and surrounding quotes.
std::string normalize_etag(const std::string* header);

// A Content-Range value "bytes START-END/TOTAL" (TOTAL may be "*": unknown).
struct ContentRange {
  uint64_t start = 0;
  uint64_t end = 0;  // the last byte, not after it
  std::optional<uint64_t> total;
  bool operator==(const ContentRange&) const = default;
};
// The range of a header; nothing when it is missing or not of that form, or when its
// bytes run backwards or past the total.
std::optional<ContentRange> content_range(const std::string* header);

}  // namespace zorv::api
