/*
 * Jobs run through run_one against the fixture's server, and the tests look at the result, the
 * files left in the local folder and the requests the server recorded. The job tests walk a table:
 * each round calls SetUp, arranges the server's state or a faked reply, runs one job and compares.
 * The kind of result is asserted first, and the branches after it check the details of that kind.
 */
#include "engine/transfers/folder_jobs.h"

#include <functional>

#include <gtest/gtest.h>

#include "engine/transfers/download.h"
#include "engine/transfers/jobs_test_support.h"
#include "ignore/ignore_rules.h"
#include "localfs/ops.h"

namespace zorv::engine {
namespace {

using testing::JobsTest;
using testing::pattern;
using testing::read_file;
using testing::write_file;
using zorv::testing::RecordedRequest;
using zorv::testing::sha256_hex;

TEST(TemporaryNamesTest, ComparisonCopiesNeverMeetDownloadsAndScansSkipThem) {
  const std::filesystem::path pair = "/pair";
  EXPECT_EQ(compare_temp_path(pair, "docs/a.txt"),
            (platform::PathBelow{pair, "docs/.zorv-a.txt.compare"}));
  EXPECT_EQ(compare_temp_path(pair, ""), std::nullopt);
  // This rel climbs out of the pair folder, so no path may be built from it.
  EXPECT_EQ(compare_temp_path(pair, "../a.txt"), std::nullopt);
  // The download of a sibling named "a.txt.compare" has a temporary file of its own.
  EXPECT_NE(compare_temp_path(pair, "docs/a.txt"), part_path(pair, "docs/a.txt.compare"));
  const platform::PathBelow part = *part_path(pair, "docs/a.txt");
  // Besides the comparison's copy, a download's temporary file and the etag record beside it must
  // be names that scans pass over.
  for (const platform::PathBelow& p :
       {*compare_temp_path(pair, "docs/a.txt"), etag_record_path(part), part}) {
    EXPECT_TRUE(is_builtin_ignored_name(std::string(p.name()))) << p.rel;
  }
}

class FolderJobTest : public JobsTest {
 protected:
  // "/P" is the parent that exists; "/Q" is never made, which the missing parent case relies on.
  void SetUp() override {
    JobsTest::SetUp();
    server().mkdir("/P");
  }
};

TEST_F(FolderJobTest, CreatesOrTakesTheFolderThatIsThere) {
  struct Case {
    const char* what;
    std::function<void()> setup;
    std::string parent;
    // The position of the expected alternative in JobResult: 3 is FolderReady, 6 is ItemProblem
    // and 8 is JobFailed. Reordering that variant means changing these numbers.
    size_t result;
    std::string text;  // of an ItemProblem or JobFailed
  } cases[] = {
      {"a new folder", [] {}, "/P", 3, ""},
      {"made meanwhile", [&] { server().mkdir("/P/new"); }, "/P", 3, ""},
      {"a file of that name", [&] { server().put_file("/P/new", "x"); }, "/P", 6,
       "a file with this name exists on the server"},
      {"no parent", [] {}, "/Q", 6, "the parent folder is missing on the server"},
      {"the server fails",
       [&] {
         server().add_fault({{"path", "/api/v1/files/mkdir"},
                             {"status", 500},
                             {"body", R"({"error":{"code":"x","message":"broke"}})"}});
       },
       "/P", 8, "broke"},
      {"the look at the name fails",
       [&] {
         // The folder has to exist first: creating it then meets a conflict, which leads the job
         // to the stat request where the fault waits. Without it the creation would succeed and
         // the 503 would never be met.
         server().mkdir("/P/new");
         server().add_fault({{"path", "/api/v1/files/stat"},
                             {"status", 503},
                             {"body", R"({"error":{"code":"x","message":"busy"}})"}});
       },
       "/P", 8, "busy"},
  };
  for (const Case& c : cases) {
    // Needed in each round because the cases share the name "/P/new": one makes a folder there and
    // the next puts a file there.
    SetUp();
    c.setup();
    JobOutput out = run_one(FolderJob{"new", c.parent, "new", c.parent + "/new"});
    // Stops the test on the wrong kind, since the branches below would all be skipped or would
    // check the wrong details.
    ASSERT_EQ(out.result.index(), c.result) << c.what;
    if (const auto* ready = std::get_if<FolderReady>(&out.result)) {
      EXPECT_EQ(ready->folder.path, "/P/new") << c.what;
      EXPECT_EQ(ready->folder.kind, EntryKind::Dir) << c.what;
      // For a folder made beforehand, the matching id shows that the job returned that very
      // folder.
      EXPECT_EQ(ready->folder.id, server().stat("/P/new")["id"]) << c.what;
    }
    if (const auto* p = std::get_if<ItemProblem>(&out.result)) {
      EXPECT_EQ(p->text, c.text) << c.what;
      // Neither a file in the way nor a missing parent marks the server's state as stale.
      EXPECT_FALSE(p->server_stale) << c.what;
    }
    if (const auto* f = std::get_if<JobFailed>(&out.result)) {
      EXPECT_EQ(f->error.text(), c.text) << c.what;
    }
  }
}

class CompareJobTest : public JobsTest {
 protected:
  // Written out by hand rather than taken from compare_temp_path, so these tests don't depend on
  // that function.
  platform::PathBelow temp_below() const { return {folder(), "docs/.zorv-a.txt.compare"}; }
  std::filesystem::path temp() const { return temp_below().full(); }
};

TEST_F(CompareJobTest, LearnsTheServersHashAskingOrDownloading) {
  const std::string content = pattern(70'000, 9);
  struct Case {
    const char* what;
    bool quick;
    bool hashes_in_entries;
    // The exact requests expected, in order. A hash found early must end the job, so "GET
    // /content" appears only in the last case.
    std::vector<std::string> requests;
  } cases[] = {
      {"the server hashes on request", true, false, {"POST /hash"}},
      {"the item carries its hash", false, true, {"GET /item"}},
      {"the content is fetched", false, false, {"GET /item", "GET /content"}},
  };
  for (const Case& c : cases) {
    SetUp();
    // When this is false and the job may not ask for a hash, the entry arrives without one and the
    // job has to download.
    server().configure({{"hashesInEntries", c.hashes_in_entries}});
    const std::string id = server().put_file("/P/docs/a.txt", content)["id"];
    // A sibling's download in progress stays as it is.
    write_file(folder() / "docs" / ".a.txt.compare.zorv-part", "sibling");

    JobOutput out = run_one(CompareJob{id, temp_below(), c.quick});
    const CompareDone& done = result_as<CompareDone>(out);
    EXPECT_EQ(done.hash, sha256_hex(content)) << c.what;
    EXPECT_EQ(done.item.id, id) << c.what;
    std::vector<std::string> seen;
    // Only the three requests a comparison can make are noted, shortened to a method and an
    // ending; those to other paths are ignored.
    for (const RecordedRequest& r : server().requests()) {
      if (r.path == "/api/v1/items/" + id + "/hash") seen.push_back(r.method + " /hash");
      if (r.path == "/api/v1/items/" + id) seen.push_back(r.method + " /item");
      if (r.path == "/api/v1/files/content") seen.push_back(r.method + " /content");
    }
    EXPECT_EQ(seen, c.requests) << c.what;
    // Holds in all three cases: the first two never fetch a copy, and the third removes its copy
    // after hashing.
    EXPECT_FALSE(std::filesystem::exists(temp())) << c.what;
    EXPECT_EQ(read_file(folder() / "docs" / ".a.txt.compare.zorv-part"), "sibling") << c.what;
  }
}

TEST_F(CompareJobTest, ItemsGoneOrChangingOnTheServer) {
  struct Case {
    const char* what;
    bool quick;
    // The two cases with 409 differ only in `quick`: asked for a hash, the job reports a changing
    // file as ItemProblem; on a plain look-up the same status ends as JobFailed with the server's
    // own text, "held".
    int fault;  // status answered to the item request, 0 for none
    size_t result;
    std::string text;
    bool stale;
  } cases[] = {
      {"deleted, asked for its hash", true, 0, 6, "deleted on the server meanwhile", true},
      {"deleted, looked up", false, 0, 6, "deleted on the server meanwhile", true},
      {"still arriving on the server", true, 409, 6, "the file is changing on the server", false},
      {"a look-up refused", false, 409, 8, "held", false},
  };
  for (const Case& c : cases) {
    SetUp();
    // With no fault this id is used as it stands; no file was put on the server for it, so the
    // item counts as deleted.
    std::string id = "gone";
    if (c.fault != 0) {
      id = server().put_file("/P/a.txt", "x")["id"];
      // The fault must sit on the address the job will ask, which depends on `quick`: the item's
      // hash or the item itself.
      server().add_fault(
          {{"path", c.quick ? "/api/v1/items/" + id + "/hash" : "/api/v1/items/" + id},
           {"status", c.fault},
           {"body", R"({"error":{"code":"busy","message":"held"}})"}});
    }
    JobOutput out = run_one(CompareJob{id, temp_below(), c.quick});
    ASSERT_EQ(out.result.index(), c.result) << c.what;
    if (const auto* p = std::get_if<ItemProblem>(&out.result)) {
      EXPECT_EQ(p->text, c.text) << c.what;
      EXPECT_EQ(p->server_stale, c.stale) << c.what;
    }
    if (const auto* f = std::get_if<JobFailed>(&out.result)) {
      EXPECT_EQ(f->error.text(), c.text) << c.what;
    }
    // Each of these outcomes is settled by the first reply, before a download could start.
    EXPECT_TRUE(server().requests_to("/api/v1/files/content").empty()) << c.what;
  }
}

}  // namespace
}  // namespace zorv::engine
