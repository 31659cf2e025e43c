/*
 * Runs the HTTP client against a test server, after two tests of plain functions for URL encoding
 * and proxy choice. A networked test typically stores a file or adds a fault on the server, makes
 * a client, and drives a coroutine through `run`, which returns its result to the test body. What
 * the client received is then compared with what was sent, and where the transfer itself matters,
 * with the request as the server recorded it. Faults and records stay on the server during a test,
 * so loops clear them where an earlier round could affect a later one.
 */
#include "api/http.h"

#include <chrono>
#include <fstream>

#include <curl/curl.h>

#include <gtest/gtest.h>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/deferred.hpp>
#include <boost/asio/experimental/parallel_group.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>

#include "api/api_test_support.h"
#include "api/form.h"
#include "api/proxy.h"

namespace zorv::http {
namespace {

using api::ServerTest;
using namespace std::chrono_literals;

// Shared base of the networked tests. Failures of setup throw, while failures under test are
// returned as `Result` values, so that a test can inspect them.
class HttpTest : public ServerTest {
 protected:
  // Overwrites whatever user agent the options carry, because a later test compares the recorded
  // header with exactly this text.
  Client make_client(ClientOptions o = {}) {
    o.user_agent = "test-agent";
    Result<Client> c = Client::create(std::move(o));
    // A gtest ASSERT returns without a value and so can't stand in a function that returns a
    // client. An exception ends the test instead.
    if (!c) throw std::runtime_error(c.error().text());
    return *c;
  }
  std::string url(const std::string& path) { return server().url() + path; }
  // Sends the request and reads its whole body.
  static Result<std::string> fetch(const Client& c, Request req) {
    // The lambda captures by reference, which holds because `run` returns only with the
    // coroutine's result, while `c` and `req` are still alive.
    return run([&]() -> asio::awaitable<Result<std::string>> {
      Result<Stream> s = co_await c.open(req);
      // A failure before the head and one during the body leave through the same `Result`, so
      // callers of this helper can't tell which step failed. Tests that care call `open`
      // themselves.
      if (!s) co_return tl::unexpected(s.error());
      co_return co_await s->read_all();
    });
  }
};

// Suspends the calling coroutine without blocking its thread. The timer uses the coroutine's own
// executor, so it resumes on the same strand.
asio::awaitable<void> wait(std::chrono::milliseconds d) {
  asio::steady_timer t(co_await asio::this_coro::executor, d);
  co_await t.async_wait(asio::use_awaitable);
}

TEST(FormEncoding, KeepsOnlyItsOwnCharacters) {
  // The two encodings differ in three places: a blank is `+` in a form and `%20` otherwise, `*`
  // stays only in a form, and `~` stays only in percent encoding. Text outside ASCII is escaped
  // byte by byte, so the two UTF-8 bytes C3 A9 become `%C3%A9`.
  struct Case {
    std::string in, form, percent;
  } cases[] = {
      {"a b", "a+b", "a%20b"},          {"/", "%2F", "%2F"},
      {"\xC3\xA9", "%C3%A9", "%C3%A9"}, {"*-._~", "*-._%7E", "%2A-._~"},
      {"AZaz09", "AZaz09", "AZaz09"},   {"&=+?#%", "%26%3D%2B%3F%23%25", "%26%3D%2B%3F%23%25"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(form_urlencode(c.in), c.form) << c.in;
    EXPECT_EQ(percent_encode(c.in), c.percent) << c.in;
  }
  // A segment of one or two dots means the current or parent directory in a path, so its dots are
  // escaped to keep it a plain name. Three dots mean nothing special and stay. In `a/..` the
  // escaped slash already makes the whole text one segment, so its dots stay too.
  for (const auto& [in, segment] : std::initializer_list<std::pair<const char*, const char*>>{
           {".", "%2E"}, {"..", "%2E%2E"}, {"...", "..."}, {"a/..", "a%2F.."}, {"a b", "a%20b"}}) {
    EXPECT_EQ(path_segment(in), segment) << in;
  }
  // The first pair is joined with `?` and the next with `&`. Key and value both take the form
  // encoding, hence `b+c=2+3`.
  std::string u = "http://h/p";
  append_query_pair(u, "a", "1");
  append_query_pair(u, "b c", "2 3");
  EXPECT_EQ(u, "http://h/p?a=1&b+c=2+3");
  // A URL that already ends in `?` gets no second separator, and an empty value still keeps its
  // `=`.
  std::string q = "http://h/p?";
  append_query_pair(q, "x", "");
  EXPECT_EQ(q, "http://h/p?x=");
}

TEST(Proxy, ChoosesByScheme_NoProxyAndLoopback) {
  const char* env[][2] = {{"HTTP_PROXY", "http://upper:1"},
                          {"http_proxy", "http://lower:1"},
                          {"https_proxy", "http://secure:2"},
                          {"NO_PROXY", " .corp.example , 10.0.0.0/8,192.168.1.5:8080, [fd00::1] "}};
  // The settings read their variables through this lookup, so the test doesn't depend on the
  // environment of the process.
  ProxySettings s = ProxySettings::from([&](const char* name) -> const char* {
    for (auto& e : env) {
      // Names are compared with their case, so `HTTP_PROXY` and `http_proxy` are separate entries.
      // Only the lower-case form of the HTTPS variable is present, which covers the fallback to
      // it.
      if (std::string(e[0]) == name) return e[1];
    }
    // A null pointer means the variable is not set, as with `getenv`.
    return nullptr;
  });
  EXPECT_EQ(s.http, "http://upper:1");  // the upper-case form wins
  EXPECT_EQ(s.https, "http://secure:2");
  struct Case {
    const char* url;
    const char* proxy;
  } cases[] = {
      {"http://files.example.org/x", "http://upper:1"},
      {"https://files.example.org/x", "http://secure:2"},
      {"http://corp.example/x", ""},
      {"http://a.b.CORP.example/x", ""},
      {"http://notcorp.example/x", "http://upper:1"},
      {"http://10.20.30.40/x", ""},
      {"http://11.0.0.1/x", "http://upper:1"},
      {"http://192.168.1.5/x", ""},
      {"http://[fd00::1]:99/x", ""},
      {"http://localhost:8080/x", ""},
      {"http://sync.localhost/x", ""},
      {"http://127.8.9.10/x", ""},
      {"http://[::1]/x", ""},
      {"ftp://files.example.org/x", ""},
  };
  for (const Case& c : cases) EXPECT_EQ(s.proxy_for(c.url), c.proxy) << c.url;
  // A single `*` switches off the proxy for every host, even with both proxies set.
  ProxySettings all{"http://p:1", "http://p:1", {"*"}};
  EXPECT_EQ(all.proxy_for("http://files.example.org/"), "");
}

TEST_F(HttpTest, LoopbackIsNeverProxied) {
  // A proxy that nobody listens on: the request only gets through without it.
  ClientOptions o;
  o.proxies.http = "http://127.0.0.1:1";
  Client c = make_client(o);
  auto r = fetch(c, Request("GET", url("/api/v1/info")));
  ASSERT_TRUE(r) << r.error().text();
  // The text comes from the info reply itself, which shows that the server answered.
  EXPECT_NE(r->find("partSize"), std::string::npos);
}

TEST_F(HttpTest, SendsBodiesFromMemoryAndFileRangesWithoutExpectOrFormType) {
  testing::TempDir dir;
  // The extra 17 bytes keep the size from being a multiple of a buffer size, so the last piece is
  // a partial one.
  std::string content(3 * 1024 * 1024 + 17, '\0');
  // The pattern repeats only every 251 bytes, so a piece sent from a wrong offset changes the
  // hash. Offset 0 holds 0, for example, while offset 1000 holds 7000 % 251 = 223.
  for (size_t i = 0; i < content.size(); ++i) content[i] = static_cast<char>(i * 7 % 251);
  std::filesystem::path file = dir.path() / "f.bin";
  // The temporary stream is destroyed at the end of this statement, which flushes and closes the
  // file before a request reads it.
  std::ofstream(file, std::ios::binary).write(content.data(), content.size());
  Client c = make_client();
  // The cases keep an empty body apart from no body: an empty string still sends its content type,
  // while `nullopt` sends none. Both hash as zero bytes. The file range starts at 1000 and stops
  // before the end of the file, so both of its bounds count.
  struct Case {
    const char* method;
    std::optional<std::string> memory;
    std::optional<FileRange> range;
    std::string expect_sha;
    uint64_t expect_size;
    std::string content_type;
  } cases[] = {
      {"PUT", std::nullopt, FileRange{file, 1000, 2 * 1024 * 1024},
       testing::sha256_hex(content.substr(1000, 2 * 1024 * 1024)), 2 * 1024 * 1024,
       "application/octet-stream"},
      {"POST", content, std::nullopt, testing::sha256_hex(content), content.size(),
       "application/octet-stream"},
      {"PUT", std::string(), std::nullopt, testing::sha256_hex(""), 0, "application/octet-stream"},
      {"POST", std::nullopt, std::nullopt, testing::sha256_hex(""), 0, ""},
  };
  for (const Case& k : cases) {
    Request req(k.method, url("/echo"));
    if (k.memory) req.set_body(*k.memory, "application/octet-stream");
    if (k.range) req.set_file_body(*k.range, "application/octet-stream");
    auto r = fetch(c, req);
    ASSERT_TRUE(r) << r.error().text();
    nlohmann::json echo = nlohmann::json::parse(*r);
    EXPECT_EQ(echo["size"], k.expect_size) << k.method;
    EXPECT_EQ(echo["sha256"], k.expect_sha) << k.method;
    // libcurl can add `Expect: 100-continue` to larger uploads by itself. The empty value shows
    // that the server saw no such header.
    EXPECT_EQ(echo["expect"], "") << k.method;
    // libcurl gives a POST a form content type by default, so the last case, a POST without a
    // body, must show an empty one.
    EXPECT_EQ(echo["contentType"], k.content_type) << k.method;
  }
}

TEST_F(HttpTest, FileRangeBeyondTheFileFailsAsASourceError) {
  testing::TempDir dir;
  std::filesystem::path file = dir.path() / "short.bin";
  std::ofstream(file, std::ios::binary) << "only a few bytes";
  Client c = make_client();
  // The first range asks for 1 MiB of a file of 16 bytes, so it runs out while being sent. The
  // second names a file that can't be opened at all.
  for (const FileRange& range :
       {FileRange{file, 0, 1 << 20}, FileRange{dir.path() / "missing", 0, 10}}) {
    Request req("PUT", url("/echo"));
    req.set_file_body(range, "application/octet-stream");
    // `open` alone is enough here: the failure has to arrive in place of a response head.
    auto r = run([&]() { return c.open(req); });
    ASSERT_FALSE(r);
    const HttpError* e = r.error().find<HttpError>();
    ASSERT_NE(e, nullptr);
    EXPECT_EQ(e->kind, ErrorKind::Source) << r.error().text();
  }
}

TEST_F(HttpTest, StreamsWithBackpressureAndCompletesOnTheCallersStrand) {
  // 6 MiB is more than the 4 MiB of `kStreamBuffer`, so a slow reader can let the buffer fill
  // before the body is over.
  std::string content(6 * 1024 * 1024, '\0');
  for (size_t i = 0; i < content.size(); ++i) content[i] = static_cast<char>(i % 253);
  nlohmann::json item = server().put_file("/big.bin", content);
  std::string token = token_;
  Client c = make_client();
  // The default receive buffer, and the larger one of a request that expects a large body.
  for (bool large : {false, true}) {
    struct Seen {
      std::string body;
      size_t largest_piece = 0;
      bool always_on_strand = true;
    };
    Seen seen = run([&]() -> asio::awaitable<Seen> {
      Seen out;
      auto ex = co_await asio::this_coro::executor;
      auto on_strand = [&] {
        // `target` gives a null pointer for another executor type, so this relies on `run`
        // starting the coroutine on a strand of an `io_context`.
        return ex.target<asio::strand<asio::io_context::executor_type>>()->running_in_this_thread();
      };
      Request req("GET",
                  url("/api/v1/files/content?space=sync&id=" + item["id"].get<std::string>()));
      req.header("Authorization", "Bearer " + token);
      req.large_body = large;
      Result<Stream> s = co_await c.open(req);
      if (!s) throw std::runtime_error(s.error().text());
      out.always_on_strand = on_strand();
      for (int n = 0;; ++n) {
        // A slow reader: the server could send everything in the meantime.
        if (n < 3) co_await wait(150ms);
        Result<std::string> piece = co_await s->read_some();
        if (!piece) throw std::runtime_error(piece.error().text());
        out.always_on_strand = out.always_on_strand && on_strand();
        // An empty piece is the only sign of the end, so it has to be checked before the piece is
        // counted.
        if (piece->empty()) break;
        out.largest_piece = std::max(out.largest_piece, piece->size());
        out.body += *piece;
      }
      co_return out;
    });
    EXPECT_TRUE(seen.always_on_strand) << large;
    EXPECT_EQ(seen.body.size(), content.size()) << large;
    // Compared as a bool, because EXPECT_EQ would print megabytes of content on a mismatch.
    EXPECT_TRUE(seen.body == content) << large;
    // The buffer stops taking data at its bound (one write of libcurl may overshoot).
    EXPECT_LE(seen.largest_piece, kStreamBuffer + (large ? kLargeReceive : CURL_MAX_WRITE_SIZE))
        << large;
  }
}

// A body that would take minutes: one byte every 50 ms.
nlohmann::json slow_body_fault() {
  // 20000 bytes at 50 ms each take about 1000 seconds. A test that stops after 200 ms has
  // therefore seen only a few bytes, and a count below 20000 on the server shows that the body was
  // cut short.
  return {{"path", "/api/v1/info"},
          {"slowChunk", 1},
          {"slowIntervalMs", 50},
          {"status", 200},
          {"body", std::string(20000, 'x')}};
}

TEST_F(HttpTest, CancellingAReadStopsTheTransfer) {
  server().add_fault(slow_body_fault());
  Client c = make_client();
  auto outcome = run([&]() -> asio::awaitable<std::pair<size_t, error_code>> {
    Result<Stream> s = co_await c.open(Request("GET", url("/api/v1/info")));
    if (!s) throw std::runtime_error(s.error().text());
    asio::steady_timer timer(co_await asio::this_coro::executor, 200ms);
    // The group starts both deferred operations and, once one has finished, cancels the other and
    // waits for it too. So `read_ec` is the read's own result after its cancellation, and
    // `order[0]` is the index of the operation that finished first: 0 for the read, 1 for the
    // timer.
    auto [order, read_ec, piece, timer_ec] =
        co_await asio::experimental::make_parallel_group(s->async_read_all(asio::deferred),
                                                         timer.async_wait(asio::deferred))
            .async_wait(asio::experimental::wait_for_one(), asio::use_awaitable);
    (void)piece;
    (void)timer_ec;
    co_return std::make_pair(order[0], read_ec);
  });
  EXPECT_EQ(outcome.first, 1u);  // the timer won
  EXPECT_EQ(outcome.second, asio::error::operation_aborted);
  // The server notices the closed connection some time after the client's read has completed, so
  // the record has to be waited for.
  testing::RecordedRequest r = server().wait_until_ended("/api/v1/info");
  EXPECT_EQ(r.ended, "aborted");
  EXPECT_LT(r.bytes_sent, 20000u);
}

TEST_F(HttpTest, CancellingAnOpenBySignalAndDroppingAStreamStopTheTransfer) {
  // The reply is held back for 3 seconds, so the signal at 100 ms comes while `open` still waits
  // for the head.
  server().add_fault({{"path", "/api/v1/info"}, {"delayMs", 3000}});
  Client c = make_client();
  error_code ec = run([&]() -> asio::awaitable<error_code> {
    asio::cancellation_signal signal;
    asio::steady_timer timer(co_await asio::this_coro::executor, 100ms);
    // The timer shares the coroutine's executor, so the signal is emitted on the strand that also
    // runs the coroutine. Emitting from another thread could race with the slot, which is not
    // thread-safe.
    timer.async_wait([&](error_code) { signal.emit(asio::cancellation_type::terminal); });
    // `as_tuple` delivers the error code as a value. With plain `use_awaitable` the cancellation
    // would be thrown as an exception instead.
    auto [e, r] = co_await c.async_open(
        Request("GET", url("/api/v1/info")),
        asio::bind_cancellation_slot(signal.slot(), asio::as_tuple(asio::use_awaitable)));
    EXPECT_FALSE(r);
    co_return e;
  });
  EXPECT_EQ(ec, asio::error::operation_aborted);

  // The delayed request ends on the server's side first, so that its record can't be
  // taken for the stream's below.
  server().wait_until_ended("/api/v1/info");
  server().clear_requests();
  server().add_fault(slow_body_fault());
  run([&]() -> asio::awaitable<int> {
    Result<Stream> s = co_await c.open(Request("GET", url("/api/v1/info")));
    EXPECT_TRUE(s);
    co_return 0;  // the stream goes here, its body unread
  });
  EXPECT_EQ(server().wait_until_ended("/api/v1/info").ended, "aborted");
}

TEST_F(HttpTest, IdleLimitEndsAStalledBody) {
  server().add_fault({{"path", "/api/v1/info"},
                      {"slowChunk", 5},
                      {"slowIntervalMs", 4000},
                      {"status", 200},
                      {"body", std::string(20, 'x')}});
  Client c = make_client();
  Request req("GET", url("/api/v1/info"));
  // The server pauses for 4 seconds between pieces, far beyond this limit. Whether the stall is
  // noticed before or after the head arrives doesn't matter, since `fetch` returns either failure.
  req.idle_limit = 300ms;
  auto r = fetch(c, req);
  ASSERT_FALSE(r);
  ASSERT_NE(r.error().find<HttpError>(), nullptr);
  EXPECT_EQ(r.error().find<HttpError>()->kind, ErrorKind::Timeout) << r.error().text();
}

TEST_F(HttpTest, FollowsAtMostTenRedirects) {
  Client c = make_client();
  // The values stand around the default limit of ten: 10 is the last that passes and 11 the first
  // that fails.
  for (int hops : {1, 10, 11}) {
    server().clear_faults();
    server().add_fault({{"path", "/api/v1/info"}, {"redirects", hops}});
    auto r = run([&]() { return c.open(Request("GET", url("/api/v1/info"))); });
    if (hops <= 10) {
      ASSERT_TRUE(r) << hops << ": " << r.error().text();
      EXPECT_EQ(r->status(), 200);
      EXPECT_EQ(r->head().url, url("/api/v1/info"));
    } else {
      ASSERT_FALSE(r);
      EXPECT_EQ(r.error().find<HttpError>()->kind, ErrorKind::Redirects) << r.error().text();
    }
  }
}

TEST_F(HttpTest, AsksForGzipOnlyWithoutRangeOrOwnEncoding) {
  Client c = make_client();
  // `nullopt` means the header was not sent at all. A range counts bytes of the encoded form, so
  // asking for gzip along with one could return a fragment that can't be decoded. An encoding
  // chosen by the caller goes out unchanged.
  struct Case {
    std::vector<Header> headers;
    std::optional<std::string> accept_encoding;
  } cases[] = {
      {{}, "gzip"},
      {{{"Range", "bytes=0-"}}, std::nullopt},
      {{{"Accept-Encoding", "identity"}}, "identity"},
  };
  for (const Case& k : cases) {
    server().clear_requests();
    Request req("GET", url("/api/v1/info"));
    for (const Header& h : k.headers) req.header(h.name, h.value);
    auto body = fetch(c, req);
    ASSERT_TRUE(body) << body.error().text();
    // The reply is readable JSON whether or not the server compressed it.
    EXPECT_TRUE(nlohmann::json::parse(*body).contains("version"));
    auto recorded = server().requests_to("/api/v1/info");
    // Exactly one record is required before `recorded[0]` is read, which also shows that the
    // client sent the request once.
    ASSERT_EQ(recorded.size(), 1u);
    EXPECT_EQ(recorded[0].header("Accept-Encoding"), k.accept_encoding);
    EXPECT_EQ(recorded[0].header("User-Agent"), "test-agent");
    EXPECT_EQ(recorded[0].header("Accept"), "*/*");
  }
}

TEST_F(HttpTest, FetchGivesTheHeadWithTheWholeBodyAtOnce) {
  for (int i = 0; i < 40; ++i) server().put_file("/many/file-" + std::to_string(i) + ".txt", "x");
  Client c = make_client();
  struct Seen {
    Result<Reply> reply;
    bool on_strand = false;
  };
  auto fetch_whole = [&](Request req, size_t limit) {
    return run([&]() -> asio::awaitable<Seen> {
      auto ex = co_await asio::this_coro::executor;
      Result<Reply> r = co_await c.fetch(std::move(req), limit);
      // Asked inside the coroutine, right after it resumes, because the test body doesn't run on
      // the strand once `run` has returned.
      const bool on_strand =
          ex.target<asio::strand<asio::io_context::executor_type>>()->running_in_this_thread();
      co_return Seen{std::move(r), on_strand};
    });
  };
  // A short reply comes as it is; a long one (the listing of 40 files) gzip-encoded, and
  // decoded before anyone reads it.
  struct Case {
    std::string path;
    bool encoded;
  } cases[] = {{"/api/v1/info", false}, {"/api/v1/files?space=sync&path=%2Fmany", true}};
  for (const Case& k : cases) {
    Request req("GET", url(k.path));
    req.header("Authorization", "Bearer " + token_);
    // Both bodies are longer than 16 bytes and still arrive whole, because the limit applies only
    // to statuses outside 200 to 299.
    Seen seen = fetch_whole(std::move(req), 16);
    ASSERT_TRUE(seen.reply) << k.path << ": " << seen.reply.error().text();
    EXPECT_TRUE(seen.on_strand) << k.path;
    EXPECT_EQ(seen.reply->head.status, 200) << k.path;
    // The head keeps `Content-Encoding: gzip` as received although the body is already decoded, so
    // a caller must not decode it again.
    const std::string* encoding = seen.reply->head.header("Content-Encoding");
    EXPECT_EQ(encoding != nullptr && *encoding == "gzip", k.encoded) << k.path;
    ASSERT_TRUE(seen.reply->body) << k.path;
    EXPECT_TRUE(nlohmann::json::parse(*seen.reply->body).is_object()) << k.path;
  }

  // An unsuccessful reply keeps its body up to the limit; past it the body is a failure
  // and the transfer ends there.
  for (size_t limit : {size_t{100000}, size_t{1000}}) {
    server().clear_faults();
    server().clear_requests();
    server().add_fault({{"path", "/api/v1/info"},
                        {"status", 503},
                        {"contentType", "text/plain"},
                        {"slowChunk", 4096},
                        {"slowIntervalMs", 5},
                        {"body", std::string(20000, 'e')}});
    Seen seen = fetch_whole(Request("GET", url("/api/v1/info")), limit);
    // Going past the limit fails only the inner `body`. The reply itself succeeds, so its status
    // can still be read.
    ASSERT_TRUE(seen.reply) << limit << ": " << seen.reply.error().text();
    EXPECT_EQ(seen.reply->head.status, 503) << limit;
    if (limit > 20000) {
      ASSERT_TRUE(seen.reply->body) << seen.reply->body.error().text();
      EXPECT_EQ(*seen.reply->body, std::string(20000, 'e'));
    } else {
      EXPECT_FALSE(seen.reply->body);
      EXPECT_EQ(server().wait_until_ended("/api/v1/info").ended, "aborted");
    }
  }

  // No head at all: the failure is the result.
  Seen refused = fetch_whole(Request("GET", "http://127.0.0.1:1/"), 16);
  ASSERT_FALSE(refused.reply);
  ASSERT_NE(refused.reply.error().find<HttpError>(), nullptr);
  EXPECT_EQ(refused.reply.error().find<HttpError>()->kind, ErrorKind::Connect);
}

TEST_F(HttpTest, ASmallBodyCanComeWithItsHead) {
  // The sizes lie on either side of the 65536 bytes set below: 4096 is handed out whole, 102400 is
  // streamed.
  std::string small(4096, 's'), large(100 * 1024, 'l');
  const std::string small_id = server().put_file("/small.bin", small)["id"];
  const std::string large_id = server().put_file("/large.bin", large)["id"];
  Client c = make_client();
  struct Read {
    std::vector<std::string> pieces;  // up to the empty one
    std::optional<Error> failure;
  };
  auto read = [&](const std::string& id) {
    return run([&]() -> asio::awaitable<Read> {
      Request req("GET", url("/api/v1/files/content?space=sync&id=" + id));
      req.header("Authorization", "Bearer " + token_);
      req.whole_body_up_to = 64 * 1024;
      Result<Stream> s = co_await c.open(req);
      // A failed `open` throws, while a failed read is returned in `failure`. The last case relies
      // on this difference to show that the error comes from the read.
      if (!s) throw std::runtime_error(s.error().text());
      Read out;
      for (;;) {
        Result<std::string> piece = co_await s->read_some();
        if (!piece) {
          out.failure = piece.error();
          co_return out;
        }
        if (piece->empty()) break;
        out.pieces.push_back(std::move(*piece));
      }
      // The end stays the end.
      Result<std::string> after = co_await s->read_all();
      EXPECT_TRUE(after && after->empty());
      co_return out;
    });
  };
  // Announced as small: the whole body in one piece. Larger: as it streams.
  Read got = read(small_id);
  ASSERT_FALSE(got.failure) << got.failure->text();
  EXPECT_EQ(got.pieces, std::vector<std::string>{small});
  got = read(large_id);
  ASSERT_FALSE(got.failure) << got.failure->text();
  // How many pieces a streamed body comes in depends on timing, so only the joined text is
  // compared.
  std::string joined;
  for (const std::string& p : got.pieces) joined += p;
  EXPECT_EQ(joined, large);
  // A body that ends before its announced length is a failure of the read, not a body.
  server().add_fault({{"path", "/api/v1/files/content"}, {"declaredLength", 5000}});
  got = read(small_id);
  ASSERT_TRUE(got.failure);
  ASSERT_NE(got.failure->find<HttpError>(), nullptr);
  EXPECT_EQ(got.failure->find<HttpError>()->kind, ErrorKind::Body) << got.failure->text();
}

TEST_F(HttpTest, CancellingAFetchStopsTheTransfer) {
  server().add_fault(slow_body_fault());
  Client c = make_client();
  error_code ec = run([&]() -> asio::awaitable<error_code> {
    asio::cancellation_signal signal;
    asio::steady_timer timer(co_await asio::this_coro::executor, 200ms);
    timer.async_wait([&](error_code) { signal.emit(asio::cancellation_type::terminal); });
    // The status is 200, so the limit of 16 doesn't end the transfer; only the signal does. The
    // head may have arrived by then, but a cancelled fetch gives no partial reply.
    auto [e, r] = co_await c.async_fetch(
        Request("GET", url("/api/v1/info")), 16,
        asio::bind_cancellation_slot(signal.slot(), asio::as_tuple(asio::use_awaitable)));
    EXPECT_FALSE(r);
    co_return e;
  });
  EXPECT_EQ(ec, asio::error::operation_aborted);
  testing::RecordedRequest r = server().wait_until_ended("/api/v1/info");
  EXPECT_EQ(r.ended, "aborted");
  EXPECT_LT(r.bytes_sent, 20000u);
}

TEST_F(HttpTest, RefusesHeaderValuesThatCouldSplitARequest) {
  Client c = make_client();
  // A line break would end the header and start another one, and a NUL byte would cut the value
  // short in C string handling. The explicit length 3 is needed because the string would otherwise
  // stop at the NUL and be just `a`.
  const std::string values[] = {"a\r\nX-Injected: 1", "a\nb", std::string("a\0b", 3)};
  for (const std::string& value : values) {
    Request req("GET", url("/api/v1/info"));
    req.header("X-Value", value);
    auto r = run([&]() { return c.open(req); });
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().find<HttpError>()->kind, ErrorKind::Builder);
  }
  // Checked once after all the values: the requests must fail while being built, before anything
  // reaches the server.
  EXPECT_TRUE(server().requests_to("/api/v1/info").empty());
}

}  // namespace
}  // namespace zorv::http
