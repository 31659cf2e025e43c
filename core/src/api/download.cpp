// The resumable content download.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>

#include "api/files.h"
#include "runtime/blocking.h"

namespace zorv::api {
namespace {

// The destination file, closed when the download ends however it ends.
struct File {
  int fd = -1;
  File() = default;
  File(const File&) = delete;
  File& operator=(const File&) = delete;
  ~File() {
    if (fd >= 0) ::close(fd);
  }
};

Result<void> write_all(int fd, const std::string& data) {
  size_t done = 0;
  while (done < data.size()) {
    ssize_t n = ::write(fd, data.data() + done, data.size() - done);
    if (n < 0) {
      if (errno == EINTR) continue;
      return tl::unexpected(Error::from_errno(errno));
    }
    done += static_cast<size_t>(n);
  }
  return {};
}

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

std::optional<uint64_t> content_range_start(const std::string* header) {
  if (header == nullptr) return std::nullopt;
  std::string_view v(*header);
  if (!v.starts_with("bytes ")) return std::nullopt;
  v.remove_prefix(6);
  while (v.starts_with(' ')) v.remove_prefix(1);
  uint64_t start = 0;
  auto [end, ec] = std::from_chars(v.data(), v.data() + v.size(), start);
  if (ec != std::errc() || end == v.data() || end == v.data() + v.size() || *end != '-') {
    return std::nullopt;
  }
  return start;
}

asio::awaitable<Result<std::string>> download_content(ApiClient api, std::string id,
                                                      std::filesystem::path dest,
                                                      std::optional<std::string> expected_etag,
                                                      DownloadProgress progress,
                                                      DownloadStart on_start) {
  const asio::any_io_executor& pool = api.blocking_executor();
  Result<uint64_t> length = co_await runtime::run_blocking(pool, [&dest]() -> Result<uint64_t> {
    struct stat st;
    if (::stat(dest.c_str(), &st) != 0) return 0;
    return static_cast<uint64_t>(st.st_size);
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
    if (partial && content_range_start(reply.head().header("Content-Range")) != attempt.offset) {
      // Appending a range that does not start where the file ends would corrupt it.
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

    File file;
    Result<int> opened = co_await runtime::run_blocking(pool, [&dest, append]() -> Result<int> {
      int flags =
          append ? (O_WRONLY | O_APPEND | O_CLOEXEC) : (O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC);
      int fd = ::open(dest.c_str(), flags, 0644);
      if (fd < 0) return tl::unexpected(Error::from_errno(errno));
      return fd;
    });
    if (!opened) co_return tl::unexpected(io_error(opened.error()));
    file.fd = *opened;

    uint64_t written = append ? attempt.offset : 0;
    for (;;) {
      Result<std::string> piece = co_await reply.read_some();
      if (!piece) co_return tl::unexpected(network_error(piece.error()));
      if (piece->empty()) break;
      Result<void> w = co_await runtime::run_blocking(
          pool, [&file, &piece] { return write_all(file.fd, *piece); });
      if (!w) co_return tl::unexpected(io_error(w.error()));
      written += piece->size();
      if (progress) progress(written);
    }
    Result<void> synced = co_await runtime::run_blocking(pool, [&file]() -> Result<void> {
      if (::fsync(file.fd) != 0) return tl::unexpected(Error::from_errno(errno));
      int fd = file.fd;
      file.fd = -1;
      if (::close(fd) != 0) return tl::unexpected(Error::from_errno(errno));
      return {};
    });
    if (!synced) co_return tl::unexpected(io_error(synced.error()));
    co_return etag;
  }
}

}  // namespace zorv::api
