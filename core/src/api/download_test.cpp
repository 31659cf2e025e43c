/*
 * Tests download_content against a test server, along with the two header parsers it relies on.
 * Most cases put a file at the destination, ask for the content with or without an expected ETag,
 * then compare the returned ETag or error, the bytes on disk and the requests the server recorded.
 * Faults added to the server cut a reply short or falsify its headers, which drives the resume and
 * start-over paths. The fixture's temporary directory and server are shared by the rows of a
 * table, so rows reset the file, and the request log where they count requests.
 */
#include <fstream>
#include <mutex>
#include <sstream>

#include <gtest/gtest.h>
#include <boost/asio/thread_pool.hpp>

#include "api/api_test_support.h"
#include "api/files.h"

namespace zorv::api {
namespace {

// A file that is missing or can't be opened reads as an empty string, so a comparison with
// non-empty content still fails.
std::string read_file(const std::filesystem::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

// Replaces what was there. The stream is a temporary, so it is flushed and closed before the next
// statement looks at the file.
void write_file(const std::filesystem::path& p, const std::string& bytes) {
  std::ofstream(p, std::ios::binary).write(bytes.data(), bytes.size());
}

// Repeatable bytes that show misplaced data: with seed 1 they begin 1, 32, 63. Two seeds less than
// 256 apart differ at every position. The pattern repeats after 256 bytes, so a shift goes
// unnoticed only if it is a multiple of 256; the resume offsets 50,000 and 100,000 are not.
std::string pattern(size_t n, int seed) {
  std::string s(n, '\0');
  for (size_t i = 0; i < n; ++i) s[i] = static_cast<char>((i * 31 + seed) % 256);
  return s;
}

class DownloadTest : public ServerTest {
 protected:
  struct Outcome {
    Result<std::string> etag;
    std::vector<uint64_t> progress;
  };
  // Runs one download to its end and keeps both its result and the running totals it reported. The
  // callback writes into `out` by reference, which holds because run returns before `out` does.
  Outcome download(const std::string& id, std::optional<std::string> expected) {
    ApiClient api = client();
    Outcome out{std::string(), {}};
    out.etag = run([&] {
      return download_content(api, id, platform::PathBelow{dir_.path(), dest().filename()},
                              expected, [&out](uint64_t n) { out.progress.push_back(n); });
    });
    return out;
  }
  std::filesystem::path dest() const { return dir_.path() / ".a.bin.zorv-part"; }
  std::vector<testing::RecordedRequest> content_requests() {
    return server().requests_to("/api/v1/files/content");
  }

  testing::TempDir dir_;
};

TEST(DownloadHeaders, ETagsAndContentRanges) {
  struct Etag {
    std::optional<std::string> header;
    // Empty when the header is absent or has a byte that normalize_etag refuses: 0x01 and the
    // non-ASCII bytes are refused, a tab is kept. Repeated W/ prefixes are stripped in a loop.
    std::string kept;
  } etags[] = {
      {"W/\"abc\"", "abc"},  {"\"abc\"", "abc"}, {"W/W/\"x\"", "x"},   {"abc", "abc"},
      {"\"a\xC3\xA9\"", ""}, {std::nullopt, ""}, {"\"a\tb\"", "a\tb"}, {"\"a\x01\"", ""},
  };
  for (const Etag& e : etags) {
    EXPECT_EQ(normalize_etag(e.header ? &*e.header : nullptr), e.kept) << e.header.value_or("-");
  }
  // The last byte is inclusive, so the total must be greater than it: 0-9/9 is refused although
  // 0-8/9 would pass. A total of * parses, with no total set.
  struct Range {
    std::optional<std::string> header;
    std::optional<ContentRange> range;
  } ranges[] = {
      {"bytes 1000-1999/2000", ContentRange{1000, 1999, 2000}},
      {"bytes 0-9/*", ContentRange{0, 9, std::nullopt}},
      {"bytes  5-5/6", ContentRange{5, 5, 6}},
      {"bytes */2000", std::nullopt},
      {"items 1-2/3", std::nullopt},
      {std::nullopt, std::nullopt},
      {"bytes 12", std::nullopt},
      {"bytes 12-", std::nullopt},
      {"bytes 9-5/10", std::nullopt},  // runs backwards
      {"bytes 0-9/9", std::nullopt},   // past the total
      {"bytes 0-9/10x", std::nullopt},
      {"bytes 0-9/", std::nullopt},
  };
  for (const Range& r : ranges) {
    EXPECT_EQ(content_range(r.header ? &*r.header : nullptr), r.range) << r.header.value_or("-");
  }
}

// The rows reach an unranged request in three ways: no file to measure, an empty file whose length
// of 0 leaves nothing to resume, and a file with bytes but no expected ETag, whose length is not
// even looked up.
TEST_F(DownloadTest, WholeDownloadsSendNoRangeAndReplaceWhatIsThere) {
  std::string content = pattern(200000, 1);
  nlohmann::json item = server().put_file("/a.bin", content);
  struct Case {
    std::optional<std::string> existing;  // the file before the download
    std::optional<std::string> expected;  // the ETag the caller expects
  } cases[] = {
      {std::nullopt, item["etag"].get<std::string>()},
      {std::string(), item["etag"].get<std::string>()},
      {std::string("stale partial bytes"), std::nullopt},
  };
  for (const Case& c : cases) {
    // Keeps the rows independent of their order: the complete file of an earlier row, met with an
    // expected ETag, would be asked for with a Range.
    std::filesystem::remove(dest());
    if (c.existing) write_file(dest(), *c.existing);
    server().clear_requests();
    Outcome o = download(item["id"], c.expected);
    ASSERT_TRUE(o.etag) << o.etag.error().text();
    EXPECT_EQ(*o.etag, item["etag"]);
    EXPECT_TRUE(read_file(dest()) == content);
    ASSERT_FALSE(o.progress.empty());
    EXPECT_EQ(o.progress.back(), content.size());
    EXPECT_TRUE(std::is_sorted(o.progress.begin(), o.progress.end()));
    auto sent = content_requests();
    ASSERT_EQ(sent.size(), 1u);
    EXPECT_FALSE(sent[0].header("Range"));
    EXPECT_FALSE(sent[0].header("If-Range"));
    EXPECT_EQ(sent[0].header("Accept-Encoding"), "identity");
    EXPECT_EQ(sent[0].query, "space=sync&id=" + item["id"].get<std::string>());
  }
}

// The limit is inclusive: a body of exactly kWholeBody bytes is written whole, and one byte more
// takes the streamed path.
TEST_F(DownloadTest, TheStepAfterAWholeBodySeesTheCompleteFileAndOnlyThen) {
  // A body that arrives whole runs the step after its write, with the reply's ETag and
  // the file complete; a streamed one never runs it.
  for (size_t size : {size_t{4096}, size_t{kWholeBody}, size_t{kWholeBody + 1}}) {
    std::string content = pattern(size, 3);
    nlohmann::json item = server().put_file("/a.bin", content);
    std::filesystem::remove(dest());
    std::vector<std::pair<std::string, std::string>> seen;  // etag, file content then
    DownloadFile file;
    // Reads the file inside the hook, so `seen` records what was on disk at that moment. Checking
    // after the download returns could not tell whether the hook ran too early.
    file.after_whole = [&](const std::string& etag) { seen.emplace_back(etag, read_file(dest())); };
    ApiClient api = client();
    Result<std::string> etag = run([&] {
      return download_content(api, item["id"], platform::PathBelow{dir_.path(), dest().filename()},
                              std::nullopt, {}, {}, file);
    });
    ASSERT_TRUE(etag) << etag.error().text();
    if (size <= kWholeBody) {
      ASSERT_EQ(seen.size(), 1u) << size;
      EXPECT_EQ(seen[0].first, item["etag"]);
      EXPECT_TRUE(seen[0].second == content) << size;
    } else {
      EXPECT_TRUE(seen.empty());
    }
    EXPECT_TRUE(read_file(dest()) == content);
  }
}

// The first download fails in the middle of the body but leaves its bytes in the file. The second
// measures that file, finds 100,000 bytes and asks for the rest from that offset.
TEST_F(DownloadTest, ResumesAcrossACutConnection) {
  std::string content = pattern(300000, 2);
  nlohmann::json item = server().put_file("/a.bin", content);
  std::string etag = item["etag"];
  server().add_fault({{"path", "/api/v1/files/content"}, {"cutAfter", 100000}});
  Outcome cut = download(item["id"], etag);
  ASSERT_FALSE(cut.etag);
  EXPECT_EQ(api_error(cut.etag.error())->kind, ApiError::Kind::Network);
  std::string partial = read_file(dest());
  ASSERT_EQ(partial.size(), 100000u) << "the bytes received so far stay";
  EXPECT_TRUE(partial == content.substr(0, partial.size()));

  Outcome resumed = download(item["id"], etag);
  ASSERT_TRUE(resumed.etag) << resumed.etag.error().text();
  EXPECT_EQ(*resumed.etag, etag);
  EXPECT_EQ(testing::sha256_hex(read_file(dest())), testing::sha256_hex(content));
  ASSERT_FALSE(resumed.progress.empty());
  // Progress counts from the start of the file: the first report is 100,000 plus the size of the
  // first new piece.
  EXPECT_GT(resumed.progress.front(), 100000u);
  EXPECT_EQ(resumed.progress.back(), content.size());
  auto sent = content_requests();
  ASSERT_EQ(sent.size(), 2u);
  EXPECT_EQ(sent[1].header("Range"), "bytes=100000-");
  EXPECT_EQ(sent[1].header("If-Range"), "\"" + etag + "\"");
  EXPECT_EQ(sent[1].status, 206);
}

// There are two ways to start over. A stale ETag in If-Range makes the server answer 200 with
// everything, so one request is enough. A 206 whose range doesn't continue the file is dropped and
// the content is asked for again without a Range, which makes two.
TEST_F(DownloadTest, AChangedETagOrAWrongRangeStartsOverFromZero) {
  std::string old_content = pattern(150000, 3);
  std::string new_content = pattern(120000, 4);
  nlohmann::json old_item = server().put_file("/a.bin", old_content);
  nlohmann::json item = server().put_file("/a.bin", new_content);
  ASSERT_NE(old_item["etag"], item["etag"]);
  struct Case {
    const char* name;
    std::string expected_etag;
    nlohmann::json fault;
    // The status of the first reply; `requests` counts what one download sends, its retry
    // included.
    int first_status;
    size_t requests;
  } cases[] = {
      {"changed etag", old_item["etag"], nullptr, 200, 1},
      // The server says 206 but sends the content from its start.
      {"wrong range",
       item["etag"],
       {{"path", "/api/v1/files/content"}, {"contentRange", "bytes 0-119999/120000"}},
       206,
       2},
      // Right start, but a range that stops short of the end, or names no total.
      {"range short of the end",
       item["etag"],
       {{"path", "/api/v1/files/content"}, {"contentRange", "bytes 50000-59999/120000"}},
       206,
       2},
      {"range of no total",
       item["etag"],
       {{"path", "/api/v1/files/content"}, {"contentRange", "bytes 50000-119999/*"}},
       206,
       2},
  };
  for (const Case& c : cases) {
    // The bytes on disk come from the old content, whose seed differs from the new one's, so
    // keeping even one of them would change the hash.
    write_file(dest(), old_content.substr(0, 50000));
    server().clear_requests();
    if (!c.fault.is_null()) server().add_fault(c.fault);
    Outcome o = download(item["id"], c.expected_etag);
    ASSERT_TRUE(o.etag) << c.name << ": " << o.etag.error().text();
    EXPECT_EQ(*o.etag, item["etag"]) << c.name;
    EXPECT_EQ(testing::sha256_hex(read_file(dest())), testing::sha256_hex(new_content)) << c.name;
    ASSERT_FALSE(o.progress.empty());
    // Counted from 0, not from the 50,000 bytes that were there.
    EXPECT_EQ(o.progress.back(), new_content.size()) << c.name;
    auto sent = content_requests();
    ASSERT_EQ(sent.size(), c.requests) << c.name;
    EXPECT_EQ(sent[0].header("Range"), "bytes=50000-") << c.name;
    EXPECT_EQ(sent[0].status, c.first_status) << c.name;
    if (c.requests > 1) {
      EXPECT_FALSE(sent.back().header("Range")) << c.name;
    }
  }
}

// Both rows pass the range check, so the reply is appended and the fault shows only when the body
// ends. The first reaches 50,000 + 10,000 = 60,000 of 120,000 bytes, the second 50,000 + 70,000 =
// 120,000 of 130,000.
TEST_F(DownloadTest, APartialReplyThatEndsShortIsNoWholeFile) {
  std::string content = pattern(120000, 6);
  nlohmann::json item = server().put_file("/a.bin", content);
  struct Case {
    const char* name;
    nlohmann::json fault;
    // The length of the file after the failure, counting the 50,000 bytes that were there before.
    size_t kept;
  } cases[] = {
      // The range is right, but the reply announces and brings only 10,000 of its
      // 70,000 bytes.
      {"a short body", {{"path", "/api/v1/files/content"}, {"declaredLength", 10000}}, 60000},
      // The body ends where the content does, short of the total the range names.
      {"a larger total",
       {{"path", "/api/v1/files/content"}, {"contentRange", "bytes 50000-129999/130000"}},
       120000},
  };
  for (const Case& c : cases) {
    write_file(dest(), content.substr(0, 50000));
    server().add_fault(c.fault);
    Outcome o = download(item["id"], item["etag"].get<std::string>());
    ASSERT_FALSE(o.etag) << c.name;
    EXPECT_EQ(api_error(o.etag.error())->kind, ApiError::Kind::Io) << o.etag.error().text();
    // What came stays, for the next attempt to go on from.
    EXPECT_TRUE(read_file(dest()) == content.substr(0, c.kept)) << c.name;
  }
}

// Covers a link as the last part of the path and a link to a directory on the way. A link at the
// file gives no length to resume from, so even with an expected ETag the download goes on to the
// open, whose refusal comes back as an Io error.
TEST_F(DownloadTest, NothingIsWrittenThroughALink) {
  std::string content = pattern(1000, 7);
  nlohmann::json item = server().put_file("/a.bin", content);
  const std::filesystem::path outside = dir_.path() / "outside";
  std::filesystem::create_directory(outside);
  // The target exists and has known bytes, so a write that followed a link would show, whether it
  // cut the file or appended to it.
  write_file(outside / "victim", "precious bytes");
  std::filesystem::create_symlink(outside / "victim", dest());
  std::filesystem::create_directory_symlink(outside, dir_.path() / "linked");
  struct Case {
    const char* name;
    std::string rel;
    std::optional<std::string> expected;  // with it, a resume would append
  } cases[] = {
      {"a link at the file, resuming", dest().filename(), item["etag"].get<std::string>()},
      {"a link at the file, whole", dest().filename(), std::nullopt},
      {"a link on the way", "linked/victim", std::nullopt},
  };
  for (const Case& c : cases) {
    ApiClient api = client();
    Result<std::string> got = run([&] {
      return download_content(api, item["id"], platform::PathBelow{dir_.path(), c.rel}, c.expected,
                              nullptr);
    });
    ASSERT_FALSE(got) << c.name;
    EXPECT_EQ(api_error(got.error())->kind, ApiError::Kind::Io) << c.name;
    EXPECT_EQ(read_file(outside / "victim"), "precious bytes") << c.name;
  }
}

// Checks that on_bytes gets what the reply brings and nothing more: a resumed download shows it
// the second part alone, with from_start false. A caller that hashes must therefore have taken in
// the earlier bytes itself.
TEST_F(DownloadTest, AStreamedBodyReachesOnBytesWholeAndInOrder) {
  // Several stream buffers' worth, so the body comes in many pieces.
  std::string content = pattern(3 * http::kStreamBuffer + 12345, 7);
  nlohmann::json item = server().put_file("/a.bin", content);
  boost::asio::thread_pool pool(3);
  // on_bytes runs on the pool's threads while the test thread resets and reads these fields, hence
  // the mutex. The order of the bytes comes from the download, which waits for both the write and
  // the callback before the next piece.
  struct Seen {
    std::mutex mu;
    std::string bytes;
    int starts = 0;
  } seen;
  DownloadFile file{pool.get_executor(), [&seen](std::string_view bytes, bool from_start) {
                      std::lock_guard<std::mutex> lock(seen.mu);
                      if (from_start) {
                        seen.bytes.clear();
                        ++seen.starts;
                      }
                      seen.bytes += bytes;
                    }};
  struct Case {
    size_t there;  // bytes of the content already in the file
    std::optional<std::string> expected;
    int starts;  // how many replies start the file over
  } cases[] = {
      {0, std::nullopt, 1},
      {content.size() / 2 + 1, item["etag"].get<std::string>(), 0},
  };
  for (const Case& c : cases) {
    write_file(dest(), content.substr(0, c.there));
    {
      // The inner block releases the lock before the download starts; holding it any longer would
      // block on_bytes, and the download would never end.
      std::lock_guard<std::mutex> lock(seen.mu);
      seen.bytes.clear();
      seen.starts = 0;
    }
    ApiClient api = client();
    Result<std::string> got = run([&] {
      return download_content(api, item["id"], platform::PathBelow{dir_.path(), dest().filename()},
                              c.expected, nullptr, {}, file);
    });
    ASSERT_TRUE(got) << got.error().text();
    EXPECT_TRUE(read_file(dest()) == content) << c.there;
    std::lock_guard<std::mutex> lock(seen.mu);
    EXPECT_EQ(seen.starts, c.starts) << c.there;
    EXPECT_EQ(seen.bytes.size(), content.size() - c.there);
    EXPECT_TRUE(seen.bytes == content.substr(c.there)) << c.there;
  }
}

// Both refusals come back from check_status before the destination is opened, so nothing is cut or
// written. With 1,000 of 1,000 bytes there, the request asks for bytes=1000-, one past the last
// byte, and gets 416.
TEST_F(DownloadTest, RefusalsLeaveTheFileAlone) {
  std::string content = pattern(1000, 5);
  nlohmann::json item = server().put_file("/a.bin", content);
  // The whole content is there already: the range lies beyond it.
  write_file(dest(), content);
  Outcome o = download(item["id"], item["etag"].get<std::string>());
  ASSERT_FALSE(o.etag);
  EXPECT_TRUE(is_status(o.etag.error(), 416));
  EXPECT_TRUE(read_file(dest()) == content);
  Outcome missing = download("no-such-id", std::nullopt);
  ASSERT_FALSE(missing.etag);
  EXPECT_TRUE(is_status(missing.etag.error(), 404));
  EXPECT_TRUE(read_file(dest()) == content);
}

}  // namespace
}  // namespace zorv::api
