/*
 * Runs download jobs against a test server and checks the replies asked for, the temporary file
 * and its ETag record, then tries the step that puts a finished download in place, and the search
 * for a local copy, on their own. The job tests serve a content, often leave a partial temporary
 * file behind, run a job and compare the outcome with the last content served. The install tests
 * need no server: they write the temporary file and the row by hand and vary what stands at the
 * target. The copy tests fill an engine's state with synced files of two pairs. Within a test the
 * folder, the server's request log and the base data carry over from one step to the next, so the
 * clean-ups between cases matter.
 */
#include <gtest/gtest.h>

#include <functional>

#include "api/api_error.h"
#include "engine/base/engine.h"
#include "engine/transfers/download.h"
#include "engine/transfers/jobs_test_support.h"
#include "localfs/identity.h"
#include "localfs/ops.h"
#include "state/synced.h"

namespace zorv::engine {
namespace {

using testing::JobsTest;
using testing::mtime_of;
using testing::pattern;
using testing::read_file;
using testing::write_file;
using zorv::testing::RecordedRequest;
using zorv::testing::sha256_hex;

// Gives the mirror row a scan would hold for the item the test server answered with. A missing
// hash leaves the row's hash unset, which is a case of its own for the checks; the other keys have
// to be there, since a const json object can't add them on access.
RemoteRow row_of(const nlohmann::json& item) {
  RemoteRow r;
  r.id = item["id"];
  r.size = item["size"];
  r.mtime = item["mtime"];
  r.etag = item["etag"];
  if (item.contains("hash")) r.hash = item["hash"].get<std::string>();
  return r;
}

// The tests of this fixture share one target, docs/r.bin, and so one temporary file and one
// record. Which bytes lie there before a job runs is what sets the cases apart.
class DownloadJobTest : public JobsTest {
 protected:
  // The server file "/P/docs/r.bin" with this content, as the job's mirror row.
  RemoteRow serve(const std::string& content) {
    // A second call replaces the first content, so after two calls comparisons with content_ are
    // comparisons with the newer version.
    content_ = content;
    return row_of(server().put_file("/P/docs/r.bin", content, 1'600'000'000'000));
  }

  // A job with neither a local copy nor an install place: it ends with the bytes in the temporary
  // file, and the test puts them in place itself or looks at them there. Tests that want the other
  // ways set local_copy or install on what this returns.
  DownloadJob job_for(const RemoteRow& row) {
    return DownloadJob{row, below(), std::nullopt, std::nullopt, {}};
  }
  // The pair folder and the path below it stay apart, because links are looked for on the way
  // below the folder and not above it.
  platform::PathBelow below() const { return {folder(), "docs/.r.bin.zorv-part"}; }
  std::filesystem::path part() const { return below().full(); }
  std::filesystem::path record() const { return etag_record_path(below()).full(); }
  std::filesystem::path target() const { return folder() / "docs" / "r.bin"; }
  // Leaves out requests to other paths, so a count of these is a count of attempts to get the
  // content. It reaches back to the last clear_requests.
  std::vector<RecordedRequest> content_requests() {
    return server().requests_to("/api/v1/files/content");
  }

  // Leaves the temporary file as an interrupted attempt does: `cut` bytes of the
  // server's current content, recorded under the reply's ETag.
  void cut_attempt(const RemoteRow& row, size_t cut) {
    // The fault is used up by this one request. If it stayed, the resumed download of 200'000
    // missing bytes would be cut at 100'000 again and could not succeed.
    server().add_fault({{"path", "/api/v1/files/content"}, {"cutAfter", cut}});
    JobOutput out = run_one(job_for(row));
    const JobFailed& failed = result_as<JobFailed>(out);
    // The checks in this helper make sure the starting point is the intended one: a network
    // failure, exactly the cut bytes on disk, and a record that allows resuming. ASSERT macros
    // leave the function with a plain return, which is why it gives void.
    ASSERT_EQ(api::api_error(failed.error)->kind, api::ApiError::Kind::Network);
    ASSERT_EQ(std::filesystem::file_size(part()), cut);
    ASSERT_EQ(read_etag_record(below()), row.etag);
    // Forgets the cut request, so that content_requests().at(0) is the first request of the
    // attempt under test.
    server().clear_requests();
  }

  std::string content_;
};

TEST_F(DownloadJobTest, DownloadsBesideTheTargetAndIsPutInPlace) {
  // Large enough that the body doesn't arrive whole, so a record is written beside the temporary
  // file and has to be gone again at the end.
  RemoteRow row = serve(pattern(300'000, 1));
  JobOutput out = run_one(job_for(row));
  const DownloadDone& done = result_as<DownloadDone>(out);
  EXPECT_EQ(done.etag, row.etag);
  EXPECT_EQ(done.sha256, sha256_hex(content_));
  EXPECT_FALSE(done.copied_from);
  RecordedRequest get = content_requests().at(0);
  EXPECT_FALSE(get.header("Range"));
  // Resuming counts bytes on disk as offsets in the content. A compressed body would break that
  // equation, so the content is asked for as it is.
  EXPECT_EQ(get.header("Accept-Encoding"), "identity");

  // InstallOld{} leaves no_record false, so the install has to remove the record that this
  // download wrote. A null entry says that the pass saw nothing at the target.
  ASSERT_TRUE(install_download(folder(), "docs/r.bin", done, row, nullptr, InstallOld{},
                               to_recycle_bin(std::nullopt)));
  EXPECT_EQ(read_file(target()), content_);
  EXPECT_EQ(mtime_of(target()), row.mtime);
  EXPECT_FALSE(std::filesystem::exists(part()));
  EXPECT_FALSE(std::filesystem::exists(record()));
}

TEST_F(DownloadJobTest, AJobGivenThePlacePutsItsOwnVersionThereItself) {
  RemoteRow row = serve(pattern(3000, 11));
  // The place says that the pass saw nothing at the target and knows no base row. Each run below
  // therefore needs the target gone first, unless its being there is the point.
  auto placed = [&](const RemoteRow& r) {
    DownloadJob job = job_for(r);
    job.install = InstallPlace{folder(), "docs/r.bin", std::nullopt, std::nullopt, false, {}};
    return job;
  };

  // The row's own version: checked and renamed into place with the row's time.
  JobOutput out = run_one(placed(row));
  const DownloadDone& done = result_as<DownloadDone>(out);
  EXPECT_TRUE(done.installed);
  EXPECT_EQ(done.sha256, sha256_hex(content_));
  EXPECT_EQ(read_file(target()), content_);
  EXPECT_EQ(mtime_of(target()), row.mtime);
  EXPECT_FALSE(std::filesystem::exists(part()));
  // What the recording takes is the file in place: its key, size and time.
  ASSERT_TRUE(done.placed);
  // The key was read from the temporary file right before the rename. It equals the target's key
  // because a rename keeps the file and changes just its name.
  EXPECT_EQ(done.placed->key, *platform::file_key(target()));
  EXPECT_EQ(done.placed->attrs.size, content_.size());
  EXPECT_EQ(done.placed->attrs.mtime_ms, row.mtime);

  // A record an earlier download of another version left goes with the install.
  std::filesystem::remove(target());
  // 3000 bytes arrive whole and write no record of their own, so a record found after the run
  // could be nothing but this planted one.
  ASSERT_TRUE(write_etag_record(below(), "an older version"));
  JobOutput again = run_one(placed(row));
  EXPECT_TRUE(result_as<DownloadDone>(again).installed);
  EXPECT_EQ(read_file(target()), content_);
  EXPECT_FALSE(std::filesystem::exists(record()));

  // A file that appeared where the pass saw none stays, and the item waits.
  write_file(target(), "mine");
  JobOutput appeared = run_one(placed(row));
  const ItemProblem& p = result_as<ItemProblem>(appeared);
  EXPECT_EQ(p.text, "created here while downloading");
  // Not lasting: the next pass sees the new file and can decide afresh, with nothing for the user
  // to clear away first.
  EXPECT_FALSE(p.lasting);
  EXPECT_EQ(read_file(target()), "mine");
  std::filesystem::remove(target());

  // Content the server's hash denies is never put in place.
  RemoteRow wrong = row;
  // The ETag stays that of the reply, which is what makes the hash count: content of the row's own
  // version has to match it. With another ETag the hash would not be compared.
  wrong.hash = sha256_hex("other");
  JobOutput denied = run_one(placed(wrong));
  EXPECT_EQ(result_as<ItemProblem>(denied).text, "the download didn't match the server's checksum");
  EXPECT_FALSE(std::filesystem::exists(target()));
  EXPECT_FALSE(std::filesystem::exists(part()));

  // Another version than the row's is left in the temporary file for the pass.
  RemoteRow older = row;
  // The reply's ETag now differs from the row's, so the row's hash, size and time describe
  // something else. The job still succeeds, but reports installed as false, and the caller has to
  // refresh the row before installing.
  older.etag = "older";
  JobOutput other = run_one(placed(older));
  const DownloadDone& left = result_as<DownloadDone>(other);
  EXPECT_FALSE(left.installed);
  EXPECT_EQ(read_file(part()), content_);
  EXPECT_FALSE(std::filesystem::exists(target()));
}

TEST_F(DownloadJobTest, ACutDownloadResumesWithOnlyTheMissingBytes) {
  RemoteRow row = serve(pattern(300'000, 2));
  cut_attempt(row, 100'000);

  JobOutput out = run_one(job_for(row));
  const DownloadDone& done = result_as<DownloadDone>(out);
  // The hash covers all 300'000 bytes, the 100'000 of the first attempt included, although this
  // attempt received just the rest.
  EXPECT_EQ(done.sha256, sha256_hex(content_));
  RecordedRequest get = content_requests().at(0);
  EXPECT_EQ(get.header("Range"), "bytes=100000-");
  // If-Range makes the server send the rest if it still has this version and the whole content if
  // not. The row and the record hold the ETag bare; the header needs it in quotes.
  EXPECT_EQ(get.header("If-Range"), "\"" + row.etag + "\"");
  EXPECT_EQ(get.status, 206);
  // 300'000 bytes less the 100'000 already on disk.
  EXPECT_EQ(get.bytes_sent, 200'000u);

  ASSERT_TRUE(install_download(folder(), "docs/r.bin", done, row, nullptr, InstallOld{},
                               to_recycle_bin(std::nullopt)));
  EXPECT_EQ(read_file(target()), content_);
  for (const auto& e : std::filesystem::directory_iterator(folder() / "docs")) {
    EXPECT_EQ(e.path().filename(), "r.bin");  // nothing temporary is left
  }
}

TEST_F(DownloadJobTest, AnotherVersionOnTheServerStartsTheFileOver) {
  // Two cases can tell before asking that the partial file is of no use: its record names another
  // ETag than the row, or there is none. In the other case row and record agree on the old
  // version, and the server's reply is what reveals the new one.
  struct Case {
    const char* what;
    bool mirror_current;  // the job's row already names the new version
    bool drop_record;     // the temporary file has no record (left by another program)
    bool sends_range;
  } cases[] = {
      {"the mirror knows the new version", true, false, false},
      {"the mirror still has the old version", false, false, true},
      {"the temporary file has no record", true, true, false},
  };
  for (const Case& c : cases) {
    // gtest calls SetUp once for the whole test; the call here gives each case a fresh start, and
    // the removal below takes away the temporary file and record of the case before.
    SetUp();
    std::filesystem::remove_all(folder() / "docs");
    RemoteRow old_row = serve(pattern(300'000, 3));
    cut_attempt(old_row, 120'000);
    // Has to come after the cut, which checks the record against the old row's ETag. From here on
    // content_ is the new version's 250'000 bytes.
    RemoteRow new_row = serve(pattern(250'000, 4));
    if (c.drop_record) std::filesystem::remove(record());

    JobOutput out = run_one(job_for(c.mirror_current ? new_row : old_row));
    const DownloadDone& done = result_as<DownloadDone>(out);
    EXPECT_EQ(done.sha256, sha256_hex(content_)) << c.what;
    EXPECT_EQ(done.etag, new_row.etag) << c.what;
    RecordedRequest get = content_requests().at(0);
    // With the stale row the job asks for the bytes from 120'000 on, if the old ETag still holds.
    // It doesn't, so the reply is a 200 with all 250'000 bytes, and these must replace the partial
    // file rather than follow it.
    EXPECT_EQ(get.header("Range").has_value(), c.sends_range) << c.what;
    EXPECT_EQ(get.status, 200) << c.what;
    EXPECT_EQ(get.bytes_sent, 250'000u) << c.what;
    // The new record replaced the old one, so an interruption of this download could have been
    // continued as well.
    EXPECT_EQ(read_etag_record(below()), new_row.etag) << c.what;
  }
}

TEST_F(DownloadJobTest, ATemporaryFileThatIsAlreadyWhole) {
  // An attempt may have stopped after the last byte but before the job ended. The file is then as
  // long as the content, and asking for the bytes from 100'000 on in a content of 100'000 gives a
  // 416.
  struct Case {
    const char* what;
    bool server_hash;
    size_t requests;
  } cases[] = {
      {"checked against the server's hash", true, 1},
      {"started over without one", false, 2},
  };
  for (const Case& c : cases) {
    SetUp();
    RemoteRow row = serve(pattern(100'000, 5));  // beyond what arrives whole
    // Just the job's row loses the hash. Without it nothing proves the bytes on disk, so they are
    // fetched again from byte 0, which makes the second request.
    if (!c.server_hash) row.hash.reset();
    std::filesystem::create_directories(part().parent_path());
    write_file(part(), content_);
    ASSERT_TRUE(write_etag_record(below(), row.etag));

    JobOutput out = run_one(job_for(row));
    EXPECT_EQ(result_as<DownloadDone>(out).sha256, sha256_hex(content_)) << c.what;
    std::vector<RecordedRequest> gets = content_requests();
    ASSERT_EQ(gets.size(), c.requests) << c.what;
    EXPECT_EQ(gets[0].status, 416) << c.what;
    if (c.requests == 2) {
      EXPECT_FALSE(gets[1].header("Range")) << c.what;
      EXPECT_EQ(gets[1].status, 200) << c.what;
    }
    EXPECT_EQ(read_file(part()), content_) << c.what;
  }
}

TEST_F(DownloadJobTest, AContentThatArrivesWholeIsNeverResumed) {
  // An earlier attempt left part of the file with its record, or all of it; or the
  // install is refused (a file appeared at the target) and the new bytes stay.
  struct Case {
    // Bytes of the 50'000 already in the temporary file; 50'000 means that it is complete.
    size_t cut;
    bool refused;
  } cases[] = {{20'000, false}, {50'000, false}, {20'000, true}};
  for (const Case& c : cases) {
    SetUp();
    std::filesystem::remove_all(folder() / "docs");
    RemoteRow row = serve(pattern(50'000, 6));
    std::filesystem::create_directories(part().parent_path());
    write_file(part(), content_.substr(0, c.cut));
    ASSERT_TRUE(write_etag_record(below(), row.etag));
    // The place given below says that nothing was seen at the target, so this file counts as
    // created meanwhile and the install has to refuse.
    if (c.refused) write_file(target(), "made here");
    DownloadJob job = job_for(row);
    job.install = InstallPlace{folder(), "docs/r.bin", std::nullopt, std::nullopt, false, {}};

    JobOutput out = run_one(std::move(job));
    std::vector<RecordedRequest> gets = content_requests();
    ASSERT_EQ(gets.size(), 1u) << c.cut;
    // The temporary file and its matching record would allow a Range, but a content of this size
    // is asked for from the start all the same.
    EXPECT_FALSE(gets[0].header("Range")) << c.cut;
    if (c.refused) {
      EXPECT_EQ(result_as<ItemProblem>(out).text, "created here while downloading");
      // The body was written from byte 0. Had it been added to the 20'000 bytes already there, the
      // file would hold 70'000.
      EXPECT_EQ(read_file(part()), content_);
    } else {
      EXPECT_TRUE(result_as<DownloadDone>(out).installed) << c.cut;
      EXPECT_EQ(read_file(target()), content_) << c.cut;
      EXPECT_FALSE(std::filesystem::exists(part())) << c.cut;
    }
    // The record of the earlier bytes went before the new ones were written.
    EXPECT_FALSE(std::filesystem::exists(record())) << c.cut;
  }
}

TEST_F(DownloadJobTest, ABodyThatStartsTheFileOverTakesTheRecordOfTheBytesBefore) {
  // The mirror knows a large version, part of which an earlier attempt left; the server
  // now has a small one, which comes whole, is of another version, and stays in the
  // temporary file.
  RemoteRow row = serve(pattern(100'000, 7));
  // Row and record agree on the large version, so the next job tries to continue from byte 30'000
  // and learns of the small version from the reply.
  cut_attempt(row, 30'000);
  // Put on the server directly and not through serve, so content_ still holds the large version;
  // the checks below name the new bytes themselves.
  server().put_file("/P/docs/r.bin", "now small", 1'600'000'000'000);
  JobOutput out = run_one(job_for(row));
  const DownloadDone& done = result_as<DownloadDone>(out);
  EXPECT_NE(done.etag, row.etag);
  EXPECT_EQ(read_file(part()), "now small");
  // Left in place, the record would give the large version's ETag to the nine bytes of the small
  // one, and a later attempt could take them for its beginning.
  EXPECT_FALSE(std::filesystem::exists(record()));
}

TEST_F(DownloadJobTest, ASmallBodyArrivesWholeAndNeedsNoRecord) {
  // The same obstacle as in the next test, but with 1000 bytes: a body that is all in before it is
  // written can't stop halfway, so there is nothing to record.
  RemoteRow row = serve(pattern(1000, 10));
  // Even where no record could be written.
  std::filesystem::create_directories(record());
  JobOutput out = run_one(job_for(row));
  EXPECT_EQ(result_as<DownloadDone>(out).sha256, sha256_hex(content_));
  EXPECT_EQ(read_file(part()), content_);
  // is_empty throws for a path that doesn't exist, so this also shows that the folder is still
  // there.
  EXPECT_TRUE(std::filesystem::is_empty(record()));
}

TEST_F(DownloadJobTest, NoBytesArriveWithoutTheirRecord) {
  RemoteRow row = serve(pattern(100'000, 7));
  // Something that is not a file holds the record's name.
  std::filesystem::create_directories(record());
  JobOutput out = run_one(job_for(row));
  const JobFailed& failed = result_as<JobFailed>(out);
  EXPECT_EQ(api::api_error(failed.error)->kind, api::ApiError::Kind::Io);
  // The record is written first, so its failure ends the job before the temporary file exists. In
  // the other order a cut could leave bytes that no record ties to a version.
  EXPECT_FALSE(std::filesystem::exists(part()));
}

TEST_F(DownloadJobTest, AFileGoneFromTheServerTakesItsTemporaryFileAlong) {
  RemoteRow row = serve(pattern(100'000, 9));
  cut_attempt(row, 4);
  server().remove("/P/docs/r.bin");
  JobOutput out = run_one(job_for(row));
  const ItemProblem& p = result_as<ItemProblem>(out);
  EXPECT_EQ(p.text, "deleted on the server meanwhile");
  // Tells the caller that its mirror of the server is out of date and has to be read again. The
  // partial file goes because no reply can complete it any more.
  EXPECT_TRUE(p.server_stale);
  EXPECT_FALSE(std::filesystem::exists(part()));
  EXPECT_FALSE(std::filesystem::exists(record()));
}

TEST_F(DownloadJobTest, ALinkOrFileWhereTheServerHasAFolderIsAProblemOfTheItem) {
  RemoteRow row = serve(pattern(1000, 8));
  const std::filesystem::path outside = folder() / "outside";
  for (bool link : {true, false}) {
    server().clear_requests();
    // For the link this removes the link itself and not the folder it points to, so what a job
    // wrote through it would still show in outside.
    std::filesystem::remove_all(folder() / "docs");
    // The link leads to a real folder, so following it would work without an error. The emptiness
    // check at the end of the loop is what would reveal that.
    std::filesystem::create_directories(outside);
    if (link) {
      std::filesystem::create_directory_symlink(outside, folder() / "docs");
    } else {
      write_file(folder() / "docs", "a file");
    }
    DownloadJob j = job_for(row);
    write_file(folder() / "elsewhere" / "copy.bin", content_);
    // A matching local copy is offered too, since copying is a second way to bring bytes to the
    // temporary file and has to stop at the same obstacle.
    j.local_copy = LocalCopy{folder() / "elsewhere" / "copy.bin", "elsewhere/copy.bin"};
    JobOutput out = run_one(j);
    const ItemProblem& problem = result_as<ItemProblem>(out);
    EXPECT_EQ(problem.text, "a link or file here stands where the server has a folder") << link;
    EXPECT_TRUE(problem.lasting) << link;
    EXPECT_TRUE(content_requests().empty()) << link;
    EXPECT_TRUE(std::filesystem::is_empty(outside)) << link;
  }
}

TEST_F(DownloadJobTest, ALocalFileWithTheContentIsCopiedInstead) {
  RemoteRow row = serve(pattern(20'000, 6));
  // The copy's own hash decides, not the claim that came with the candidate. "not it" is copied,
  // found to differ from the row's hash and dropped, and one request to the server follows.
  struct Case {
    const char* what;
    std::string local;
    bool copied;
  } cases[] = {{"the same content", content_, true}, {"other content", "not it", false}};
  for (const Case& c : cases) {
    server().clear_requests();
    std::filesystem::remove_all(folder() / "docs");
    write_file(folder() / "elsewhere" / "copy.bin", c.local);
    DownloadJob j = job_for(row);
    j.local_copy = LocalCopy{folder() / "elsewhere" / "copy.bin", "elsewhere/copy.bin"};
    JobOutput out = run_one(j);
    const DownloadDone& done = result_as<DownloadDone>(out);
    EXPECT_EQ(done.sha256, sha256_hex(content_)) << c.what;
    EXPECT_EQ(done.copied_from.has_value(), c.copied) << c.what;
    EXPECT_EQ(content_requests().size(), c.copied ? 0u : 1u) << c.what;
    EXPECT_EQ(read_file(part()), content_) << c.what;
    // The source is one of the user's files: it is read, and neither moved nor changed, whether or
    // not it matched.
    EXPECT_EQ(read_file(folder() / "elsewhere" / "copy.bin"), c.local) << c.what;
  }
}

// Tests install_download by itself. The row describes the three bytes "new" under the ETag "e1",
// and the temporary file holds them, so an install succeeds unless the test spoils something.
class InstallTest : public ::testing::Test {
 protected:
  void SetUp() override {
    row_.id = "i1";
    row_.etag = "e1";
    row_.hash = sha256_hex("new");
    row_.size = 3;
    row_.mtime = 1'500'000'000'000;
    write_file(part(), "new");
  }
  std::filesystem::path folder() const { return dir_.path() / "pair"; }
  std::filesystem::path part() const { return folder() / ".a.txt.zorv-part"; }
  std::filesystem::path target() const { return folder() / "a.txt"; }
  std::filesystem::path trash() const { return dir_.path() / "trash"; }
  // Describes the target as it is at the moment of the call. Call it while the file exists, and
  // before the change that the install is meant to notice.
  LocalEntry seen_file() const {
    LocalEntry e;
    e.rel = "a.txt";
    e.size = std::filesystem::file_size(target());
    e.mtime = mtime_of(target());
    return e;
  }
  // The base row of the target as it is on disk now.
  BaseRow synced_base() const {
    // Size, time and identity are read from disk, so the row matches the file until a case alters
    // one of them. The ETag "e0" stands for the version before the row's "e1".
    BaseRow b;
    b.rel = "a.txt";
    b.item_id = row_.id;
    b.etag = "e0";
    b.size = static_cast<int64_t>(std::filesystem::file_size(target()));
    b.mtime = mtime_of(target());
    b.file_id = file_identity(target())->text();
    return b;
  }
  // With the defaults the download is of the row's own version and matches its hash. Another ETag
  // takes it out of the comparison with the row's hash and size.
  DownloadDone done(std::string etag = "e1", std::string sha = sha256_hex("new")) const {
    return DownloadDone{std::move(etag), std::move(sha), std::nullopt};
  }
  // Turns an outcome into one string, so that tables can compare it. A plain reason stands bare,
  // while a problem of the item and a failure get a prefix: the same text in the wrong kind of
  // error doesn't pass.
  std::string reason(const ActionOutcome& o) const {
    if (o) return "done";
    if (const auto* r = std::get_if<ActionError::Reason>(&o.error().value)) return r->text;
    if (const std::string* p = problem_text(o)) return "problem: " + *p;
    return "failed: " + std::get<ActionError::Failed>(o.error().value).error.text();
  }
  std::vector<std::string> trashed() const {
    std::vector<std::string> names;
    // The trash folder needn't exist when nothing was moved there, and iterating over a missing
    // folder would throw.
    if (!std::filesystem::exists(trash())) return names;
    for (const auto& e : std::filesystem::directory_iterator(trash())) {
      names.push_back(e.path().filename());
    }
    return names;
  }

  zorv::testing::TempDir dir_;
  RemoteRow row_;
};

TEST_F(InstallTest, ChecksTheContentAndTheLocalSideFirst) {
  struct Refusal {
    const char* what;
    DownloadDone done;
    std::string part;
    std::string outcome;
  } refusals[] = {
      {"another hash", done("e1", sha256_hex("spliced")), "new",
       "the download didn't match the server's checksum"},
      // Without a hash on the server, a file of the row's version must still have its size.
      {"a short file", done("e1", sha256_hex("ne")), "ne",
       "the download didn't match the server's size"},
  };
  for (Refusal& r : refusals) {
    // "ne" marks the case without a hash. With the row's hash still set, its two bytes would be
    // refused for the checksum, and the size check, 2 against 3, would not be reached.
    if (r.part == "ne") row_.hash.reset();
    write_file(part(), r.part);
    EXPECT_EQ(reason(install_download(folder(), "a.txt", r.done, row_, nullptr, InstallOld{},
                                      to_recycle_bin(std::nullopt))),
              r.outcome)
        << r.what;
    // Content that failed a check is removed, since continuing or keeping it could not make it
    // right. Refusals because of the local side, further down, keep the file.
    EXPECT_FALSE(std::filesystem::exists(part())) << r.what;
    EXPECT_FALSE(std::filesystem::exists(target())) << r.what;
  }
  // The second refusal took the hash away. Restored, it makes the next step meaningful: "newer"
  // fits neither this hash nor the size 3 and is still accepted, as its ETag is "e2".
  row_.hash = sha256_hex("new");

  // A download of another version than the row's is not held against the row's hash
  // and size.
  write_file(part(), "newer");
  EXPECT_EQ(reason(install_download(folder(), "a.txt", done("e2", sha256_hex("newer")), row_,
                                    nullptr, InstallOld{}, to_recycle_bin(std::nullopt))),
            "done");
  EXPECT_EQ(read_file(target()), "newer");

  struct Case {
    const char* what;
    bool seen;     // the pass saw a file there
    bool there;    // a file is there now
    bool touched;  // it changed since the pass
    std::string outcome;
  } cases[] = {
      {"changed since the pass", true, true, true, "changed here while downloading"},
      {"deleted since the pass", true, false, false, "deleted here while downloading"},
      {"created since the pass", false, true, false, "created here while downloading"},
      {"as the pass saw it", true, true, false, "done"},
  };
  for (const Case& c : cases) {
    std::filesystem::remove_all(folder());
    write_file(part(), "new");
    write_file(target(), "old");
    // Taken before the file is removed or rewritten, so it is the state the pass saw. "older" has
    // 5 bytes and "old" has 3, so the change shows in the size even where the clock is too coarse
    // to show it in the time.
    LocalEntry seen = seen_file();
    if (!c.there) std::filesystem::remove(target());
    if (c.touched) write_file(target(), "older");
    // No base row is given, so in the last case the old file is moved aside. Naming the test's own
    // folder keeps it out of the trash of whoever runs the tests.
    EXPECT_EQ(reason(install_download(folder(), "a.txt", done(), row_, c.seen ? &seen : nullptr,
                                      InstallOld{}, to_recycle_bin(trash()))),
              c.outcome)
        << c.what;
    if (c.outcome != "done") {
      EXPECT_EQ(read_file(part()), "new") << c.what;  // kept for the next attempt
    } else {
      EXPECT_EQ(read_file(target()), "new") << c.what;
    }
  }
}

TEST_F(InstallTest, OnlyAnOldVersionThatIsNotTheSyncedFileGoesToTheTrash) {
  struct Case {
    const char* what;
    bool local_only;
    bool base;  // there is a base row
    // Changes one thing about a base row that otherwise matches, so each case shows that this one
    // difference is enough to keep the old file. An identity that was not recorded counts as a
    // difference too.
    std::function<void(BaseRow&)> differ;
    bool trashed;
  } cases[] = {
      {"the synced file as it was", false, true, [](BaseRow&) {}, false},
      {"no base row", false, false, [](BaseRow&) {}, true},
      {"only here", true, true, [](BaseRow&) {}, true},
      {"another size", false, true, [](BaseRow& b) { b.size += 1; }, true},
      {"another time", false, true, [](BaseRow& b) { b.mtime -= 1000; }, true},
      {"another file", false, true, [](BaseRow& b) { b.file_id = "u1:2"; }, true},
      {"no identity kept", false, true, [](BaseRow& b) { b.file_id.reset(); }, true},
  };
  for (const Case& c : cases) {
    // Emptied for each case, as the old file arrives under the same name each time and trashed()
    // is compared with the whole list.
    std::filesystem::remove_all(trash());
    write_file(part(), "new");
    write_file(target(), "old");
    LocalEntry seen = seen_file();
    BaseRow base = synced_base();
    c.differ(base);
    const InstallOld old{c.local_only, c.base ? &base : nullptr};
    ASSERT_EQ(reason(install_download(folder(), "a.txt", done(), row_, &seen, old,
                                      to_recycle_bin(trash()))),
              "done")
        << c.what;
    EXPECT_EQ(read_file(target()), "new") << c.what;
    // An empty trash means that the rename replaced the synced file in one step: its content is
    // known to the server, so nothing is lost.
    EXPECT_EQ(trashed(), c.trashed ? std::vector<std::string>{"a.txt"} : std::vector<std::string>{})
        << c.what;
    if (c.trashed) {
      EXPECT_EQ(read_file(trash() / "a.txt"), "old") << c.what;
    }
  }
}

TEST_F(InstallTest, WhatAppearsAfterTheOldVersionLeftIsNeverReplaced) {
  struct Case {
    const char* what;
    std::function<void()> appear;
    std::function<bool()> still_there;
  } cases[] = {
      {"a file", [&] { write_file(target(), "written meanwhile"); },
       [&] { return read_file(target()) == "written meanwhile"; }},
      {"a folder",
       [&] {
         std::filesystem::create_directory(target());
         write_file(target() / "inside.txt", "made meanwhile");
       },
       [&] { return read_file(target() / "inside.txt") == "made meanwhile"; }},
  };
  for (const Case& c : cases) {
    std::filesystem::remove_all(folder());
    std::filesystem::remove_all(trash());
    write_file(part(), "new");
    write_file(target(), "old");
    LocalEntry seen = seen_file();
    // The old version was only here: it goes to the trash, and in the moment after,
    // something takes its name.
    const InstallOld old{true, nullptr};
    const MoveAside to_trash = to_recycle_bin(trash());
    // Acts in the gap between moving the old file away and renaming the new one into place, which
    // a test can't hit by timing. The result of the real move is passed on, so the install goes on
    // as if nothing had happened.
    const MoveAside then_appear = [&](const std::filesystem::path& p) {
      Result<void> moved = to_trash(p);
      c.appear();
      return moved;
    };
    // The target was checked before the old file left, so this depends on the last rename refusing
    // a name that is taken.
    EXPECT_EQ(reason(install_download(folder(), "a.txt", done(), row_, &seen, old, then_appear)),
              "changed while syncing")
        << c.what;
    EXPECT_TRUE(c.still_there()) << c.what;
    EXPECT_EQ(read_file(part()), "new") << c.what;  // kept for the next attempt
    EXPECT_EQ(read_file(trash() / "a.txt"), "old") << c.what;
  }
}

TEST_F(InstallTest, AFolderIsNeverReplacedAndALinkOnTheWayIsAProblem) {
  std::filesystem::create_directory(target());
  write_file(target() / "inside.txt", "kept");
  // The pass saw a folder too, so nothing has changed since; the refusal comes from its being a
  // folder.
  LocalEntry seen_dir;
  seen_dir.rel = "a.txt";
  seen_dir.is_dir = true;
  EXPECT_EQ(reason(install_download(folder(), "a.txt", done(), row_, &seen_dir, InstallOld{},
                                    to_recycle_bin(trash()))),
            "changed here while downloading");
  EXPECT_EQ(read_file(target() / "inside.txt"), "kept");

  // The folder of the target became a link to another place since the download began.
  const std::filesystem::path outside = dir_.path() / "outside";
  std::filesystem::create_directories(outside);
  write_file(folder() / "docs" / ".b.txt.zorv-part", "new");
  // After the move and the link, docs/.b.txt.zorv-part can still be reached by its path. A plain
  // rename would therefore succeed and put the file into a folder outside the pair.
  std::filesystem::rename(folder() / "docs", outside / "docs");
  std::filesystem::create_directory_symlink(outside / "docs", folder() / "docs");
  EXPECT_EQ(reason(install_download(folder(), "docs/b.txt", done(), row_, nullptr, InstallOld{},
                                    to_recycle_bin(trash()))),
            "problem: a link or file here stands where the server has a folder");
  EXPECT_FALSE(std::filesystem::exists(outside / "docs" / "b.txt"));
  EXPECT_TRUE(trashed().empty());
}

class LocalCopyTest : public JobsTest {};

TEST_F(LocalCopyTest, FindsASyncedFileWithTheContentThatIsStillUnchanged) {
  const std::filesystem::path one = folder() / "one";
  const std::filesystem::path two = folder() / "two";
  OpenedEngine opened = testing::open_test_engine(
      testing::test_config(server().url(), {testing::test_pair("p1", one, "/One"),
                                            testing::test_pair("p2", two, "/Two")}),
      testing::test_options(folder() / "state"));
  Engine& engine = opened.engine;
  const std::string hash = sha256_hex("content");
  // Writes a file and records it as synced with its present size and time. The recorded hash is
  // that of "content" whatever the bytes, so callers pass that text and change the file afterwards
  // if it is to be out of date.
  auto synced = [&](const std::string& pair, const std::filesystem::path& root,
                    const std::string& rel, const std::string& bytes) {
    write_file(root / rel, bytes);
    BaseRow b;
    b.rel = rel;
    b.item_id = "i-" + rel;
    b.etag = "e";
    b.hash = hash;
    b.size = static_cast<int64_t>(std::filesystem::file_size(root / rel));
    b.mtime = mtime_of(root / rel);
    ASSERT_TRUE(upsert_base(engine.db, pair, b));
  };
  RemoteRow row;
  row.id = "r";
  row.hash = hash;

  // Only the target itself, and a file that changed since it was synced: nothing.
  synced("p1", one, "target.txt", "content");
  synced("p1", one, "changed.txt", "content");
  // 8 bytes where the record says 7, so the recorded hash no longer speaks for this file.
  write_file(one / "changed.txt", "changed!");
  EXPECT_FALSE(find_local_copy(engine, engine.pairs[0], "target.txt", row));

  // Another file of the same pair is named by its rel.
  std::optional<LocalCopy> same = find_local_copy(engine, engine.pairs[0], "new.txt", row);
  ASSERT_TRUE(same);
  EXPECT_EQ(same->path, one / "target.txt");
  EXPECT_EQ(same->label, "target.txt");

  // A file of another pair is named by its path.
  synced("p2", two, "there.txt", "content");
  // target.txt is the target again and changed.txt is out of date, which leaves the file of the
  // second pair.
  std::optional<LocalCopy> other = find_local_copy(engine, engine.pairs[0], "target.txt", row);
  ASSERT_TRUE(other);
  EXPECT_EQ(other->path, two / "there.txt");
  EXPECT_EQ(other->label, (two / "there.txt").string());

  row.hash.reset();
  // there.txt would match for this pair and rel, so it is the missing hash alone that leaves
  // nothing to look for.
  EXPECT_FALSE(find_local_copy(engine, engine.pairs[1], "new.txt", row));
}

}  // namespace
}  // namespace zorv::engine
