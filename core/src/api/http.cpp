#include "api/http.h"

#include <charconv>

#include <boost/asio/dispatch.hpp>

#include <curl/curl.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cstring>
#include <functional>
#include <mutex>
#include <thread>
#include <unordered_map>

#include <boost/asio/associated_cancellation_slot.hpp>
#include <boost/asio/associated_executor.hpp>
#include <boost/asio/error.hpp>
#include <boost/asio/execution/blocking.hpp>
#include <boost/asio/execution/outstanding_work.hpp>
#include <boost/asio/execution/relationship.hpp>
#include <boost/asio/prefer.hpp>

#include "api/form.h"
#include "platform/fs.h"
#include "platform/system.h"

namespace zorv::http {
namespace {

bool iequals(std::string_view a, std::string_view b) {
  return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
           return std::tolower(static_cast<unsigned char>(x)) ==
                  std::tolower(static_cast<unsigned char>(y));
         });
}

const std::string* find_in(const std::vector<Header>& headers, std::string_view name) {
  for (const Header& h : headers) {
    if (iequals(h.name, name)) return &h.value;
  }
  return nullptr;
}

std::string_view trim_blanks(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s.remove_suffix(1);
  return s;
}

// RFC 9110 token characters, the only ones a header name may hold.
bool valid_header_name(std::string_view name) {
  if (name.empty()) return false;
  return std::all_of(name.begin(), name.end(), [](unsigned char c) {
    return std::isalnum(c) || (c != 0 && std::strchr("!#$%&'*+-.^_`|~", c) != nullptr);
  });
}

// Any byte but control characters other than tab, so no value can split a header.
bool valid_header_value(std::string_view value) {
  return std::all_of(value.begin(), value.end(),
                     [](unsigned char c) { return c == '\t' || (c >= 0x20 && c != 0x7F); });
}

Error failure(ErrorKind kind, const std::string& url, bool body_started, Error cause) {
  std::string what;
  switch (kind) {
    case ErrorKind::Builder:
      what = "builder error";
      break;
    case ErrorKind::Source:
      what = "error reading the request body";
      break;
    default:
      what = body_started ? "request or response body error" : "error sending request";
  }
  if (!url.empty()) what += " for url (" + url + ")";
  return Error::with_detail(std::move(what), HttpError{kind, url}).caused_by(std::move(cause));
}

Error aborted_error() { return Error("the request was cancelled"); }

}  // namespace

Request& Request::query(std::string_view key, std::string_view value) {
  append_query_pair(url, key, value);
  return *this;
}

Request& Request::header(std::string name, std::string value) {
  for (Header& h : headers) {
    if (iequals(h.name, name)) {
      h.value = std::move(value);
      return *this;
    }
  }
  headers.push_back({std::move(name), std::move(value)});
  return *this;
}

Request& Request::set_body(std::string bytes, std::string content_type) {
  body = std::move(bytes);
  file_body.reset();
  return header("Content-Type", std::move(content_type));
}

Request& Request::set_file_body(FileRange range, std::string content_type) {
  file_body = std::move(range);
  body.reset();
  return header("Content-Type", std::move(content_type));
}

const std::string* Request::find_header(std::string_view name) const {
  return find_in(headers, name);
}

const std::string* Head::header(std::string_view name) const { return find_in(headers, name); }

namespace detail {

// A completion handler with the work it keeps alive on its executor. Completing posts
// the handler there, clearing its cancellation slot first, as the slot's owner must.
template <class T>
class Completion {
 public:
  using Handler = asio::any_completion_handler<void(error_code, Result<T>)>;

  explicit Completion(Handler h)
      : handler_(std::move(h)),
        work_(asio::prefer(asio::get_associated_executor(handler_),
                           asio::execution::outstanding_work.tracked)) {}

  asio::cancellation_slot slot() { return asio::get_associated_cancellation_slot(handler_); }

  void complete(error_code ec, Result<T> result) {
    // Never inline: this runs on the client's thread, the handler must not.
    asio::any_completion_executor ex = asio::prefer(
        std::move(work_), asio::execution::blocking.never, asio::execution::relationship.fork);
    ex.execute([h = std::move(handler_), ec, r = std::move(result)]() mutable {
      asio::get_associated_cancellation_slot(h).clear();
      std::move(h)(ec, std::move(r));
    });
  }

 private:
  Handler handler_;
  asio::any_completion_executor work_;
};

class Loop;

struct Core {
  ClientOptions options;
  std::shared_ptr<Loop> loop;
  std::thread thread;
  ~Core();
};

// One request in flight. After it is handed to the loop, only the loop's thread
// touches it.
struct Transfer : std::enable_shared_from_this<Transfer> {
  std::shared_ptr<Core> core;  // keeps the client alive while the request runs
  Loop* loop = nullptr;
  Request req;
  CURL* easy = nullptr;
  curl_slist* header_list = nullptr;
  char errbuf[CURL_ERROR_SIZE] = {};

  // The request body: from memory, or from a file range.
  std::string mem_body;
  size_t mem_pos = 0;
  std::optional<platform::ReadFile> file;
  uint64_t file_start = 0, file_length = 0, file_pos = 0;
  std::optional<Error> source_error;

  // The head of the response block being received, then of the final response.
  std::vector<Header> block;
  bool head_sent = false;
  std::optional<Completion<Stream>> on_open;
  // A fetch: the head kept until the transfer ends, and the most body an unsuccessful
  // reply may bring.
  std::optional<Completion<Reply>> on_fetch;
  std::optional<Head> head;
  size_t error_body_limit = 0;
  bool body_over_limit = false;
  // The final head of a small body, kept until the body is in (whole_body_up_to).
  bool whole = false;

  // Body bytes nobody has read yet, and the state of the body.
  std::string buffer;
  bool paused = false;
  bool finished = false;
  bool cancelled = false;
  std::optional<Error> failure;
  std::optional<Completion<std::string>> on_read;
  bool read_all = false;

  // Idle limit bookkeeping.
  std::chrono::steady_clock::time_point last_move = std::chrono::steady_clock::now();
  curl_off_t moved = 0;
  bool idle_fired = false;

  ~Transfer() {
    if (easy != nullptr) curl_easy_cleanup(easy);
    if (header_list != nullptr) curl_slist_free_all(header_list);
  }
};

class Loop {
 public:
  explicit Loop(CURLM* multi) : multi_(multi) {}
  ~Loop() { curl_multi_cleanup(multi_); }

  // Runs `fn` on the loop's thread. Safe from any thread. Only a command that finds the
  // queue empty wakes the loop: one that finds others waiting joins them, and the loop,
  // woken for the first, takes the whole queue at once (it empties it only under `mu_`,
  // so no command can slip in unseen between its taking and the next wake-up).
  void post(std::function<void()> fn) {
    bool first = false;
    {
      std::lock_guard<std::mutex> lock(mu_);
      first = queue_.empty();
      queue_.push_back(std::move(fn));
    }
    if (first) curl_multi_wakeup(multi_);
  }

  void stop() {
    {
      std::lock_guard<std::mutex> lock(mu_);
      stop_ = true;
    }
    curl_multi_wakeup(multi_);
  }

  void run();

  // These run on the loop's thread.
  void add(const std::shared_ptr<Transfer>& t);
  void cancel(const std::shared_ptr<Transfer>& t);
  void read(const std::shared_ptr<Transfer>& t, bool all,
            const std::shared_ptr<Completion<std::string>>& c);
  void release(const std::shared_ptr<Transfer>& t) {
    if (!t->finished) cancel(t);
  }
  void deliver_head(Transfer& t);

 private:
  void complete_fetch(Transfer& t);
  Result<void> configure(Transfer& t);
  void finish(CURL* easy, CURLcode rc);
  void detach(Transfer& t);
  void resume(Transfer& t);

  CURLM* multi_;
  std::mutex mu_;
  std::vector<std::function<void()>> queue_;
  bool stop_ = false;
  std::unordered_map<CURL*, std::shared_ptr<Transfer>> active_;
};

Core::~Core() {
  loop->stop();
  // The last copy of a client can go on the loop's own thread (with the last transfer
  // it finished): the loop then ends by itself, holding its own reference.
  if (thread.get_id() == std::this_thread::get_id()) {
    thread.detach();
  } else if (thread.joinable()) {
    thread.join();
  }
}

namespace {

Transfer& of(void* p) { return *static_cast<Transfer*>(p); }

// Below this, a body's buffer grows as a string does.
constexpr size_t kSmallBuffer = 64 * 1024;

size_t on_header(char* data, size_t size, size_t n, void* p) {
  Transfer& t = of(p);
  size_t len = size * n;
  if (t.head_sent) return len;  // trailers after the body
  std::string_view line(data, len);
  while (!line.empty() && (line.back() == '\n' || line.back() == '\r')) line.remove_suffix(1);
  if (line.starts_with("HTTP/")) {
    t.block.clear();
    return len;
  }
  if (line.empty()) {
    long code = 0;
    curl_easy_getinfo(t.easy, CURLINFO_RESPONSE_CODE, &code);
    bool redirect = (code == 301 || code == 302 || code == 303 || code == 307 || code == 308) &&
                    find_in(t.block, "Location") != nullptr;
    // An interim (1xx) head or a redirect that will be followed is not the answer.
    if (code >= 200 && !redirect) t.loop->deliver_head(t);
    return len;
  }
  size_t colon = line.find(':');
  if (colon == std::string_view::npos) return len;
  t.block.push_back(
      {std::string(line.substr(0, colon)), std::string(trim_blanks(line.substr(colon + 1)))});
  return len;
}

size_t on_write(char* data, size_t size, size_t n, void* p) {
  Transfer& t = of(p);
  size_t len = size * n;
  if (!t.head_sent) t.loop->deliver_head(t);
  if (t.on_fetch && t.head && (t.head->status < 200 || t.head->status > 299) &&
      t.buffer.size() + len > t.error_body_limit) {
    t.body_over_limit = true;
    return 0;  // libcurl ends the transfer with a write error
  }
  if (t.on_read && !t.read_all) {
    std::string piece = std::move(t.buffer);
    t.buffer.clear();
    piece.append(data, len);
    auto c = std::move(*t.on_read);
    t.on_read.reset();
    c.complete({}, std::move(piece));
    return len;
  }
  if (!t.read_all && t.buffer.size() >= kStreamBuffer) {
    t.paused = true;
    return CURL_WRITEFUNC_PAUSE;
  }
  // A large body fills one allocation of the stream buffer's size once it is past a
  // small one: growing by doubling would copy what is there again at every step.
  if (t.buffer.size() + len > t.buffer.capacity() && t.buffer.size() >= kSmallBuffer) {
    t.buffer.reserve(std::max(t.buffer.size(), kStreamBuffer) + len);
  }
  t.buffer.append(data, len);
  return len;
}

size_t on_read(char* buf, size_t size, size_t n, void* p) {
  Transfer& t = of(p);
  size_t max = size * n;
  if (!t.file) {
    size_t k = std::min(max, t.mem_body.size() - t.mem_pos);
    std::memcpy(buf, t.mem_body.data() + t.mem_pos, k);
    t.mem_pos += k;
    return k;
  }
  uint64_t left = t.file_length - t.file_pos;
  if (left == 0) return 0;
  size_t want = static_cast<size_t>(std::min<uint64_t>(max, left));
  Result<size_t> r = t.file->read_at(t.file_start + t.file_pos, buf, want);
  if (!r) {
    t.source_error = std::move(r).error();
    return CURL_READFUNC_ABORT;
  }
  if (*r == 0) {
    t.source_error = Error("early eof");
    return CURL_READFUNC_ABORT;
  }
  t.file_pos += *r;
  return *r;
}

int on_seek(void* p, curl_off_t offset, int origin) {
  Transfer& t = of(p);
  if (origin != SEEK_SET || offset < 0) return CURL_SEEKFUNC_CANTSEEK;
  auto off = static_cast<uint64_t>(offset);
  if (t.file) {
    if (off > t.file_length) return CURL_SEEKFUNC_FAIL;
    t.file_pos = off;
  } else {
    if (off > t.mem_body.size()) return CURL_SEEKFUNC_FAIL;
    t.mem_pos = static_cast<size_t>(off);
  }
  return CURL_SEEKFUNC_OK;
}

int on_progress(void* p, curl_off_t, curl_off_t dlnow, curl_off_t, curl_off_t ulnow) {
  Transfer& t = of(p);
  auto now = std::chrono::steady_clock::now();
  curl_off_t moved = dlnow + ulnow;
  if (moved != t.moved || t.paused) {
    t.moved = moved;
    t.last_move = now;
    return 0;
  }
  if (now - t.last_move >= *t.req.idle_limit) {
    t.idle_fired = true;
    return 1;
  }
  return 0;
}

ErrorKind kind_of(CURLcode rc) {
  switch (rc) {
    case CURLE_OPERATION_TIMEDOUT:
      return ErrorKind::Timeout;
    case CURLE_TOO_MANY_REDIRECTS:
      return ErrorKind::Redirects;
    case CURLE_URL_MALFORMAT:
    case CURLE_UNSUPPORTED_PROTOCOL:
      return ErrorKind::Builder;
    case CURLE_COULDNT_RESOLVE_PROXY:
    case CURLE_COULDNT_RESOLVE_HOST:
    case CURLE_COULDNT_CONNECT:
    case CURLE_SSL_CONNECT_ERROR:
    case CURLE_PEER_FAILED_VERIFICATION:
    case CURLE_SSL_CACERT_BADFILE:
    case CURLE_SSL_CERTPROBLEM:
    case CURLE_SSL_CIPHER:
      return ErrorKind::Connect;
    default:
      return ErrorKind::Other;
  }
}

int version_of(long v) {
  switch (v) {
    case CURL_HTTP_VERSION_1_0:
      return 10;
    case CURL_HTTP_VERSION_1_1:
      return 11;
    case CURL_HTTP_VERSION_2_0:
      return 20;
    case CURL_HTTP_VERSION_3:
      return 30;
    default:
      return 0;
  }
}

template <class V>
void set(CURL* e, CURLoption o, V v) {
  curl_easy_setopt(e, o, v);
}

}  // namespace

void Loop::run() {
  for (;;) {
    std::vector<std::function<void()>> commands;
    bool stopping;
    {
      std::lock_guard<std::mutex> lock(mu_);
      commands.swap(queue_);
      stopping = stop_;
    }
    for (auto& c : commands) c();
    if (stopping) break;
    int running = 0;
    curl_multi_perform(multi_, &running);
    int left = 0;
    while (CURLMsg* m = curl_multi_info_read(multi_, &left)) {
      if (m->msg == CURLMSG_DONE) finish(m->easy_handle, m->data.result);
    }
    curl_multi_poll(multi_, nullptr, 0, 1000, nullptr);
  }
  // Transfers hold their client, so none is left when the client goes; this only
  // guards against leaving a handler behind.
  while (!active_.empty()) cancel(std::shared_ptr<Transfer>(active_.begin()->second));
}

Result<void> Loop::configure(Transfer& t) {
  const ClientOptions& o = t.core->options;
  const std::string& url = t.req.url;
  {
    CURLU* u = curl_url();
    CURLUcode uc = u ? curl_url_set(u, CURLUPART_URL, url.c_str(), 0) : CURLUE_OUT_OF_MEMORY;
    std::string scheme;
    if (uc == CURLUE_OK) {
      char* s = nullptr;
      if (curl_url_get(u, CURLUPART_SCHEME, &s, 0) == CURLUE_OK) scheme = s;
      curl_free(s);
    }
    curl_url_cleanup(u);
    if (uc != CURLUE_OK) {
      return tl::unexpected(failure(ErrorKind::Builder, url, false, Error(curl_url_strerror(uc))));
    }
    if (!iequals(scheme, "http") && !iequals(scheme, "https")) {
      return tl::unexpected(
          failure(ErrorKind::Builder, url, false, Error("URL scheme is not http or https")));
    }
  }
  for (const Header& h : t.req.headers) {
    if (!valid_header_name(h.name) || !valid_header_value(h.value)) {
      // The value is never named: it may be a secret.
      return tl::unexpected(failure(ErrorKind::Builder, url, false,
                                    Error("invalid header value for \"" + h.name + "\"")));
    }
  }
  uint64_t body_size = 0;
  if (t.req.file_body) {
    const FileRange& r = *t.req.file_body;
    // The engine sends only files it found as files; a link there now is not followed.
    Result<platform::ReadFile> file = platform::ReadFile::open(r.path, platform::Follow::No);
    if (!file) {
      return tl::unexpected(failure(ErrorKind::Source, url, false, std::move(file).error()));
    }
    t.file = std::move(*file);
    t.file_start = r.offset;
    t.file_length = r.length;
    body_size = r.length;
  } else if (t.req.body) {
    t.mem_body = std::move(*t.req.body);
    t.req.body.reset();
    body_size = t.mem_body.size();
  }

  t.easy = curl_easy_init();
  if (t.easy == nullptr) {
    return tl::unexpected(
        failure(ErrorKind::Builder, url, false, Error("couldn't create a transfer")));
  }
  CURL* e = t.easy;
  set(e, CURLOPT_PRIVATE, &t);
  set(e, CURLOPT_ERRORBUFFER, t.errbuf);
  set(e, CURLOPT_NOSIGNAL, 1L);
  set(e, CURLOPT_URL, url.c_str());
  set(e, CURLOPT_PROTOCOLS_STR, "http,https");
  set(e, CURLOPT_REDIR_PROTOCOLS_STR, "http,https");
  set(e, CURLOPT_USERAGENT, o.user_agent.c_str());
  set(e, CURLOPT_CONNECTTIMEOUT_MS, static_cast<long>(o.connect_timeout.count()));
  set(e, CURLOPT_TIMEOUT_MS, static_cast<long>(t.req.timeout.value_or(o.request_timeout).count()));
  set(e, CURLOPT_FOLLOWLOCATION, o.follow_redirects ? 1L : 0L);
  set(e, CURLOPT_MAXREDIRS, o.max_redirects);
  set(e, CURLOPT_HTTP_VERSION, static_cast<long>(CURL_HTTP_VERSION_2TLS));
  // Waiting for a connection that may multiplex only pays over TLS, where HTTP/2 is
  // negotiated. Over plain HTTP, libcurl 7.88 never wakes a transfer that waits on a
  // connection still in use (one that holds the event stream, say), so it would wait
  // until that transfer ends.
  const bool tls = url.size() >= 8 && iequals(std::string_view(url).substr(0, 8), "https://");
  set(e, CURLOPT_PIPEWAIT, tls ? 1L : 0L);
  set(e, CURLOPT_SUPPRESS_CONNECT_HEADERS, 1L);
  set(e, CURLOPT_PROXY, o.proxies.proxy_for(url).c_str());
  // TLS: the system's authorities (plus an extra one when given), TLS 1.2 or 1.3,
  // ECDHE with AES-GCM or ChaCha20-Poly1305 only.
  if (o.extra_ca_file) {
    set(e, CURLOPT_CAINFO, o.extra_ca_file->c_str());
    set(e, CURLOPT_CAPATH, "/etc/ssl/certs");
  }
  set(e, CURLOPT_SSLVERSION, static_cast<long>(CURL_SSLVERSION_TLSv1_2));
  set(e, CURLOPT_SSL_EC_CURVES, "X25519:P-256:P-384");
  set(e, CURLOPT_TLS13_CIPHERS,
      "TLS_AES_256_GCM_SHA384:TLS_AES_128_GCM_SHA256:TLS_CHACHA20_POLY1305_SHA256");
  set(e, CURLOPT_SSL_CIPHER_LIST,
      "ECDHE-ECDSA-AES256-GCM-SHA384:ECDHE-ECDSA-AES128-GCM-SHA256:"
      "ECDHE-ECDSA-CHACHA20-POLY1305:ECDHE-RSA-AES256-GCM-SHA384:"
      "ECDHE-RSA-AES128-GCM-SHA256:ECDHE-RSA-CHACHA20-POLY1305");
  // gzip is asked for (and decoded) only when the request chose no encoding itself and
  // asks for no range: a proxy may ignore a range on an encoded reply.
  if (!t.req.find_header("Accept-Encoding") && !t.req.find_header("Range")) {
    set(e, CURLOPT_ACCEPT_ENCODING, "gzip");
  }

  for (const Header& h : t.req.headers) {
    std::string line = h.value.empty() ? h.name + ";" : h.name + ": " + h.value;
    t.header_list = curl_slist_append(t.header_list, line.c_str());
  }
  // No "Expect: 100-continue" before bodies, and no form Content-Type of libcurl's own.
  if (!t.req.find_header("Expect")) t.header_list = curl_slist_append(t.header_list, "Expect:");
  if (!t.req.find_header("Content-Type")) {
    t.header_list = curl_slist_append(t.header_list, "Content-Type:");
  }
  set(e, CURLOPT_HTTPHEADER, t.header_list);

  const std::string& m = t.req.method;
  bool has_body = t.req.file_body.has_value() || !t.mem_body.empty();
  auto size = static_cast<curl_off_t>(body_size);
  if (m == "GET") {
    set(e, CURLOPT_HTTPGET, 1L);
  } else if (m == "HEAD") {
    set(e, CURLOPT_NOBODY, 1L);
  } else if (m == "POST") {
    set(e, CURLOPT_POST, 1L);
    set(e, CURLOPT_POSTFIELDSIZE_LARGE, size);
  } else if (m == "PUT" || has_body) {
    set(e, CURLOPT_UPLOAD, 1L);
    set(e, CURLOPT_INFILESIZE_LARGE, size);
    if (m != "PUT") set(e, CURLOPT_CUSTOMREQUEST, m.c_str());
  } else {
    set(e, CURLOPT_CUSTOMREQUEST, m.c_str());
  }
  set(e, CURLOPT_READFUNCTION, on_read);
  set(e, CURLOPT_READDATA, &t);
  set(e, CURLOPT_SEEKFUNCTION, on_seek);
  set(e, CURLOPT_SEEKDATA, &t);
  set(e, CURLOPT_HEADERFUNCTION, on_header);
  set(e, CURLOPT_HEADERDATA, &t);
  set(e, CURLOPT_WRITEFUNCTION, on_write);
  set(e, CURLOPT_WRITEDATA, &t);
  if (t.req.large_body) set(e, CURLOPT_BUFFERSIZE, static_cast<long>(kLargeReceive));
  if (t.req.idle_limit) {
    set(e, CURLOPT_NOPROGRESS, 0L);
    set(e, CURLOPT_XFERINFOFUNCTION, on_progress);
    set(e, CURLOPT_XFERINFODATA, &t);
  }
  return {};
}

void Loop::add(const std::shared_ptr<Transfer>& t) {
  if (t->finished) return;  // cancelled before it started
  Result<void> ok = configure(*t);
  if (ok && curl_multi_add_handle(multi_, t->easy) != CURLM_OK) {
    ok = tl::unexpected(failure(ErrorKind::Other, t->req.url, false,
                                Error("couldn't add the transfer to the client")));
  }
  if (!ok) {
    t->finished = true;
    if (t->on_fetch) {
      auto c = std::move(*t->on_fetch);
      t->on_fetch.reset();
      c.complete({}, tl::unexpected(std::move(ok).error()));
      return;
    }
    auto c = std::move(*t->on_open);
    t->on_open.reset();
    c.complete({}, tl::unexpected(std::move(ok).error()));
    return;
  }
  active_[t->easy] = t;
}

void Loop::deliver_head(Transfer& t) {
  t.head_sent = true;
  Head h;
  long code = 0, version = 0;
  char* effective = nullptr;
  curl_easy_getinfo(t.easy, CURLINFO_RESPONSE_CODE, &code);
  curl_easy_getinfo(t.easy, CURLINFO_HTTP_VERSION, &version);
  curl_easy_getinfo(t.easy, CURLINFO_EFFECTIVE_URL, &effective);
  curl_easy_getinfo(t.easy, CURLINFO_NUM_CONNECTS, &h.new_connections);
  h.status = static_cast<uint16_t>(code);
  h.http_version = version_of(version);
  h.url = effective != nullptr ? effective : t.req.url;
  h.headers = std::move(t.block);
  t.block.clear();
  if (t.on_fetch) {
    t.head = std::move(h);
    return;
  }
  if (t.req.whole_body_up_to > 0 && t.on_open) {
    const std::string* length = h.header("Content-Length");
    uint64_t n = 0;
    if (length != nullptr) {
      auto [end, ec] = std::from_chars(length->data(), length->data() + length->size(), n);
      if (ec == std::errc() && end == length->data() + length->size() &&
          n <= t.req.whole_body_up_to) {
        t.head = std::move(h);
        t.whole = true;
        return;
      }
    }
  }
  if (t.on_open) {
    auto c = std::move(*t.on_open);
    t.on_open.reset();
    c.complete({}, Stream(t.shared_from_this(), std::move(h)));
  }
}

// Takes the handle out of the multi handle; its connection closes (HTTP/1) or its
// stream is reset (HTTP/2) when the transfer had not finished.
void Loop::detach(Transfer& t) {
  if (t.easy != nullptr) {
    curl_multi_remove_handle(multi_, t.easy);
    active_.erase(t.easy);
  }
}

void Loop::finish(CURL* easy, CURLcode rc) {
  auto it = active_.find(easy);
  if (it == active_.end()) return;
  std::shared_ptr<Transfer> keep = it->second;
  Transfer& t = *keep;
  if (rc != CURLE_OK) {
    ErrorKind kind = kind_of(rc);
    std::string reason = t.errbuf[0] != '\0' ? t.errbuf : curl_easy_strerror(rc);
    if (t.source_error) {
      t.failure = failure(ErrorKind::Source, t.req.url, false, *t.source_error);
    } else {
      if (t.idle_fired) {
        kind = ErrorKind::Timeout;
        reason = "no data moved for " + std::to_string(t.req.idle_limit->count()) + " ms";
      } else if (kind == ErrorKind::Other && t.head_sent) {
        kind = ErrorKind::Body;
      }
      t.failure = failure(kind, t.req.url, t.head_sent, Error(reason));
    }
  } else if (!t.head_sent) {
    deliver_head(t);
  }
  t.finished = true;
  detach(t);
  if (t.on_fetch) {
    complete_fetch(t);
    return;
  }
  if (t.whole && t.on_open) {
    auto c = std::move(*t.on_open);
    t.on_open.reset();
    Result<std::string> body = std::move(t.buffer);
    t.buffer.clear();
    if (t.failure) body = tl::unexpected(*t.failure);
    c.complete({}, Stream(t.shared_from_this(), std::move(*t.head), std::move(body)));
    return;
  }
  if (t.on_open) {  // failed before a head arrived
    auto c = std::move(*t.on_open);
    t.on_open.reset();
    c.complete({}, tl::unexpected(*t.failure));
  }
  if (t.on_read) {
    auto c = std::move(*t.on_read);
    t.on_read.reset();
    if (t.failure && (t.read_all || t.buffer.empty())) {
      c.complete({}, tl::unexpected(*t.failure));
    } else {
      std::string rest = std::move(t.buffer);
      t.buffer.clear();
      c.complete({}, std::move(rest));
    }
  }
}

void Loop::complete_fetch(Transfer& t) {
  auto c = std::move(*t.on_fetch);
  t.on_fetch.reset();
  if (!t.head) {
    c.complete({}, tl::unexpected(*t.failure));
    return;
  }
  Reply reply{std::move(*t.head), std::move(t.buffer)};
  t.buffer.clear();
  if (t.body_over_limit) {
    reply.body = tl::unexpected(Error("the reply's body is longer than it may be"));
  } else if (t.failure) {
    reply.body = tl::unexpected(*t.failure);
  }
  c.complete({}, std::move(reply));
}

void Loop::cancel(const std::shared_ptr<Transfer>& t) {
  if (t->finished) return;
  t->finished = true;
  t->cancelled = true;
  t->failure = aborted_error();
  detach(*t);
  error_code aborted = asio::error::operation_aborted;
  if (t->on_fetch) {
    auto c = std::move(*t->on_fetch);
    t->on_fetch.reset();
    c.complete(aborted, tl::unexpected(aborted_error()));
  }
  if (t->on_open) {
    auto c = std::move(*t->on_open);
    t->on_open.reset();
    c.complete(aborted, tl::unexpected(aborted_error()));
  }
  if (t->on_read) {
    auto c = std::move(*t->on_read);
    t->on_read.reset();
    c.complete(aborted, tl::unexpected(aborted_error()));
  }
}

void Loop::resume(Transfer& t) {
  t.last_move = std::chrono::steady_clock::now();
  if (t.paused && !t.finished) {
    t.paused = false;
    curl_easy_pause(t.easy, CURLPAUSE_CONT);
  }
}

void Loop::read(const std::shared_ptr<Transfer>& t, bool all,
                const std::shared_ptr<Completion<std::string>>& c) {
  if (t->cancelled) {
    c->complete(asio::error::operation_aborted, tl::unexpected(aborted_error()));
    return;
  }
  if (t->on_read) {
    c->complete({}, tl::unexpected(Error("a read of this body is already pending")));
    return;
  }
  if (t->finished) {
    if (t->failure && (all || t->buffer.empty())) {
      c->complete({}, tl::unexpected(*t->failure));
    } else {
      std::string rest = std::move(t->buffer);
      t->buffer.clear();
      c->complete({}, std::move(rest));
    }
    return;
  }
  if (!all && !t->buffer.empty()) {
    std::string piece = std::move(t->buffer);
    t->buffer.clear();
    c->complete({}, std::move(piece));
  } else {
    t->read_all = all;
    t->on_read.emplace(std::move(*c));
  }
  resume(*t);
}

namespace {

// A transfer of `req` for the loop of `core`, not handed to it yet.
std::shared_ptr<Transfer> new_transfer(const std::shared_ptr<Core>& core, Request req) {
  auto t = std::make_shared<Transfer>();
  t->core = core;
  t->loop = core->loop.get();
  t->req = std::move(req);
  return t;
}

// Stops the transfer when the operation whose slot this is is cancelled.
void cancel_on(asio::cancellation_slot slot, const std::shared_ptr<Transfer>& t) {
  if (!slot.is_connected()) return;
  slot.assign([w = std::weak_ptr<Transfer>(t)](asio::cancellation_type) {
    if (auto s = w.lock()) cancel_transfer(s);
  });
}

}  // namespace

void start_open(const std::shared_ptr<Core>& core, Request req, OpenHandler h) {
  std::shared_ptr<Transfer> t = new_transfer(core, std::move(req));
  t->on_open.emplace(std::move(h));
  cancel_on(t->on_open->slot(), t);
  core->loop->post([t] { t->loop->add(t); });
}

void start_fetch(const std::shared_ptr<Core>& core, Request req, size_t error_body_limit,
                 FetchHandler h) {
  std::shared_ptr<Transfer> t = new_transfer(core, std::move(req));
  t->read_all = true;  // the body is kept whole: never paused
  t->error_body_limit = error_body_limit;
  t->on_fetch.emplace(std::move(h));
  cancel_on(t->on_fetch->slot(), t);
  core->loop->post([t] { t->loop->add(t); });
}

void start_read(const std::shared_ptr<Transfer>& t, bool all, ReadHandler h) {
  auto c = std::make_shared<Completion<std::string>>(std::move(h));
  if (!t) {
    c->complete({}, tl::unexpected(Error("there is no response to read")));
    return;
  }
  cancel_on(c->slot(), t);
  t->loop->post([t, all, c] { t->loop->read(t, all, c); });
}

void complete_read(ReadHandler h, Result<std::string> piece) {
  asio::any_completion_executor ex = asio::get_associated_executor(h);
  asio::dispatch(ex, [h = std::move(h), piece = std::move(piece)]() mutable {
    std::move(h)(error_code{}, std::move(piece));
  });
}

void cancel_transfer(const std::shared_ptr<Transfer>& t) {
  t->loop->post([t] { t->loop->cancel(t); });
}

}  // namespace detail

void Stream::start_read(bool all, detail::ReadHandler h) {
  if (!whole_) {
    detail::start_read(t_, all, std::move(h));
    return;
  }
  // A failure stays; a body is given once, then the end.
  Result<std::string> piece = *whole_;
  if (*whole_) *whole_ = std::string();
  detail::complete_read(std::move(h), std::move(piece));
}

Stream& Stream::operator=(Stream&& o) noexcept {
  if (this != &o) {
    // A transfer that has ended needs nothing of the loop; any other is stopped there.
    if (t_ && !whole_) t_->loop->post([t = std::move(t_)] { t->loop->release(t); });
    t_ = std::move(o.t_);
    head_ = std::move(o.head_);
    whole_ = std::move(o.whole_);
    o.whole_.reset();
  }
  return *this;
}

Stream::~Stream() {
  if (t_ && !whole_) t_->loop->post([t = std::move(t_)] { t->loop->release(t); });
}

Result<Client> Client::create(ClientOptions options) {
  static std::once_flag once;
  static CURLcode init = CURLE_OK;
  std::call_once(once, [] { init = curl_global_init(CURL_GLOBAL_DEFAULT); });
  auto build_failure = [](std::string why) {
    return tl::unexpected(failure(ErrorKind::Builder, "", false, Error(std::move(why))));
  };
  if (init != CURLE_OK) return build_failure(curl_easy_strerror(init));
  CURLM* multi = curl_multi_init();
  if (multi == nullptr) return build_failure("couldn't create the connection pool");
  curl_multi_setopt(multi, CURLMOPT_PIPELINING, CURLPIPE_MULTIPLEX);
  auto core = std::make_shared<detail::Core>();
  core->options = std::move(options);
  core->loop = std::make_shared<detail::Loop>(multi);
  try {
    core->thread = std::thread([loop = core->loop] {
      platform::set_thread_name("zorv-http");
      loop->run();
    });
  } catch (const std::system_error& e) {
    return build_failure(e.what());
  }
  return Client(std::move(core));
}

const ClientOptions& Client::options() const { return core_->options; }

}  // namespace zorv::http
