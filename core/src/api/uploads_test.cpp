/*
 * Tests uploads at two levels. The UploadRecords tests check the JSON, the session limits and the
 * part arithmetic without a server, mostly from tables that include the largest integers. The
 * UploadsTest tests run the calls against the test server and then compare its stored content and
 * recorded requests. Faults added to the server replace chosen answers with a status or body of
 * the test's choosing, and clearing the recorded requests marks the point from which traffic is
 * counted.
 */
#include "api/uploads.h"

#include <fstream>

#include <gtest/gtest.h>
#include <boost/asio/deferred.hpp>
#include <boost/asio/experimental/parallel_group.hpp>

#include "api/api_test_support.h"

namespace zorv::api {
namespace {

using testing::sha256_hex;

// The bytes repeat only every 251 positions, and 1000 is not a multiple of 251, so the 1000-byte
// parts of the resume test all differ and a swapped or repeated part would show in the content.
// With seed 3 the first values are 3, 34 and 65.
std::string pattern(size_t n, int seed) {
  std::string s(n, '\0');
  for (size_t i = 0; i < n; ++i) s[i] = static_cast<char>((i * 31 + seed) % 251);
  return s;
}

// trunc lets a test rewrite a file with shorter content. The temporary stream closes at the end of
// the statement, so the bytes are in the file before the next call reads it.
void write_file(const std::filesystem::path& p, const std::string& bytes) {
  std::ofstream(p, std::ios::binary | std::ios::trunc).write(bytes.data(), bytes.size());
}

// Size and hash are taken from the same content, so the request agrees with the bytes unless a
// test changes one of them afterwards.
UploadRequest request_for(const std::string& parent, const std::string& name,
                          const std::string& content, OnConflict on_conflict = OnConflict::Fail) {
  return {parent, name, content.size(), 1000, on_conflict, std::nullopt, sha256_hex(content)};
}

TEST(UploadRecords, RequestJsonKeepsItsKeyOrder) {
  // The name holds quotes and the path a two-byte UTF-8 character: the quotes are escaped in the
  // output, the character is not. The mtime of -1 is written unchanged.
  UploadRequest r{"/D/\xC3\xA9", "a \"b\".txt",       12, -1, OnConflict::Overwrite,
                  std::nullopt,  std::string(64, 'f')};
  EXPECT_EQ(upload_request_json(r).dump(),
            R"({"parentPath":"/D/é","name":"a \"b\".txt","size":12,"mtime":-1,)"
            R"("onConflict":"overwrite","sha256":")" +
                std::string(64, 'f') + R"("})");
  // Once set, ifMatch appears between onConflict and sha256, not at the end as in the simple
  // upload's query.
  r.if_match = "e1";
  r.on_conflict = OnConflict::Fail;
  EXPECT_EQ(upload_request_json(r).dump(),
            R"({"parentPath":"/D/é","name":"a \"b\".txt","size":12,"mtime":-1,)"
            R"("onConflict":"fail","ifMatch":"e1","sha256":")" +
                std::string(64, 'f') + R"("})");
}

TEST(UploadRecords, SessionsAreReadAndCheckedAgainstTheFile) {
  // The accepted reply has its received parts out of order and an unknown key. The others fail for
  // an absent receivedParts, a negative or fractional number, or the absent "upload" wrapper.
  struct Reply {
    const char* body;
    bool ok;
  } replies[] = {
      {R"({"upload":{"id":"u","partSize":4,"partCount":3,"receivedParts":[2,0],"x":1}})", true},
      {R"({"upload":{"id":"u","partSize":4,"partCount":3}})", false},
      {R"({"upload":{"id":"u","partSize":-4,"partCount":3,"receivedParts":[]}})", false},
      {R"({"upload":{"id":"u","partSize":4.5,"partCount":3,"receivedParts":[]}})", false},
      {R"({"upload":{"id":"u","partSize":4,"partCount":3,"receivedParts":[-1]}})", false},
      {R"({"id":"u","partSize":4,"partCount":3,"receivedParts":[]})", false},
  };
  for (const Reply& r : replies) EXPECT_EQ(read_upload_reply(r.body).has_value(), r.ok) << r.body;

  // In parts of 4, 10 bytes need 3 parts and 8 bytes need 2, so one more or one fewer is refused.
  // An empty file may have 0 or 1 parts, but not 2. The limit itself is allowed and one byte above
  // it is not. UINT64_MAX parts of one byte show that rounding up does not wrap.
  struct Check {
    uint64_t part_size, part_count, size;
    bool ok;
  } checks[] = {
      {4, 3, 10, true},
      {4, 2, 8, true},
      {4, 3, 8, false},
      {4, 2, 10, false},
      {4, 0, 0, true},
      {4, 1, 0, true},
      {4, 2, 0, false},
      {0, 0, 0, false},
      {0, 1, 10, false},
      {kMaxPartSize, 1, 10, true},
      {kMaxPartSize + 1, 1, 10, false},
      {1, UINT64_MAX, UINT64_MAX, true},
      {UINT64_MAX, 1, 10, false},
  };
  for (const Check& c : checks) {
    Result<void> r = check_upload_session({"u", c.part_size, c.part_count, {}}, c.size);
    EXPECT_EQ(r.has_value(), c.ok) << c.part_size << " " << c.part_count << " " << c.size;
    if (!r) {
      EXPECT_EQ(api_error(r.error())->kind, ApiError::Kind::Io);
    }
  }
}

TEST(UploadRecords, PartRangesAndMissingParts) {
  // Index 2 of 8 bytes starts exactly at the end and gives an empty range, as does any later
  // index. With UINT64_MAX and parts of 3 the plain product would wrap, so the expected range is
  // the end of the file, {10, 0}.
  struct Case {
    uint64_t part_size, size, index;
    PartRange range;
  } cases[] = {
      {4, 8, 0, {0, 4}}, {4, 8, 1, {4, 4}}, {4, 10, 2, {8, 2}},           {4, 8, 2, {8, 0}},
      {4, 8, 3, {8, 0}}, {4, 0, 0, {0, 0}}, {3, 10, UINT64_MAX, {10, 0}},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(part_range({"u", c.part_size, 0, {}}, c.size, c.index), c.range)
        << c.part_size << " " << c.size << " " << c.index;
  }
  // The repeated 3 counts once, and 9 lies beyond the 5 parts and has no effect.
  EXPECT_EQ(missing_parts({"u", 4, 5, {3, 0, 3, 9}}), (std::vector<uint64_t>{1, 2, 4}));
  EXPECT_TRUE(missing_parts({"u", 4, 2, {1, 0}}).empty());
}

class UploadsTest : public ServerTest {
 protected:
  // Calling this again with the same name replaces the earlier file, so a test that needs two
  // files at once has to name the second.
  std::filesystem::path file_with(const std::string& content, const std::string& name = "f") {
    std::filesystem::path p = dir_.path() / name;
    write_file(p, content);
    return p;
  }
  testing::TempDir dir_;
};

TEST_F(UploadsTest, KnownHashesAskInBatchesAndCollectEveryListedHash) {
  ApiClient api = client();
  Result<std::set<std::string>> none = run([&] { return known_hashes(api, {}); });
  ASSERT_TRUE(none);
  EXPECT_TRUE(none->empty());
  // With nothing to ask, no request is made at all.
  EXPECT_TRUE(server().requests().empty());

  const std::string h1 = server().put_file("/a", "one")["hash"];
  const std::string h2 = server().put_file("/b", "two")["hash"];
  // h1, 4998 unknown hashes and h2 fill the first batch of 5000 exactly, with a stored hash at
  // each end. The h1 added after them is the 5001st and forces a second request.
  std::vector<std::string> asked{h1};
  for (int i = 1; i < 4999; ++i) asked.push_back(sha256_hex(std::to_string(i)));
  asked.push_back(h2);
  asked.push_back(h1);  // the first of the second batch, known already
  server().clear_requests();
  Result<std::set<std::string>> known = run([&] { return known_hashes(api, asked); });
  ASSERT_TRUE(known) << known.error().text();
  EXPECT_EQ(*known, (std::set<std::string>{h1, h2}));
  std::vector<testing::RecordedRequest> sent = server().requests_to("/api/v1/uploads/known");
  ASSERT_EQ(sent.size(), 2u);
  EXPECT_EQ(sent[0].query, "space=sync");
  EXPECT_EQ(sent[0].header("Content-Type"), "application/json");
  nlohmann::json first = {
      {"hashes", std::vector<std::string>(asked.begin(), asked.begin() + 5000)}};
  // The large first body is checked by its length, the short second one by its exact text.
  EXPECT_EQ(sent[0].body_size, first.dump().size());
  EXPECT_EQ(sent[1].body, R"({"hashes":[")" + h1 + R"("]})");

  // Whatever the server lists counts, asked or not, once.
  server().add_fault({{"path", "/api/v1/uploads/known"},
                      {"status", 200},
                      {"body", R"({"known":["x","x",")" + h2 + R"("]})"}});
  Result<std::set<std::string>> listed = run([&] { return known_hashes(api, {h2}); });
  ASSERT_TRUE(listed);
  EXPECT_EQ(*listed, (std::set<std::string>{"x", h2}));

  // A 200 whose body can't be read is a Network failure, while a 500 is an Http one. "skip" lets
  // the first batch through, so the last case shows that its hashes are not returned when the
  // second batch fails.
  struct Failure {
    nlohmann::json fault;
    ApiError::Kind kind;
  } failures[] = {
      {{{"status", 200}, {"body", R"({"known":[1]})"}}, ApiError::Kind::Network},
      {{{"status", 200}, {"body", R"({"hashes":[]})"}}, ApiError::Kind::Network},
      {{{"status", 500}, {"skip", 1}}, ApiError::Kind::Http},  // the second batch fails
  };
  for (Failure& f : failures) {
    f.fault["path"] = "/api/v1/uploads/known";
    server().add_fault(f.fault);
    Result<std::set<std::string>> r = run([&] { return known_hashes(api, asked); });
    ASSERT_FALSE(r) << f.fault.dump();
    EXPECT_EQ(api_error(r.error())->kind, f.kind) << f.fault.dump();
    // Removed so that a fault can't reach into the next case.
    server().clear_faults();
  }
}

TEST_F(UploadsTest, CopyPlacesStoredContentOrGivesNoneWhenTheServerLacksIt) {
  const std::string content = "stored already";
  server().put_file("/src.txt", content);
  server().mkdir("/D");
  ApiClient api = client();
  UploadRequest req = request_for("/D", "copy.txt", content);
  Result<std::optional<Entry>> placed = run([&] { return copy_on_server(api, req); });
  // There are two levels to test: the call succeeded, and it placed an item.
  ASSERT_TRUE(placed && *placed) << (placed ? "none" : placed.error().text());
  EXPECT_EQ((*placed)->path, "/D/copy.txt");
  EXPECT_EQ(server().content("/D/copy.txt"), content);
  testing::RecordedRequest sent = server().requests_to("/api/v1/uploads/copy").back();
  EXPECT_EQ(sent.query, "space=sync");
  EXPECT_EQ(sent.body, upload_request_json(req).dump());

  Result<std::optional<Entry>> lacking =
      run([&] { return copy_on_server(api, request_for("/D", "other.txt", "never stored")); });
  ASSERT_TRUE(lacking) << lacking.error().text();
  EXPECT_FALSE(*lacking);

  // 404 with another code is the folder missing; 412 the server's file changed.
  Result<std::optional<Entry>> no_folder =
      run([&] { return copy_on_server(api, request_for("/Nope", "c.txt", content)); });
  ASSERT_FALSE(no_folder);
  EXPECT_TRUE(is_status(no_folder.error(), 404));
  // The first copy already put a file at /D/copy.txt, so the stale etag is compared with a real
  // one and the answer is 412.
  req.on_conflict = OnConflict::Overwrite;
  req.if_match = "stale";
  Result<std::optional<Entry>> changed = run([&] { return copy_on_server(api, req); });
  ASSERT_FALSE(changed);
  EXPECT_TRUE(is_status(changed.error(), 412));
}

TEST_F(UploadsTest, SimpleUploadSendsTheRequestAsQueryAndTheFileAsBody) {
  server().mkdir("/D");
  const std::string old_etag = server().put_file("/D/a b.txt", "old")["etag"];
  const std::string content = pattern(300000, 7);
  ApiClient api = client();
  UploadRequest req = request_for("/D", "a b.txt", content, OnConflict::Overwrite);
  // The query below shows this as mtime=0, because the simple upload does not send negative times.
  req.mtime = -5;
  req.if_match = old_etag;
  std::filesystem::path file = file_with(content);
  Result<Entry> placed = run([&] { return simple_upload(api, req, file); });
  ASSERT_TRUE(placed) << placed.error().text();
  EXPECT_EQ(placed->size, content.size());
  EXPECT_EQ(server().content("/D/a b.txt"), content);
  testing::RecordedRequest sent = server().requests_to("/api/v1/uploads/simple").back();
  EXPECT_EQ(sent.method, "PUT");
  // The exact text fixes both order and encoding: a slash becomes %2F, a space becomes +, and
  // ifMatch follows sha256.
  EXPECT_EQ(sent.query,
            "space=sync&parentPath=%2FD&name=a+b.txt&size=300000&mtime=0"
            "&onConflict=overwrite&sha256=" +
                req.sha256 + "&ifMatch=" + old_etag);
  EXPECT_EQ(sent.header("Content-Type"), "application/octet-stream");
  EXPECT_EQ(sent.body_size, content.size());

  // Without ifMatch the pair is left out; a taken name with "fail" is refused.
  req.if_match.reset();
  // The upload above has left /D/a b.txt in place, so Fail now meets a taken name.
  req.on_conflict = OnConflict::Fail;
  req.mtime = 42;
  Result<Entry> taken = run([&] { return simple_upload(api, req, file); });
  ASSERT_FALSE(taken);
  EXPECT_TRUE(is_status(taken.error(), 409));
  EXPECT_EQ(server().requests_to("/api/v1/uploads/simple").back().query,
            "space=sync&parentPath=%2FD&name=a+b.txt&size=300000&mtime=42&onConflict=fail"
            "&sha256=" +
                req.sha256);

  // A file shorter than the request says fails before anything is sent.
  server().clear_requests();
  // The request still says 300000 bytes, while the file now has 10.
  write_file(file, content.substr(0, 10));
  Result<Entry> shorter = run([&] { return simple_upload(api, req, file); });
  ASSERT_FALSE(shorter);
  EXPECT_EQ(api_error(shorter.error())->kind, ApiError::Kind::Io);
  EXPECT_EQ(shorter.error().text(), "early eof");
  EXPECT_TRUE(server().requests().empty());
}

// Sends the parts in waves of at most three requests in flight; the first failure ends it.
asio::awaitable<Result<void>> send_parts(ApiClient api, UploadSession s,
                                         std::vector<uint64_t> parts, std::filesystem::path file,
                                         uint64_t size) {
  auto ex = co_await asio::this_coro::executor;
  for (size_t i = 0; i < parts.size(); i += 3) {
    // The element type has no convenient name, so it is taken from a sample call. decltype does
    // not evaluate its operand, so part 0 is not sent here.
    std::vector<decltype(asio::co_spawn(ex, upload_part(api, s, 0, file, size), asio::deferred))>
        wave;
    for (size_t j = i; j < std::min(parts.size(), i + 3); ++j) {
      // Deferred operations do not run when they are created; the parallel group starts them
      // together.
      wave.push_back(asio::co_spawn(ex, upload_part(api, s, parts[j], file, size), asio::deferred));
    }
    auto [order, errors, results] =
        co_await asio::experimental::make_parallel_group(std::move(wave))
            .async_wait(asio::experimental::wait_for_all(), asio::use_awaitable);
    // Results are looked at only once the wave is over, so with parts 0 to 4 a failure among the
    // first three means that 3 and 4 are never sent.
    for (Result<void>& r : results) {
      if (!r) co_return r;
    }
  }
  co_return Result<void>();
}

TEST_F(UploadsTest, InterruptedSessionResumesWithOnlyTheMissingParts) {
  server().configure({{"partSize", 1000}});
  server().mkdir("/D");
  // 10500 bytes in parts of 1000 make ten full parts and a last one of 500, 11 in all.
  const std::string content = pattern(10500, 3);
  std::filesystem::path file = file_with(content);
  ApiClient api = client();
  UploadRequest req = request_for("/D", "big.bin", content);
  Result<UploadSession> made = run([&] { return create_upload(api, req); });
  ASSERT_TRUE(made) << made.error().text();
  EXPECT_EQ(made->part_size, 1000u);
  EXPECT_EQ(made->part_count, 11u);
  EXPECT_TRUE(made->received_parts.empty());
  EXPECT_EQ(server().requests_to("/api/v1/uploads").back().body, upload_request_json(req).dump());

  // The fifth part fails: the sending stops there.
  server().add_fault({{"path", "/api/v1/uploads/" + made->id + "/parts/4"}, {"status", 500}});
  Result<void> first = run([&] { return send_parts(api, *made, {0, 1, 2, 3, 4}, file, req.size); });
  ASSERT_FALSE(first);
  EXPECT_TRUE(is_status(first.error(), 500));

  Result<std::optional<UploadSession>> again =
      run([&] { return get_upload(api, made->id, req.size); });
  ASSERT_TRUE(again && *again) << (again ? "none" : again.error().text());
  std::vector<uint64_t> missing = missing_parts(**again);
  EXPECT_EQ(missing, (std::vector<uint64_t>{4, 5, 6, 7, 8, 9, 10}));
  // From here on the recorded requests belong to the resumed upload alone.
  server().clear_requests();
  Result<void> rest = run([&] { return send_parts(api, **again, missing, file, req.size); });
  ASSERT_TRUE(rest) << rest.error().text();
  Result<Entry> done = run([&] { return complete_upload(api, made->id); });
  ASSERT_TRUE(done) << done.error().text();
  EXPECT_EQ(done->path, "/D/big.bin");
  EXPECT_EQ(done->size, content.size());
  EXPECT_EQ(server().content("/D/big.bin"), content);

  // Only the missing parts went up after the look-up, each once, with its own bytes.
  std::map<std::string, uint64_t> sizes;
  for (const testing::RecordedRequest& r : server().requests()) {
    // Leaves out the POST that completed the upload.
    if (r.method != "PUT") continue;
    EXPECT_EQ(r.query, "space=sync");
    EXPECT_EQ(r.status, 200) << r.path;
    // emplace reports false for a path it already holds, which reveals a part sent twice.
    EXPECT_TRUE(sizes.emplace(r.path, r.body_size).second) << r.path << " sent twice";
  }
  std::map<std::string, uint64_t> expected;
  for (uint64_t i : missing) {
    // Part 10 starts at 10000 and has only 500 bytes left.
    expected["/api/v1/uploads/" + made->id + "/parts/" + std::to_string(i)] = i == 10 ? 500 : 1000;
  }
  EXPECT_EQ(sizes, expected);
}

TEST_F(UploadsTest, SessionAnswersThatAreNotFailuresAndThoseThatAre) {
  server().mkdir("/D");
  ApiClient api = client();
  const std::string content = "0123456789";
  std::filesystem::path file = file_with(content);
  // The 10 bytes of content now make three parts of 4, 4 and 2 bytes.
  server().configure({{"partSize", 4}});

  // Gone sessions: none on look-up, abandoning succeeds, completing is 404.
  Result<UploadSession> s =
      run([&] { return create_upload(api, request_for("/D", "x", content)); });
  ASSERT_TRUE(s) << s.error().text();
  ASSERT_TRUE(run([&] { return abandon_upload(api, s->id); }));
  // The server answers this second DELETE with 404, which counts as success.
  Result<void> twice = run([&] { return abandon_upload(api, s->id); });
  EXPECT_TRUE(twice) << twice.error().text();
  Result<std::optional<UploadSession>> gone = run([&] { return get_upload(api, s->id, 10); });
  ASSERT_TRUE(gone);
  EXPECT_FALSE(*gone);
  // The first session was abandoned, so expiry needs a new one.
  s = run([&] { return create_upload(api, request_for("/D", "x", content)); });
  ASSERT_TRUE(s);
  server().expire_uploads();
  gone = run([&] { return get_upload(api, s->id, 10); });
  ASSERT_TRUE(gone);
  EXPECT_FALSE(*gone);
  // Unlike the look-up, completing keeps the 404 as an error: no file was placed, and the caller
  // has to learn that.
  Result<Entry> late = run([&] { return complete_upload(api, s->id); });
  ASSERT_FALSE(late);
  EXPECT_TRUE(is_status(late.error(), 404));

  // Completion checks ifMatch (412) and onConflict (409) against the server's file now.
  const std::string etag = server().put_file("/D/y", "theirs")["etag"];
  // The order matters. The two refusals leave the server's file as it was, so its etag still
  // matches in the third case, which then replaces the content.
  struct Completion {
    OnConflict on_conflict;
    std::optional<std::string> if_match;
    uint16_t status;
  } completions[] = {
      {OnConflict::Overwrite, "stale", 412},
      {OnConflict::Fail, std::nullopt, 409},
      {OnConflict::Overwrite, etag, 200},
  };
  for (const Completion& c : completions) {
    UploadRequest req = request_for("/D", "y", content, c.on_conflict);
    req.if_match = c.if_match;
    // Creating the session succeeds even with a stale etag or a taken name; the refusal comes only
    // at completion.
    Result<UploadSession> up = run([&] { return create_upload(api, req); });
    ASSERT_TRUE(up) << up.error().text();
    ASSERT_TRUE(run([&] { return send_parts(api, *up, missing_parts(*up), file, 10); }));
    Result<Entry> r = run([&] { return complete_upload(api, up->id); });
    // Success has no error to take a status from, so it is written as 200 to fit the same
    // comparison.
    EXPECT_EQ(r ? 200 : api_error(r.error())->status, c.status);
  }
  EXPECT_EQ(server().content("/D/y"), content);

  // An empty file has one empty part.
  std::filesystem::path empty = file_with("", "empty");
  Result<UploadSession> e = run([&] { return create_upload(api, request_for("/D", "e", "")); });
  ASSERT_TRUE(e) << e.error().text();
  ASSERT_EQ(e->part_count, 1u);
  // An empty file with one part allows index 0, whose range is {0, 0}. The part is still sent,
  // with an empty body.
  ASSERT_TRUE(run([&] { return upload_part(api, *e, 0, empty, 0); }));
  EXPECT_EQ(server().requests().back().body_size, 0u);
  ASSERT_TRUE(run([&] { return complete_upload(api, e->id); }));
  EXPECT_EQ(server().content("/D/e"), "");

  // The folder must exist; a file that became shorter fails its part before sending.
  Result<UploadSession> nowhere =
      run([&] { return create_upload(api, request_for("/None", "x", content)); });
  ASSERT_FALSE(nowhere);
  EXPECT_TRUE(is_status(nowhere.error(), 404));
  Result<UploadSession> t =
      run([&] { return create_upload(api, request_for("/D", "t", content)); });
  ASSERT_TRUE(t);
  // The file drops from 10 bytes to 7. Part 1 covers bytes 4 up to 8, so it no longer fits,
  // although part 0 still would.
  write_file(file, "0123456");
  server().clear_requests();
  Result<void> cut = run([&] { return upload_part(api, *t, 1, file, 10); });
  ASSERT_FALSE(cut);
  EXPECT_EQ(cut.error().text(), "early eof");
  EXPECT_EQ(api_error(cut.error())->kind, ApiError::Kind::Io);
  // The parts are numbered 0 to 2, so index 3 is refused before the file is looked at.
  Result<void> beyond = run([&] { return upload_part(api, *t, 3, file, 10); });
  ASSERT_FALSE(beyond);
  EXPECT_TRUE(server().requests().empty());
}

TEST_F(UploadsTest, SessionNumbersThatDoNotFitTheFileFailTheUpload) {
  server().mkdir("/D");
  ApiClient api = client();
  const std::string content(10, 'z');
  // For 10 bytes in parts of 4 only a count of 3 fits, so 4 and 2 fail. 134217728 is twice the
  // largest part allowed; its count of 1 would fit, so the size alone refuses it. The last reply
  // lacks receivedParts and fails while being read, hence Network instead of Io.
  struct Case {
    const char* upload;
    ApiError::Kind kind;
  } cases[] = {
      {R"({"id":"u","partSize":0,"partCount":1,"receivedParts":[]})", ApiError::Kind::Io},
      {R"({"id":"u","partSize":4,"partCount":4,"receivedParts":[]})", ApiError::Kind::Io},
      {R"({"id":"u","partSize":4,"partCount":2,"receivedParts":[]})", ApiError::Kind::Io},
      {R"({"id":"u","partSize":134217728,"partCount":1,"receivedParts":[]})", ApiError::Kind::Io},
      {R"({"id":"u","partSize":4,"partCount":3})", ApiError::Kind::Network},
  };
  for (const Case& c : cases) {
    // Creating and looking up must refuse the same numbers. The * in the fault's path covers both
    // /uploads and /uploads/u.
    for (const char* method : {"POST", "GET"}) {
      server().add_fault({{"method", method},
                          {"path", "/api/v1/uploads*"},
                          {"status", 200},
                          {"body", std::string(R"({"upload":)") + c.upload + "}"}});
      Result<UploadSession> r =
          std::string(method) == "POST"
              ? run([&] { return create_upload(api, request_for("/D", "n", content)); })
              : run([&]() -> asio::awaitable<Result<UploadSession>> {
                  // Flattens the optional so that both branches give the same type. A look-up that
                  // found nothing would come out as an empty session, and the assertion below
                  // would catch it as an unexpected success.
                  Result<std::optional<UploadSession>> got = co_await get_upload(api, "u", 10);
                  if (!got) co_return tl::unexpected(got.error());
                  co_return got->value_or(UploadSession{});
                });
      ASSERT_FALSE(r) << method << " " << c.upload;
      EXPECT_EQ(api_error(r.error())->kind, c.kind) << method << " " << c.upload;
    }
  }
}

}  // namespace
}  // namespace zorv::api
