/*
 * Runs session upload jobs on real local files against a test server, then compares the result
 * each job hands back with the requests the server recorded. A test makes its job with job_for,
 * may open a session for it as an earlier run would have, and runs it. The job leaves its session
 * open, so tests that check the stored content complete it themselves. The helpers talk to the
 * same server as the job and their requests are recorded too, so tests clear the record where that
 * would blur a check.
 */
#include "engine/transfers/session_upload.h"

#include <atomic>
#include <chrono>
#include <future>
#include <set>
#include <thread>

#include <gtest/gtest.h>

#include "api/api_error.h"
#include "api/uploads.h"
#include "engine/base/engine.h"
#include "engine/transfers/jobs_test_support.h"

namespace zorv::engine {
namespace {

using testing::JobsTest;
using testing::pattern;
using testing::write_file;
using zorv::testing::RecordedRequest;
using zorv::testing::sha256_hex;

class SessionUploadTest : public JobsTest {
 protected:
  void SetUp() override {
    JobsTest::SetUp();
    // Small parts keep the numbers easy to follow: 4500 bytes make four parts of 1000 and a last
    // one of 500.
    server().configure({{"partSize", 1000}});
    server().mkdir("/P");
  }

  // A local file of `size` bytes and a session upload job of it.
  SessionUploadJob job_for(size_t size, int seed = 1) {
    content_ = pattern(size, seed);
    write_file(folder() / "f.bin", content_);
    return session_of("f.bin");
  }

  // Opens a session for the job's file as an earlier run would have.
  std::string open_session(const SessionUploadJob& j) {
    // Sends the same request the job would and uploads no part. The caller puts the id into
    // saved_upload_id itself. Failures throw, since ASSERT can't be used in a function that
    // returns a value.
    api::ApiClient api = client();
    api::UploadRequest req = upload_request(j.file);
    Result<api::UploadSession> s = run([&] { return api::create_upload(api, req); });
    if (!s) throw std::runtime_error(s.error().text());
    return s->id;
  }

  // The parts the server holds, numbered from 0. The look-up needs the file's size and takes it
  // from content_, so the session must belong to the latest job_for.
  std::set<uint64_t> received(const std::string& id) {
    api::ApiClient api = client();
    Result<std::optional<api::UploadSession>> s =
        run([&] { return api::get_upload(api, id, content_.size()); });
    if (!s || !*s) throw std::runtime_error("no session " + id);
    return std::set<uint64_t>((*s)->received_parts.begin(), (*s)->received_parts.end());
  }

  // Completes the session and gives the content hash the server stored.
  std::string complete(const std::string& id) {
    // Completing makes the server put the parts together, so the hash shows whether each part
    // landed at its place. The session can't be resumed after this.
    api::ApiClient api = client();
    Result<Entry> done = run([&] { return api::complete_upload(api, id); });
    if (!done) throw std::runtime_error(done.error().text());
    return zorv::testing::sha256_hex(server().content(done->path));
  }

  // The part numbers the server was sent, in the order they arrived.
  std::vector<uint64_t> parts_sent() {
    // Repeats are kept, so a part sent twice shows in the count. "/parts/" has 7 characters: in
    // "/api/v1/uploads/up1/parts/4" the number starts 7 past the match.
    std::vector<uint64_t> out;
    for (const RecordedRequest& r : requests_under("/api/v1/uploads/")) {
      size_t at = r.path.find("/parts/");
      if (r.method == "PUT" && at != std::string::npos)
        out.push_back(std::stoull(r.path.substr(at + 7)));
    }
    return out;
  }

  // Content of the file that the latest job_for wrote.
  std::string content_;
};

TEST_F(SessionUploadTest, SendsEveryPartCountsThemAndLeavesTheSessionOpen) {
  SessionUploadJob j = job_for(4500);
  Progress pass;
  // Bytes of other work already in motion: the job has to add its 4500 to these 100, not replace
  // them.
  pass.bytes_moving = 100;
  progress_.sender.send(pass);
  // Subscribed before the run, so a change seen afterwards was made by the job. Together with the
  // empty value at the end it shows that progress was published and then cleared.
  auto watch = transfer_.sender.subscribe();

  JobOutput out = run_one(j, 3);
  const PartsSent& sent = result_as<PartsSent>(out);
  EXPECT_EQ(sent.sha256, sha256_hex(content_));
  EXPECT_EQ(sent.size, 4500u);
  EXPECT_EQ(sent.mtime, j.file.mtime);
  EXPECT_EQ(out.job_bytes, 4500u);
  // The bytes stay in motion until the job is collected; the transfer is over.
  EXPECT_EQ(progress_.receiver.get()->bytes_moving, 4600u);
  EXPECT_TRUE(watch.has_changed());
  EXPECT_EQ(watch.get(), std::nullopt);

  std::vector<uint64_t> parts = parts_sent();
  // Compared as a set, since parts travel side by side and may arrive in any order.
  EXPECT_EQ(std::set<uint64_t>(parts.begin(), parts.end()), (std::set<uint64_t>{0, 1, 2, 3, 4}));
  EXPECT_EQ(requests_under("/api/v1/uploads/" + sent.upload_id + "/parts/4").at(0).body_size, 500u);
  EXPECT_TRUE(requests_under("/api/v1/uploads/" + sent.upload_id + "/complete").empty());
  EXPECT_EQ(complete(sent.upload_id), sha256_hex(content_));
}

TEST_F(SessionUploadTest, AnInterruptedUploadResumesWithOnlyTheMissingParts) {
  SessionUploadJob j = job_for(10000);
  j.saved_upload_id = open_session(j);
  const std::string id = *j.saved_upload_id;
  // The server takes no seventh part now.
  server().add_fault({{"method", "PUT"},
                      {"path", "/api/v1/uploads/" + id + "/parts/6"},
                      {"status", 503},
                      {"body", "{}"}});
  JobOutput first = run_one(j);
  const PartsFailed& failed = result_as<PartsFailed>(first);
  EXPECT_EQ(failed.upload_id, id);
  EXPECT_TRUE(api::is_status(failed.error, 503)) << failed.error.text();

  // How many parts got through before the failure depends on timing, so the server is asked
  // instead of assuming parts 0 to 5.
  const std::set<uint64_t> before = received(id);
  ASSERT_LT(before.size(), 10u);
  // From here on the record holds the second run alone.
  server().clear_requests();
  JobOutput out = run_one(j);
  EXPECT_EQ(result_as<PartsSent>(out).upload_id, id);

  std::vector<uint64_t> again = parts_sent();
  std::set<uint64_t> expected;
  for (uint64_t i = 0; i < 10; ++i) {
    if (!before.contains(i)) expected.insert(i);
  }
  EXPECT_EQ(std::set<uint64_t>(again.begin(), again.end()), expected);
  // The sets alone would hide a part sent twice; the counts don't.
  EXPECT_EQ(again.size(), expected.size());
  // All ten parts are full, so if the server already held 6, the second run counts 4000 bytes.
  // Parts from the first run are not counted again.
  EXPECT_EQ(out.job_bytes, 1000 * expected.size());
  EXPECT_EQ(complete(id), sha256_hex(content_));
}

TEST_F(SessionUploadTest, NeverMoreThanThreePartsInFlight) {
  SessionUploadJob j = job_for(9000);
  // Each part takes at least 60 ms, long enough for the 2 ms polling below to catch parts that
  // overlap.
  server().add_fault(
      {{"method", "PUT"}, {"path", "/api/v1/uploads/*"}, {"times", -1}, {"delayMs", 60}});
  api::ApiClient api = client();
  // The job runs on the runtime while this thread watches the server. It uses api and j by
  // reference, so both must live until the future is ready.
  std::future<JobOutput> job =
      rt_.spawn([&]() { return run_job(env(), api, 0, j); }, boost::asio::use_future);
  size_t most = 0;
  while (job.wait_for(std::chrono::milliseconds(2)) != std::future_status::ready) {
    size_t open = 0;
    for (const RecordedRequest& r : requests_under("/api/v1/uploads/")) {
      if (r.method == "PUT" && r.ended == "open") ++open;
    }
    most = std::max(most, open);
  }
  result_as<PartsSent>(job.get());
  EXPECT_LE(most, 3u);
  EXPECT_GE(most, 2u);  // the parts do overlap
  // Nine parts of 1000 bytes, each sent once.
  EXPECT_EQ(parts_sent().size(), 9u);
}

TEST_F(SessionUploadTest, TheFirstFailedPartStopsTheOthers) {
  SessionUploadJob j = job_for(3000);
  j.saved_upload_id = open_session(j);
  const std::string parts = "/api/v1/uploads/" + *j.saved_upload_id + "/parts/";
  // Sent one byte every 50 ms, this body takes about 10 s, so parts 0 and 2 are still under way
  // when part 1 fails.
  const std::string slow(200, ' ');
  for (const char* n : {"0", "2"}) {
    server().add_fault({{"path", parts + n},
                        {"status", 200},
                        {"body", slow},
                        {"slowChunk", 1},
                        {"slowIntervalMs", 50}});
  }
  server().add_fault({{"path", parts + "1"}, {"status", 500}, {"body", "{}"}});

  JobOutput out = run_one(j);
  const PartsFailed& failed = result_as<PartsFailed>(out);
  // The error reported is that of the part that failed, not the cancelling of the other two.
  EXPECT_TRUE(api::is_status(failed.error, 500)) << failed.error.text();
  for (const char* n : {"0", "2"}) {
    // The server may notice the dropped connection a little after the job has returned, so the
    // test waits for the request to end.
    EXPECT_EQ(server().wait_until_ended(parts + n).ended, "aborted") << n;
  }
}

TEST_F(SessionUploadTest, CopiesResumesAndChecksOfTheFile) {
  struct Case {
    const char* what;
    // Runs after the file is written and before the job starts.
    std::function<void(SessionUploadJob&)> setup;
    // Position in the JobResult variant: 0 is UploadDone, 1 PartsSent, 2 PartsFailed and 6
    // ItemProblem. Reordering the variant changes these numbers.
    size_t result;
    std::string text;                   // of an ItemProblem
    std::vector<std::string> requests;  // "METHOD path" seen, in order
    bool session_gone = false;          // the job's session is no more on the server
  } cases[] = {
      {"the server has the content",
       [&](SessionUploadJob& j) {
         server().put_file("/P/other.bin", content_);
         j.file.known = true;
       },
       0,
       "",
       {"POST /api/v1/uploads/copy"}},
      {"the copy meets another version",
       [&](SessionUploadJob& j) {
         // The target exists with another etag than if_match, so the copy gets a 412 and the job
         // goes on with a session. It still ends as PartsSent, because the stale etag is judged
         // again only on completion.
         server().put_file("/P/f.bin", content_);
         j.file.known = true;
         j.file.if_match = "not-the-etag";
         j.file.on_conflict = api::OnConflict::Overwrite;
       },
       1,
       "",
       {"POST /api/v1/uploads/copy", "POST /api/v1/uploads", "PUT /api/v1/uploads/S1/parts/0"}},
      {"the saved session is gone",
       [&](SessionUploadJob& j) { j.saved_upload_id = "up99"; },
       1,
       "",
       {"GET /api/v1/uploads/S1", "POST /api/v1/uploads", "PUT /api/v1/uploads/S2/parts/0"}},
      {"the saved session has every part",
       [&](SessionUploadJob& j) {
         j.saved_upload_id = open_session(j);
         api::ApiClient api = client();
         // Built by hand to match the session on the server: parts of 1000 bytes, one part in all,
         // none received. The 500-byte file fits into that part.
         api::UploadSession s{*j.saved_upload_id, 1000, 1, {}};
         std::filesystem::path file = j.file.local_path;
         ASSERT_TRUE(run([&] { return api::upload_part(api, s, 0, file, 500); }));
         // Removes the opening and the upload made here, so the list shows that the job itself
         // just looks the session up.
         server().clear_requests();
       },
       1,
       "",
       {"GET /api/v1/uploads/S1"}},
      {"the folder is gone",
       [&](SessionUploadJob& j) { j.file.parent_path = "/Q"; },
       6,
       "the folder is missing on the server",
       {"POST /api/v1/uploads"}},
      {"the file changed meanwhile",
       [&](SessionUploadJob& j) { j.file.mtime -= 5000; },
       6,
       "changed while uploading",
       {"POST /api/v1/uploads", "PUT /api/v1/uploads/S1/parts/0", "DELETE /api/v1/uploads/S1"},
       true},
      {"a command is waiting",
       [&](SessionUploadJob& j) { j.command_waiting->store(true); },
       2,
       "",
       {"POST /api/v1/uploads"}},
  };
  for (const Case& c : cases) {
    // Starts each case afresh, since its expected list must not contain requests of the case
    // before.
    SetUp();
    SessionUploadJob j = job_for(500);
    c.setup(j);
    JobOutput out = run_one(j);
    ASSERT_EQ(out.result.index(), c.result) << c.what;
    if (const auto* p = std::get_if<ItemProblem>(&out.result)) {
      EXPECT_EQ(p->text, c.text) << c.what;
    }
    if (const auto* f = std::get_if<PartsFailed>(&out.result)) {
      EXPECT_TRUE(is_interrupted(f->error)) << c.what;
    }
    // Session ids are named S1, S2, ... in the order they appear.
    std::vector<std::string> seen;
    std::vector<std::string> ids;
    // No slash at the end of the prefix, so the POST that opens a session is included.
    for (const RecordedRequest& r : requests_under("/api/v1/uploads")) {
      std::string path = r.path;
      const std::string prefix = "/api/v1/uploads/";
      // Only session ids start with "up" here; this keeps "copy" from being taken for one.
      if (path.starts_with(prefix) && path.substr(prefix.size()).starts_with("up")) {
        // When the path ends with the id, find gives npos and the length below becomes huge;
        // substr then stops at the end of the string.
        const size_t end = path.find('/', prefix.size());
        std::string id = path.substr(prefix.size(), end - prefix.size());
        auto at = std::find(ids.begin(), ids.end(), id);
        if (at == ids.end()) at = ids.insert(ids.end(), id);
        // If up99 is looked up first and a new session follows, they become S1 and S2, whatever id
        // the server gives the new one.
        path.replace(prefix.size(), id.size(), "S" + std::to_string(at - ids.begin() + 1));
      }
      seen.push_back(r.method + " " + path);
    }
    EXPECT_EQ(seen, c.requests) << c.what;
    // No session id appeared in a path: the content was copied, the folder was missing, or the job
    // stopped before its first part.
    if (ids.empty()) continue;
    api::ApiClient api = client();
    Result<std::optional<api::UploadSession>> last =
        run([&] { return api::get_upload(api, ids.back(), 500); });
    // A session that is gone is a successful look-up with an empty value, so an error here is a
    // failure of the test in either case.
    ASSERT_TRUE(last) << c.what;
    EXPECT_EQ(last->has_value(), !c.session_gone) << c.what;
  }
}

}  // namespace
}  // namespace zorv::engine
