// The HTTP client: one dedicated thread drives a libcurl multi handle for every copy of
// a `Client`, so all requests of one client share its connection pool (HTTP/2 streams
// multiplexed on one connection where the server offers it).
//
// A request is sent with `async_open`, which completes once the final response head
// (status and headers, after redirects) has arrived; the body is then read from the
// returned `Stream`, piece by piece or whole. Completions run on the executor
// associated with the completion handler (for a coroutine, its strand).
//
// Backpressure: a stream buffers at most about `kStreamBuffer` bytes that nobody has
// read; beyond that the transfer is paused until the reader catches up.
//
// Cancellation: every operation honours its per-operation cancellation slot. A
// cancelled operation removes the transfer from the multi handle (which closes or
// resets its connection stream) and completes with `asio::error::operation_aborted`.
// Dropping a `Stream` before its body ended cancels the transfer the same way.
//
// Every failure is an Error whose message is the client's description ("error sending
// request for url (...)", "request or response body error for url (...)", "builder
// error") with an `HttpError` detail, caused by the underlying reason. Nothing here is
// ever logged, and curl's verbose output stays off: it would show the bearer header.
#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <boost/asio/any_completion_handler.hpp>
#include <boost/asio/async_result.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/system/error_code.hpp>

#include "api/proxy.h"
#include "model/error.h"

namespace zorv::http {

namespace asio = boost::asio;
using boost::system::error_code;

// A few MiB: a download goes on arriving while the piece before is written.
inline constexpr size_t kStreamBuffer = 4 * 1024 * 1024;
// libcurl's receive buffer for a request with a large body (its most before 7.88).
inline constexpr size_t kLargeReceive = 512 * 1024;

enum class ErrorKind {
  Builder,    // the request could not be built (URL, header value, body source)
  Connect,    // no connection, name resolution or TLS failure
  Timeout,    // the request's time-out or its idle limit ran out
  Redirects,  // more redirects in a row than allowed
  Source,     // reading the request body from its file failed
  Body,       // the connection failed while the response body was read
  Other,
};

// The detail of every failure of this layer.
struct HttpError {
  ErrorKind kind = ErrorKind::Other;
  std::string url;  // the request's URL, when it had one
};

struct Header {
  std::string name;
  std::string value;
};

// A request body read from part of a file while it is sent.
struct FileRange {
  std::filesystem::path path;
  uint64_t offset = 0;
  uint64_t length = 0;
};

// One request. The URL is used as written (see `append_query_pair` for query pairs).
struct Request {
  std::string method = "GET";
  std::string url;
  std::vector<Header> headers;
  // A body from memory, or from a file range; none when both are empty.
  std::optional<std::string> body;
  std::optional<FileRange> file_body;
  // Replaces the client's whole-request time-out (which covers the body too).
  std::optional<std::chrono::milliseconds> timeout;
  // Fails the transfer when no byte moves either way for this long (pauses for
  // backpressure excepted).
  std::optional<std::chrono::milliseconds> idle_limit;
  // A response body of many MiB is expected: libcurl receives it in pieces of
  // `kLargeReceive` instead of 16 KiB, with far fewer reads and hand-offs per MiB.
  bool large_body = false;
  // A final response that announces a body of at most this many bytes (Content-Length)
  // is handed out once its body is all in, so that reading it takes no turn of the
  // client's thread; 0: every head as soon as it arrives.
  size_t whole_body_up_to = 0;

  Request() = default;
  Request(std::string m, std::string u) : method(std::move(m)), url(std::move(u)) {}

  Request& query(std::string_view key, std::string_view value);
  // Sets a header, in place of one of the same name (any letter case).
  Request& header(std::string name, std::string value);
  Request& set_body(std::string bytes, std::string content_type);
  Request& set_file_body(FileRange range, std::string content_type);
  // The first value of a header, compared without regard to case, or nullptr.
  const std::string* find_header(std::string_view name) const;
};

// The final response head.
struct Head {
  uint16_t status = 0;
  std::vector<Header> headers;  // as received, values without surrounding blanks
  std::string url;              // the URL that answered, after redirects
  int http_version = 0;         // 10, 11, 20 or 30
  long new_connections = 0;     // connections this request had to open (0: reused one)

  const std::string* header(std::string_view name) const;
};

struct ClientOptions {
  std::string user_agent;
  std::chrono::milliseconds connect_timeout{15000};
  std::chrono::milliseconds request_timeout{120000};
  long max_redirects = 10;
  // False: a redirect is the response itself, for callers that decide where to go on.
  bool follow_redirects = true;
  // Trusted in addition to the system's certificate authorities.
  std::optional<std::filesystem::path> extra_ca_file;
  ProxySettings proxies;
};

// A response read whole: its final head, and its body, or the failure that cut the body
// short (the transfer failed after the head, or an unsuccessful reply's body ran past
// its limit).
struct Reply {
  Head head;
  Result<std::string> body;
};

namespace detail {
struct Core;
struct Transfer;
using ReadHandler = asio::any_completion_handler<void(error_code, Result<std::string>)>;
void start_read(const std::shared_ptr<Transfer>& t, bool all, ReadHandler h);
void cancel_transfer(const std::shared_ptr<Transfer>& t);
// Completes a read at once, on the handler's executor.
void complete_read(ReadHandler h, Result<std::string> piece);
}  // namespace detail

// An open response: its head, and its body still to read.
class Stream {
 public:
  Stream() = default;
  Stream(std::shared_ptr<detail::Transfer> t, Head head)
      : t_(std::move(t)), head_(std::move(head)) {}
  // A response whose transfer had ended before it was handed out (whole_body_up_to):
  // its body, or the failure that cut it, is read from here.
  Stream(std::shared_ptr<detail::Transfer> t, Head head, Result<std::string> whole)
      : t_(std::move(t)), head_(std::move(head)), whole_(std::move(whole)) {}
  Stream(Stream&&) noexcept = default;
  Stream& operator=(Stream&& o) noexcept;
  Stream(const Stream&) = delete;
  Stream& operator=(const Stream&) = delete;
  ~Stream();

  const Head& head() const { return head_; }
  uint16_t status() const { return head_.status; }

  // The next piece of the body; empty text once the body has ended.
  template <class Token>
  auto async_read_some(Token&& token) {
    return asio::async_initiate<Token, void(error_code, Result<std::string>)>(
        [this](detail::ReadHandler h) { start_read(false, std::move(h)); }, token);
  }
  // The rest of the body, whole.
  template <class Token>
  auto async_read_all(Token&& token) {
    return asio::async_initiate<Token, void(error_code, Result<std::string>)>(
        [this](detail::ReadHandler h) { start_read(true, std::move(h)); }, token);
  }
  asio::awaitable<Result<std::string>> read_some() { return async_read_some(asio::use_awaitable); }
  asio::awaitable<Result<std::string>> read_all() { return async_read_all(asio::use_awaitable); }

 private:
  void start_read(bool all, detail::ReadHandler h);

  std::shared_ptr<detail::Transfer> t_;
  Head head_;
  // The body of a response handed out whole: given by the first read, then the end.
  std::optional<Result<std::string>> whole_;
};

namespace detail {
using OpenHandler = asio::any_completion_handler<void(error_code, Result<Stream>)>;
void start_open(const std::shared_ptr<Core>& core, Request req, OpenHandler h);
using FetchHandler = asio::any_completion_handler<void(error_code, Result<Reply>)>;
void start_fetch(const std::shared_ptr<Core>& core, Request req, size_t error_body_limit,
                 FetchHandler h);
}  // namespace detail

class Client {
 public:
  // Starts the client's thread and multi handle; fails when libcurl cannot give one.
  static Result<Client> create(ClientOptions options);

  // Sends the request; completes with the stream once the final head has arrived.
  template <class Token>
  auto async_open(Request req, Token&& token) const {
    return asio::async_initiate<Token, void(error_code, Result<Stream>)>(
        [core = core_](detail::OpenHandler h, Request r) {
          detail::start_open(core, std::move(r), std::move(h));
        },
        token, std::move(req));
  }
  asio::awaitable<Result<Stream>> open(Request req) const {
    return async_open(std::move(req), asio::use_awaitable);
  }

  // Sends the request and reads its whole reply: completes once, when the transfer has
  // ended, with the reply, or with the failure that came before any final head. This
  // spares a reply read at once the hand-offs of `open` and a read: one completion
  // instead of two, and the client's thread told once instead of three times. A reply
  // whose status is outside 200 to 299 stops at `error_body_limit` bytes of body: its
  // body is then a failure, and its connection closes.
  template <class Token>
  auto async_fetch(Request req, size_t error_body_limit, Token&& token) const {
    return asio::async_initiate<Token, void(error_code, Result<Reply>)>(
        [core = core_, error_body_limit](detail::FetchHandler h, Request r) {
          detail::start_fetch(core, std::move(r), error_body_limit, std::move(h));
        },
        token, std::move(req));
  }
  asio::awaitable<Result<Reply>> fetch(Request req, size_t error_body_limit) const {
    return async_fetch(std::move(req), error_body_limit, asio::use_awaitable);
  }

  const ClientOptions& options() const;

 private:
  explicit Client(std::shared_ptr<detail::Core> core) : core_(std::move(core)) {}
  std::shared_ptr<detail::Core> core_;
};

}  // namespace zorv::http
