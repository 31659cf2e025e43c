// The resumable content download.
#include <charconv>
#include <exception>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/deferred.hpp>
#include <boost/asio/experimental/parallel_group.hpp>

#include "api/files.h"
#include "platform/file_io.h"
#include "runtime/blocking.h"

namespace zorv::api {
namespace {

// One attempt: what to ask for and how to take the reply.
struct Attempt {
  uint64_t offset = 0;  // the byte the written content must start at
  bool ranged = false;  // whether Range and If-Range are sent
};

}  // namespace

std::string normalize_etag(const std::string* header) {
  if (header == nullptr) return {};
  for (unsigned char c : *header) {
    if (c != '\t' && (c < 0x20 || c > 0x7E)) return {};
  }
  std::string_view v(*header);
  while (v.starts_with("W/")) v.remove_prefix(2);
  while (!v.empty() && v.front() == '"') v.remove_prefix(1);
  while (!v.empty() && v.back() == '"') v.remove_suffix(1);
  return std::string(v);
}

std::optional<ContentRange> content_range(const std::string* header) {
  if (header == nullptr) return std::nullopt;
  std::string_view v(*header);
  if (!v.starts_with("bytes ")) return std::nullopt;
  v.remove_prefix(6);
  while (v.starts_with(' ')) v.remove_prefix(1);
  // A number that ends at `stop`, and the rest after it.
  auto number = [&v](char stop) -> std::optional<uint64_t> {
    uint64_t n = 0;
    auto [end, ec] = std::from_chars(v.data(), v.data() + v.size(), n);
    if (ec != std::errc() || end == v.data()) return std::nullopt;
    v.remove_prefix(static_cast<size_t>(end - v.data()));
    if (stop != '\0') {
      if (!v.starts_with(stop)) return std::nullopt;
      v.remove_prefix(1);
    }
    return n;
  };
  ContentRange r;
  std::optional<uint64_t> first = number('-');
  if (!first) return std::nullopt;
  r.start = *first;
  std::optional<uint64_t> last = number('/');
  if (!last || *last < r.start) return std::nullopt;
  r.end = *last;
  if (v == "*") return r;
  std::optional<uint64_t> total = number('\0');
  if (!total || !v.empty() || *total <= r.end) return std::nullopt;
  r.total = *total;
  return r;
}

namespace {

// Whether a partial reply continues the file at `offset` up to the end of the content:
// anything else appended there would corrupt it, or be taken for the whole.
bool continues_to_the_end(const std::optional<ContentRange>& range, uint64_t offset) {
  return range && range->start == offset && range->total && range->end + 1 == *range->total;
}

// The Content-Length of a reply, when it names one.
std::optional<uint64_t> content_length(const http::Head& head) {
  const std::string* v = head.header("Content-Length");
  uint64_t n = 0;
  if (v == nullptr) return std::nullopt;
  auto [end, ec] = std::from_chars(v->data(), v->data() + v->size(), n);
  if (ec != std::errc() || end != v->data() + v->size()) return std::nullopt;
  return n;
}

// Reads the rest of a small body into `body`.
asio::awaitable<Result<void>> read_whole(http::Stream& reply, std::string& body) {
  for (;;) {
    Result<std::string> piece = co_await reply.read_some();
    if (!piece) co_return tl::unexpected(network_error(piece.error()));
    if (piece->empty()) co_return Result<void>{};
    body += *piece;
  }
}

// Creates (or cuts) the file and writes the whole body into it, durably.
Result<void> write_whole(const platform::PathBelow& dest, const std::string& body,
                         const std::string& etag, const DownloadFile& file) {
  if (file.before_write) ZORV_TRY(file.before_write(false));
  ZORV_ASSIGN_OR_RETURN(platform::WriteFile out,
                        platform::WriteFile::open(dest, platform::WriteMode::Truncate, 0644));
  ZORV_TRY(out.write_all(body));
  if (file.on_bytes) file.on_bytes(body, true);
  ZORV_TRY(out.sync());
  ZORV_TRY(out.close());
  if (file.after_whole) file.after_whole(etag);
  return {};
}

// Writes one piece of a streamed body at `offset` and starts its write-back, so that the
// final sync waits only for the tail.
Result<void> write_piece(platform::WriteFile& out, const std::string& piece, uint64_t offset) {
  ZORV_TRY(out.write_all(piece));
  out.start_write_back(offset, piece.size());
  return {};
}

// Writes one piece and shows it to `on_bytes` at once, on two threads of the pool: the
// hash of a large download then costs no time beside its writes. Returns when both have
// ended, so the next piece's bytes reach `on_bytes` after these.
asio::awaitable<Result<void>> write_and_show(const asio::any_io_executor& pool,
                                             platform::WriteFile& out, const std::string& piece,
                                             uint64_t offset, bool from_start,
                                             const DownloadFile& file) {
  if (!file.on_bytes) {
    co_return co_await runtime::run_blocking(
        pool, [&out, &piece, offset] { return write_piece(out, piece, offset); });
  }
  auto write = [&out, &piece, offset]() -> asio::awaitable<Result<void>> {
    co_return write_piece(out, piece, offset);
  };
  auto show = [&file, &piece, from_start]() -> asio::awaitable<void> {
    file.on_bytes(piece, from_start);
    co_return;
  };
  auto group = asio::experimental::make_parallel_group(
      asio::co_spawn(pool, write(), asio::deferred), asio::co_spawn(pool, show(), asio::deferred));
  // As in run_blocking, no cancellation reaches the pool's coroutines: neither can stop
  // once it runs, and a cancelled caller sees the cancellation at its next wait.
  auto [order, write_failed, written, show_failed] = co_await group.async_wait(
      asio::experimental::wait_for_all(),
      asio::bind_cancellation_slot(asio::cancellation_slot(), asio::use_awaitable));
  (void)order;
  if (write_failed) std::rethrow_exception(write_failed);
  if (show_failed) std::rethrow_exception(show_failed);
  co_return written;
}

}  // namespace

asio::awaitable<Result<std::string>> download_content(ApiClient api, std::string id,
                                                      platform::PathBelow dest,
                                                      std::optional<std::string> expected_etag,
                                                      DownloadProgress progress,
                                                      DownloadStart on_start, DownloadFile file) {
  const asio::any_io_executor pool = file.pool ? file.pool : api.blocking_executor();
  Result<uint64_t> length = 0;
  if (expected_etag) {
    length = co_await runtime::run_blocking(pool, [&dest]() -> Result<uint64_t> {
      Result<platform::ItemStat> st = platform::stat_below(dest);
      // A link or anything else there is no start to resume from; the open refuses it.
      if (!st || st->attrs.kind != platform::FileKind::File) return 0;
      return st->attrs.size;
    });
  }
  Attempt attempt;
  attempt.offset = length.value_or(0);
  attempt.ranged = attempt.offset > 0 && expected_etag.has_value();
  if (!attempt.ranged) attempt.offset = 0;

  for (;;) {
    http::Request req = api.build_request("GET", with_sync_space("/api/v1/files/content"));
    req.query("id", id);
    // "identity" keeps the HTTP client from asking for gzip: a range must apply to the
    // stored bytes.
    req.header("Accept-Encoding", "identity");
    if (attempt.ranged) {
      req.header("Range", "bytes=" + std::to_string(attempt.offset) + "-");
      req.header("If-Range", "\"" + *expected_etag + "\"");
    }
    req.timeout = std::chrono::seconds(86400);
    req.large_body = file.large;
    // A small body is written whole (below): it may as well arrive with its head.
    req.whole_body_up_to = kWholeBody;
    ZORV_CO_ASSIGN_OR_RETURN(http::Stream reply, co_await send_request(api, std::move(req)));
    ZORV_CO_ASSIGN_OR_RETURN(reply, co_await check_status(std::move(reply)));
    bool partial = reply.status() == 206;
    const std::optional<ContentRange> range = content_range(reply.head().header("Content-Range"));
    if (partial && !continues_to_the_end(range, attempt.offset)) {
      if (!attempt.ranged) {
        co_return tl::unexpected(
            io_error("the server sent a part of the content that wasn't asked for"));
      }
      attempt = Attempt{};
      continue;  // dropping the reply cancels its transfer
    }
    bool append = partial && attempt.ranged;
    std::string etag = normalize_etag(reply.head().header("ETag"));
    if (std::optional<uint64_t> size = content_length(reply.head());
        !append && size && *size <= kWholeBody) {
      std::string body;
      body.reserve(*size);
      ZORV_CO_TRY(co_await read_whole(reply, body));
      if (file.body_in) file.body_in();
      Result<void> written = co_await runtime::run_blocking(
          pool, [&dest, &body, &etag, &file] { return write_whole(dest, body, etag, file); });
      if (!written) co_return tl::unexpected(io_error(written.error()));
      if (progress) progress(body.size());
      co_return etag;
    }
    if (file.before_write) {
      Result<void> ready = co_await runtime::run_blocking(
          pool, [&file, append] { return file.before_write(append); });
      if (!ready) co_return tl::unexpected(io_error(ready.error()));
    }
    if (on_start) {
      Result<void> started = on_start(etag, append);
      if (!started) co_return tl::unexpected(io_error(started.error()));
    }

    using platform::WriteMode;
    const WriteMode mode = append ? WriteMode::AppendExisting : WriteMode::Truncate;
    Result<platform::WriteFile> opened = co_await runtime::run_blocking(
        pool, [&dest, mode] { return platform::WriteFile::open(dest, mode, 0644); });
    if (!opened) co_return tl::unexpected(io_error(opened.error()));
    platform::WriteFile out = std::move(*opened);

    uint64_t written = append ? attempt.offset : 0;
    for (bool from_start = !append;; from_start = false) {
      Result<std::string> piece = co_await reply.read_some();
      if (!piece) co_return tl::unexpected(network_error(piece.error()));
      if (piece->empty()) break;
      // The HTTP layer goes on receiving into its stream buffer while this is written.
      Result<void> w = co_await write_and_show(pool, out, *piece, written, from_start, file);
      if (!w) co_return tl::unexpected(io_error(w.error()));
      written += piece->size();
      if (progress) progress(written);
    }
    Result<void> synced = co_await runtime::run_blocking(pool, [&out]() -> Result<void> {
      ZORV_TRY(out.sync());
      return out.close();
    });
    if (!synced) co_return tl::unexpected(io_error(synced.error()));
    if (append && written != *range->total) {
      co_return tl::unexpected(io_error("the server's reply ended before the end of the content"));
    }
    co_return etag;
  }
}

}  // namespace zorv::api
