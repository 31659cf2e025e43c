// The resumable content download.
#include <charconv>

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

}  // namespace

asio::awaitable<Result<std::string>> download_content(ApiClient api, std::string id,
                                                      platform::PathBelow dest,
                                                      std::optional<std::string> expected_etag,
                                                      DownloadProgress progress,
                                                      DownloadStart on_start) {
  const asio::any_io_executor& pool = api.blocking_executor();
  Result<uint64_t> length = co_await runtime::run_blocking(pool, [&dest]() -> Result<uint64_t> {
    Result<platform::ItemStat> st = platform::stat_below(dest);
    // A link or anything else there is no start to resume from; the open refuses it.
    if (!st || st->attrs.kind != platform::FileKind::File) return 0;
    return st->attrs.size;
  });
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
    if (on_start) {
      Result<void> started = on_start(etag, append);
      if (!started) co_return tl::unexpected(io_error(started.error()));
    }

    using platform::WriteMode;
    const WriteMode mode = append ? WriteMode::AppendExisting : WriteMode::Truncate;
    Result<platform::WriteFile> opened = co_await runtime::run_blocking(
        pool, [&dest, mode] { return platform::WriteFile::open(dest, mode, 0644); });
    if (!opened) co_return tl::unexpected(io_error(opened.error()));
    platform::WriteFile file = std::move(*opened);

    uint64_t written = append ? attempt.offset : 0;
    for (;;) {
      Result<std::string> piece = co_await reply.read_some();
      if (!piece) co_return tl::unexpected(network_error(piece.error()));
      if (piece->empty()) break;
      Result<void> w =
          co_await runtime::run_blocking(pool, [&file, &piece] { return file.write_all(*piece); });
      if (!w) co_return tl::unexpected(io_error(w.error()));
      written += piece->size();
      if (progress) progress(written);
    }
    Result<void> synced = co_await runtime::run_blocking(pool, [&file]() -> Result<void> {
      ZORV_TRY(file.sync());
      return file.close();
    });
    if (!synced) co_return tl::unexpected(io_error(synced.error()));
    if (append && written != *range->total) {
      co_return tl::unexpected(io_error("the server's reply ended before the end of the content"));
    }
    co_return etag;
  }
}

}  // namespace zorv::api
