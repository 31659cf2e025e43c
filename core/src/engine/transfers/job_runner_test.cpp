/*
 * Pins down how a failed upload becomes a job result, first on classify_upload_error alone and
 * then through whole small-upload jobs run against the suite's test server. A job's fields are
 * taken from a real file in the pair folder, a test then alters the file, the fields or the
 * server, and run_one gives the JobOutput to compare with the server's record. The order matters:
 * the fields must be read before the file is altered, or the job would describe the altered file.
 */
#include "engine/transfers/job_runner.h"

#include <functional>

#include <gtest/gtest.h>

#include "api/api_error.h"
#include "engine/transfers/jobs_test_support.h"

namespace zorv::engine {
namespace {

using testing::JobsTest;
using testing::write_file;
using zorv::testing::sha256_hex;

// Each row gives an error and what it must turn into. The 404 row shows a replaced text: the
// server says "no such folder", the result says "the folder is missing on the server".
TEST(ClassifyUploadErrorTest, StatusesBecomeResults) {
  struct Case {
    Error error;
    // Counted from 0 in the variant: 6 is ItemProblem, 7 ChangedOnServer and 8 JobFailed. Adding
    // or moving an alternative before these shifts the numbers here and in the failure table
    // below.
    size_t result;  // the JobResult alternative
    std::string text;
    // Compared only when the result is an ItemProblem; in the other rows the false is a filler.
    bool stale;
  } cases[] = {
      {api::http_status_error(412, "etag_mismatch", "the file changed", nullptr), 7, "", false},
      {api::http_status_error(409, "already_exists", "an item is there", nullptr), 6,
       "an item is there", true},
      {api::http_status_error(422, "content_mismatch", "doesn't match", nullptr), 6,
       "doesn't match", true},
      {api::http_status_error(404, "not_found", "no such folder", nullptr), 6,
       "the folder is missing on the server", true},
      {api::http_status_error(500, "internal", "broke", nullptr), 8, "broke", false},
      {api::network_error(Error("connection refused")), 8,
       "can't reach the server: connection refused", false},
      {Error("disk full"), 8, "disk full", false},
  };
  for (const Case& c : cases) {
    JobResult r = classify_upload_error(c.error);
    ASSERT_EQ(r.index(), c.result) << c.error.text();
    if (const auto* p = std::get_if<ItemProblem>(&r)) {
      EXPECT_EQ(p->text, c.text);
      EXPECT_EQ(p->server_stale, c.stale);
    }
    if (const auto* f = std::get_if<JobFailed>(&r)) {
      EXPECT_EQ(f->error.text(), c.text);
    }
  }
}

class SmallUploadTest : public JobsTest {
 protected:
  // The table tests call this again for each case, so it must put back the starting state: the
  // server folder and a five-byte a.txt. Rewriting the file also renews its time, so a job has to
  // be built after this call.
  void SetUp() override {
    JobsTest::SetUp();
    server().mkdir("/P");
    write_file(folder() / "a.txt", "hello");
  }
  // Reads the hash, size and time from disk at the moment of the call, so a later change to a.txt
  // leaves the job describing the earlier file.
  SmallUploadJob job() { return SmallUploadJob{upload_of("a.txt"), {}}; }
};

TEST_F(SmallUploadTest, PutsTheWholeFileWithItsPlacementInTheQuery) {
  const std::string etag = server().put_file("/P/a.txt", "old")["etag"];
  SmallUploadJob j = job();
  j.file.if_match = etag;
  j.file.on_conflict = api::OnConflict::Overwrite;
  JobOutput out = run_one(j, 4);
  EXPECT_EQ(out.index, 4u);
  EXPECT_EQ(out.job_bytes, 0u);
  const UploadDone& done = result_as<UploadDone>(out);
  EXPECT_FALSE(done.copied);
  EXPECT_EQ(done.sha256, sha256_hex("hello"));
  EXPECT_EQ(done.size, 5u);
  EXPECT_EQ(done.mtime, j.file.mtime);
  EXPECT_EQ(done.item.path, "/P/a.txt");
  EXPECT_EQ(server().content("/P/a.txt"), "hello");
  zorv::testing::RecordedRequest put = server().requests_to("/api/v1/uploads/simple").at(0);
  // The whole query is compared as one string, so the order of the parameters and the escaping of
  // "/P" as %2FP are fixed by this test too.
  EXPECT_EQ(put.query,
            "space=sync&parentPath=%2FP&name=a.txt&size=5&mtime=" + std::to_string(j.file.mtime) +
                "&onConflict=overwrite&sha256=" + j.file.sha256 + "&ifMatch=" + etag);
  EXPECT_EQ(put.body, "hello");
}

TEST_F(SmallUploadTest, EmptyFilesAndTimesBefore1970) {
  write_file(folder() / "e.txt", "");
  // Eighty years back falls before 1970 for as long as the clock reads earlier than 2050.
  std::filesystem::last_write_time(
      folder() / "e.txt", std::filesystem::file_time_type::clock::now() - std::chrono::years(80));
  SmallUploadJob j{upload_of("e.txt"), {}};
  EXPECT_EQ(j.file.mtime, 0);  // the local check reads a time before 1970 as 0 too
  result_as<UploadDone>(run_one(j));
  zorv::testing::RecordedRequest put = server().requests_to("/api/v1/uploads/simple").at(0);
  // The closing "&" makes the match exact: without it, mtime=0 would also match a longer number
  // that begins with 0.
  EXPECT_NE(put.query.find("&size=0&mtime=0&"), std::string::npos) << put.query;
  EXPECT_EQ(put.body_size, 0u);
  EXPECT_EQ(server().content("/P/e.txt"), "");
}

TEST_F(SmallUploadTest, ServerSideCopyFirstWhenTheContentIsKnown) {
  // The server holds the content under another name: the local file is never read.
  server().put_file("/P/other.txt", "hello");
  // Built before the file is removed below, because upload_of reads the file for its hash and
  // size.
  SmallUploadJob j = job();
  j.file.known = true;
  std::filesystem::remove(folder() / "a.txt");
  JobOutput out = run_one(j);
  const UploadDone& copied = result_as<UploadDone>(out);
  EXPECT_TRUE(copied.copied);
  EXPECT_EQ(server().content("/P/a.txt"), "hello");
  EXPECT_TRUE(server().requests_to("/api/v1/uploads/simple").empty());

  // Content the server doesn't have goes up after all.
  write_file(folder() / "b.txt", "fresh");
  SmallUploadJob k{upload_of("b.txt"), {}};
  k.file.known = true;
  EXPECT_FALSE(result_as<UploadDone>(run_one(k)).copied);
  // One request from the copy that worked and one from the attempt for b.txt that found nothing,
  // which shows that the upload was the second step.
  EXPECT_EQ(server().requests_to("/api/v1/uploads/copy").size(), 2u);
  EXPECT_EQ(server().content("/P/b.txt"), "fresh");
}

TEST_F(SmallUploadTest, FailuresBecomeProblemsOrAChangeOnTheServer) {
  // setup runs on a finished job, so it can make the job and the world disagree from either side:
  // by changing the file or the server, or by changing a field such as the size.
  struct Case {
    const char* what;
    std::function<void(SmallUploadJob&)> setup;
    size_t result;
    std::string text;
    bool stale;
  } cases[] = {
      {"the copy meets another version",
       [&](SmallUploadJob& j) {
         // The server holds this very content, so only the wrong etag can stop the copy. The job
         // must end there with ChangedOnServer.
         server().put_file("/P/a.txt", "hello");
         j.file.known = true;
         j.file.if_match = "not-the-etag";
         j.file.on_conflict = api::OnConflict::Overwrite;
       },
       7, "", false},
      {"the upload meets another version",
       [&](SmallUploadJob& j) {
         server().put_file("/P/a.txt", "other");
         j.file.if_match = "not-the-etag";
         j.file.on_conflict = api::OnConflict::Overwrite;
       },
       7, "", false},
      {"the name is taken", [&](SmallUploadJob&) { server().put_file("/P/a.txt", "other"); }, 6,
       "an item with this name already exists", true},
      {"the folder is gone", [&](SmallUploadJob& j) { j.file.parent_path = "/Q"; }, 6,
       "the folder is missing on the server", true},
      {"the file is gone", [&](SmallUploadJob&) { std::filesystem::remove(folder() / "a.txt"); }, 6,
       "vanished", false},
      {"the file is a link now",
       [&](SmallUploadJob&) {
         // The link leads to a file with the same content, so a check that followed it could
         // accept it. The job must see the link itself and call the file vanished.
         std::filesystem::remove(folder() / "a.txt");
         write_file(folder() / "b.txt", "hello");
         std::filesystem::create_symlink(folder() / "b.txt", folder() / "a.txt");
       },
       6, "vanished", false},
      {"the size differs", [&](SmallUploadJob& j) { j.file.size = 6; }, 6, "changed while syncing",
       false},
      {"the time differs", [&](SmallUploadJob& j) { j.file.mtime += 1; }, 6,
       "changed while syncing", false},
  };
  for (const Case& c : cases) {
    // The fixture's own call covers only the start of the test; each case needs a fresh a.txt,
    // since an earlier one may have removed it.
    SetUp();
    SmallUploadJob j = job();
    c.setup(j);
    JobOutput out = run_one(j);
    ASSERT_EQ(out.result.index(), c.result) << c.what;
    if (const auto* p = std::get_if<ItemProblem>(&out.result)) {
      EXPECT_EQ(p->text, c.text) << c.what;
      EXPECT_EQ(p->server_stale, c.stale) << c.what;
    }
    // Clears what a case left, above all the link at a.txt, before the next SetUp writes there.
    // remove_all accepts a path that is already gone and removes a link without touching its
    // target.
    std::filesystem::remove_all(folder() / "a.txt");
    std::filesystem::remove_all(folder() / "b.txt");
  }
}

TEST_F(SmallUploadTest, LooksAtTheFileItselfBeforeReadingIt) {
  // Long after the file was written, so that only what a case does makes it busy.
  const int64_t later = testing::mtime_of(folder() / "a.txt") + 60'000;
  // The cases steer the check by its inputs: "written just now" puts the clock 500 ms after the
  // file's time, and "changed since the scan" claims 6 bytes for a file of 5.
  struct Case {
    const char* what;
    std::function<void(SmallUploadJob&)> setup;
    std::string text;  // empty: the upload goes through
  } cases[] = {
      {"an Office owner file beside it",
       [&](SmallUploadJob&) { write_file(folder() / "~$a.txt", "owner"); }, "open in Office"},
      {"written just now", [&](SmallUploadJob& j) { j.check->now = j.file.mtime + 500; },
       "still being written"},
      {"changed since the scan", [&](SmallUploadJob& j) { j.file.size = 6; },
       "changed while syncing"},
      {"gone", [&](SmallUploadJob&) { std::filesystem::remove(folder() / "a.txt"); }, "vanished"},
      {"as the scan saw it", [&](SmallUploadJob&) {}, ""},
  };
  for (const Case& c : cases) {
    SetUp();
    // Forgets earlier requests, so that the check for no upload below speaks of this case alone.
    server().clear_requests();
    SmallUploadJob j = job();
    // The clock is a fixed minute after the first a.txt was written. Later cases rewrite the file
    // slightly later, which still leaves it well in the past. This goes before setup, which may
    // change the clock through j.check.
    j.check = LocalCheck{folder(), "a.txt", later};
    c.setup(j);
    JobOutput out = run_one(j);
    if (c.text.empty()) {
      EXPECT_EQ(server().content("/P/a.txt"), "hello") << c.what;
    } else {
      ASSERT_TRUE(std::holds_alternative<ItemProblem>(out.result)) << c.what;
      EXPECT_EQ(std::get<ItemProblem>(out.result).text, c.text) << c.what;
      EXPECT_FALSE(std::get<ItemProblem>(out.result).lasting) << c.what;
      EXPECT_TRUE(server().requests_to("/api/v1/uploads/simple").empty()) << c.what;
    }
    // An owner file left behind would make a.txt look open in the cases that follow.
    std::filesystem::remove_all(folder() / "~$a.txt");
  }
}

}  // namespace
}  // namespace zorv::engine
