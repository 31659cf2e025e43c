/*
 * Checks admission, booking and collecting of a WorkerSet, and the arithmetic of the transfer
 * meter. The admission cases fill the fields of a set by hand and ask job_must_wait, so no
 * transfer runs there. The meter cases watch both progress channels while one upload starts, sends
 * and ends. The WorkerSetTest cases run real jobs against the test server and follow each from
 * start_job to its collection, using held or slowed responses to catch a download in the middle.
 */
#include "engine/transfers/worker_set.h"

#include <chrono>
#include <future>
#include <thread>

#include <boost/asio/post.hpp>
#include <boost/asio/thread_pool.hpp>

#include <gtest/gtest.h>

#include "engine/transfers/jobs_test_support.h"
#include "wait_until.h"

namespace zorv::engine {
namespace {

using testing::JobsTest;
using testing::pattern;
using testing::read_file;
using testing::write_file;

constexpr uint64_t MiB = 1024 * 1024;

// Only the size is filled in, as admission needs no more and these jobs are never started.
TransferJob small(uint64_t size) {
  SmallUploadJob j;
  j.file.size = size;
  return j;
}
TransferJob download(uint64_t size) {
  DownloadJob j;
  j.row.size = size;
  return j;
}
TransferJob session() { return SessionUploadJob{}; }
TransferJob folder(std::string rel) { return FolderJob{std::move(rel), "", "", ""}; }
TransferJob compare() { return CompareJob{}; }

// What a set holds, as admission sees it.
struct Held {
  size_t ended_jobs = 0;  // tasks that ended and were not collected
  uint64_t bytes = 0;     // booked by one job
  size_t sessions = 0;
  std::vector<std::string> folders;
  size_t settling = 0;  // of the ended jobs, downloads whose body is all in
};

// Admission needs a runtime for the set's tasks but no server and no files.
class AdmissionTest : public ::testing::Test {
 protected:
  runtime::Runtime rt_;
};

// Most cases come in pairs on either side of a limit, such as 12 MiB and 12 MiB plus one byte
// beside 20 MiB already booked.
TEST_F(AdmissionTest, LimitsOfJobsBytesSessionsAndFolders) {
  struct Case {
    const char* what;
    Held held;
    TransferJob job;
    bool waits;
  } cases[] = {
      {"a big job with nothing booked", {}, download(40 * MiB), false},
      {"a big job beside 31 jobs that book nothing", {31, 0, 0, {}}, download(40 * MiB), false},
      {"a comparison beside 31 jobs", {31, 0, 0, {}}, compare(), false},
      {"a comparison beside 32 ended jobs", {32, 0, 0, {}}, compare(), true},
      {"a folder beside 32 ended jobs", {32, 0, 0, {}}, folder("x"), true},
      {"1 byte while a big job runs", {1, 40 * MiB, 0, {}}, small(1), true},
      {"exactly 32 MiB in flight", {1, 20 * MiB, 0, {}}, small(12 * MiB), false},
      {"one byte past 32 MiB", {1, 20 * MiB, 0, {}}, download(12 * MiB + 1), true},
      {"an empty file books nothing", {1, 40 * MiB, 0, {}}, small(0), false},
      {"a session books no bytes", {1, 40 * MiB, 0, {}}, session(), false},
      {"a second session", {1, 0, 1, {}}, session(), false},
      {"a third session", {2, 0, 2, {}}, session(), true},
      {"an upload beside two sessions", {2, 0, 2, {}}, small(10), false},
      {"the folder itself in flight", {1, 0, 0, {"a/b"}}, folder("a/b"), true},
      {"a parent in flight", {1, 0, 0, {"a/b"}}, folder("a/b/c"), true},
      {"a child in flight", {1, 0, 0, {"a/b"}}, folder("a"), false},
      {"a sibling sharing a prefix", {1, 0, 0, {"a/b"}}, folder("a/bc"), false},
      {"another tree", {1, 0, 0, {"a/b"}}, folder("x"), false},
      {"another letter case", {1, 0, 0, {"A/b"}}, folder("a/b"), false},
      {"the pair's root in flight", {1, 0, 0, {""}}, folder("x/y"), true},
      {"an upload beside the root folder", {1, 0, 0, {""}}, small(5), false},
      {"32 jobs, one of them settling", {32, 0, 0, {}, 1}, small(5), false},
      {"40 jobs, 8 of them settling", {40, 0, 0, {}, 8}, download(5), true},
      {"40 jobs, 9 of them settling", {40, 0, 0, {}, 9}, folder("x"), false},
      {"63 jobs, 32 of them settling", {63, 0, 0, {}, 32}, compare(), false},
      {"64 jobs, 32 of them settling", {64, 0, 0, {}, 32}, compare(), true},
      {"64 jobs, all settling", {64, 0, 0, {}, 64}, small(5), true},
  };
  for (Case& c : cases) {
    // A fresh set for each case keeps the bookings of one from counting in the next.
    WorkerSet set(JobEnv::of(rt_));
    for (size_t i = 0; i < c.held.ended_jobs; ++i) {
      // These tasks return at once but are never collected, so each still counts in jobs.size(),
      // whether or not it has run yet.
      set.jobs.spawn([]() -> runtime::Task<JobOutput> { co_return JobOutput{}; });
    }
    if (c.held.bytes > 0) {
      // The map and the sum are set together, since bytes_in_flight has to stay the total of
      // bytes_by_job.
      set.bytes_by_job[900] = c.held.bytes;
      set.bytes_in_flight = c.held.bytes;
    }
    for (size_t i = 0; i < c.held.sessions; ++i) set.session_uploads.insert(800 + i);
    for (size_t i = 0; i < c.held.folders.size(); ++i)
      set.folders_in_flight[700 + i] = c.held.folders[i];
    // The indexes name no real job. Admission compares only the number of settling entries with
    // the number of jobs, so any distinct values do.
    for (size_t i = 0; i < c.held.settling; ++i) set.settling.insert(600 + i);
    EXPECT_EQ(job_must_wait(set, c.job), c.waits) << c.what;
  }
}

// The steps build on each other: the second meter's counts carry through the publishing, the
// take-back and the clearing below.
TEST(TransferMeterTest, CountsPartsTheServerHasAndWhatThisRunSends) {
  auto progress = runtime::Watch<std::optional<Progress>>::make(std::nullopt);
  auto transfer = runtime::Watch<std::optional<TransferProgress>>::make(std::nullopt);
  ProgressHandles handles{progress.sender, transfer.sender};

  struct Case {
    std::vector<uint64_t> received;
    uint64_t done;
  } cases[] = {{{0, 2, 5}, 15}, {{}, 0}, {{2}, 5}, {{0, 1, 2}, 25}};
  // A file of 25 bytes in parts of 10 has parts of 10, 10 and 5 bytes. Parts 0 and 2 therefore
  // give 15, and the number 5, beyond the last part, adds nothing.
  for (const Case& c : cases) {
    api::UploadSession s{"u1", 10, 3, c.received};
    TransferMeter m = start_transfer_progress("p1", "docs/a.bin", s, 25, handles);
    EXPECT_EQ(m.done.load(), c.done);
    EXPECT_EQ(transfer.receiver.get(), (TransferProgress{"p1", "docs/a.bin", true, c.done, 25}));
  }

  // No pass in progress: the transfer moves, the progress stays none.
  api::UploadSession s{"u1", 10, 3, {0}};
  TransferMeter m = start_transfer_progress("p1", "a.bin", s, 25, handles);
  // The server held part 0, so `done` goes from 10 to 20 while `sent` goes from 0 to 10.
  add_transfer_bytes(m, 10);
  EXPECT_EQ(progress.receiver.get(), std::nullopt);
  EXPECT_EQ(transfer.receiver.get(), (TransferProgress{"p1", "a.bin", true, 20, 25}));

  Progress pass;
  pass.bytes_moving = 7;
  progress.sender.send(pass);
  // bytes_moving goes from 7 to 12: the 10 bytes sent before the pass appeared are not added
  // later. The meter counts both sends, so `sent` is 15 and `done` reaches 25.
  add_transfer_bytes(m, 5);
  EXPECT_EQ(progress.receiver.get()->bytes_moving, 12u);
  EXPECT_EQ(m.sent.load(), 15u);
  EXPECT_EQ(transfer.receiver.get()->done, 25u);

  // Another transfer shown now: ending this one leaves it, taking back its bytes
  // stops at 0.
  transfer.sender.send(TransferProgress{"p1", "b.bin", true, 1, 2});
  // The meter takes back 15 bytes from the 12 in the pass, which is more than is there and so
  // tests the lower bound.
  end_transfer_progress(m, true);
  EXPECT_EQ(transfer.receiver.get()->rel, "b.bin");
  EXPECT_EQ(progress.receiver.get()->bytes_moving, 0u);

  // Starting this meter publishes "b.bin" again, so the pair and rel match when it ends and the
  // current transfer is cleared.
  TransferMeter other = start_transfer_progress("p1", "b.bin", s, 25, handles);
  end_transfer_progress(other, false);
  EXPECT_EQ(transfer.receiver.get(), std::nullopt);
}

class WorkerSetTest : public JobsTest {
 protected:
  // Starts the download of the server item into `part` as job 7 of the set.
  DownloadJob start_download(WorkerSet& set, const nlohmann::json& item, const char* part) {
    DownloadJob job;
    job.row.id = item["id"];
    job.row.size = item["size"];
    job.row.etag = item["etag"];
    job.part_path = platform::PathBelow{folder(), part};
    // The job is copied into the set, which leaves the caller its own copy for checking the part
    // file's path.
    run([&]() -> runtime::Task<void> {
      start_job(set, 7, job, client());
      co_return;
    });
    return job;
  }
};

// One job of each kind runs, numbered 0 to 4, so every sort of booking is made and released at
// least once.
TEST_F(WorkerSetTest, StartBooksAndCollectingReleasesOneJobAtATime) {
  server().mkdir("/P");
  nlohmann::json item = server().put_file("/P/s.bin", pattern(50, 1));
  write_file(folder() / "u.bin", pattern(100, 2));

  WorkerSet set(env());
  SmallUploadJob up{upload_of("u.bin"), {}};
  DownloadJob down;
  down.row.id = item["id"];
  down.row.size = 50;
  down.row.etag = item["etag"];
  down.part_path = platform::PathBelow{folder(), ".s.bin.zorv-part"};
  SessionUploadJob sess = session_of("u.bin");
  // Jobs 0 and 3 read the same local file; the other name keeps them from uploading to the same
  // place.
  sess.file.name = "v.bin";

  run([&]() -> runtime::Task<void> {
    // An empty set has to answer at once; if it waited, the test would hang here.
    std::optional<Result<JobOutput>> none = co_await collect_finished_job(set);
    EXPECT_FALSE(none.has_value());
    start_job(set, 0, up, client());
    start_job(set, 1, down, client());
    start_job(set, 2, FolderJob{"d", "/P", "d", "/P/d"}, client());
    start_job(set, 3, sess, client());
    start_job(set, 4,
              CompareJob{item["id"], platform::PathBelow{folder(), ".zorv-s.bin.compare"}, true},
              client());
    EXPECT_EQ(set.jobs.size(), 5u);
    // Only the small upload (100) and the download (50) book bytes. The session upload, the folder
    // and the comparison book none.
    EXPECT_EQ(set.bytes_in_flight, 150u);
    EXPECT_EQ(set.bytes_by_job, (std::map<uint64_t, uint64_t>{{0, 100}, {1, 50}}));
    EXPECT_EQ(set.folders_in_flight, (std::map<uint64_t, std::string>{{2, "d"}}));
    EXPECT_EQ(set.session_uploads.size(), 1u);
    EXPECT_TRUE(set.session_uploads.contains(3));

    std::set<uint64_t> collected;
    // The loop runs until the set is empty instead of five times, because a finished body can wake
    // the collector without any job having ended.
    while (!set.jobs.empty()) {
      // No `keep` is passed, yet job 3 can go on after opening its session, as the notification
      // doesn't depend on it.
      std::optional<Result<JobOutput>> next = co_await collect_finished_job(set);
      // This branch may not be reached at all: when another job ends first, settle may already
      // have noted the body on the way.
      if (!next) {
        // Only the download's body comes in before it ends.
        EXPECT_EQ(set.settling, std::set<uint64_t>{1});
        EXPECT_FALSE(collected.contains(1));
        continue;
      }
      EXPECT_TRUE(next->has_value());
      // A coroutine can't use the ASSERT macros, since they contain a plain return, so the check
      // is followed by its own co_return.
      if (!next->has_value()) co_return;
      const uint64_t i = (*next)->index;
      collected.insert(i);
      EXPECT_FALSE(set.bytes_by_job.contains(i));
      EXPECT_FALSE(set.folders_in_flight.contains(i));
      EXPECT_FALSE(set.session_uploads.contains(i));
      EXPECT_FALSE(set.settling.contains(i));
      EXPECT_EQ(set.jobs.size(), 5 - collected.size());
      // Only a session's parts count as moved bytes.
      EXPECT_EQ((*next)->job_bytes, i == 3 ? 100u : 0u) << i;
    }
    EXPECT_EQ(collected, (std::set<uint64_t>{0, 1, 2, 3, 4}));
    EXPECT_EQ(set.bytes_in_flight, 0u);
  });
}

TEST_F(WorkerSetTest, EndedJobsLeaveTheSetWithoutWaiting) {
  WorkerSet set(env());
  std::vector<std::string> names;
  for (int i = 0; i < 3; ++i) {
    names.push_back("u" + std::to_string(i) + ".bin");
    write_file(folder() / names.back(), pattern(100 + i, i));
  }
  // Each call enters the runtime, looks once and comes back, so an empty result means that nothing
  // had ended at that moment.
  auto take = [&] {
    return run([&]() -> runtime::Task<std::optional<Result<JobOutput>>> {
      co_return take_finished_job(set, {});
    });
  };
  EXPECT_FALSE(take().has_value()) << "nothing runs";
  run([&]() -> runtime::Task<void> {
    for (uint64_t i = 0; i < names.size(); ++i)
      start_job(set, i, SmallUploadJob{upload_of(names[i]), {}}, client());
    co_return;
  });
  // The three files have 100, 101 and 102 bytes.
  EXPECT_EQ(set.bytes_in_flight, 303u);
  // Each ended job is taken as soon as it has ended, its bytes released at once.
  std::set<uint64_t> taken;
  // Each poll takes one job at most, so at least three are needed, and the order in which the jobs
  // end doesn't matter.
  ASSERT_TRUE(zorv::testing::wait_until([&] {
    if (std::optional<Result<JobOutput>> next = take()) {
      EXPECT_TRUE(next->has_value());
      if (next->has_value()) {
        taken.insert((*next)->index);
        EXPECT_FALSE(set.bytes_by_job.contains((*next)->index));
      }
    }
    return taken.size() == names.size();
  }));
  EXPECT_TRUE(set.jobs.empty());
  EXPECT_EQ(set.bytes_in_flight, 0u);
  EXPECT_FALSE(take().has_value());
}

TEST_F(WorkerSetTest, ADownloadWhoseBodyIsInLeavesItsPlaceWhileItIsWritten) {
  server().mkdir("/P");
  const std::string content = pattern(3000, 4);
  nlohmann::json item = server().put_file("/P/s.bin", content);
  server().add_fault({{"path", "/api/v1/files/content"}, {"hold", "body"}});
  // A pool of one thread, kept busy once the request is out, holds the write back.
  boost::asio::thread_pool pool(1);
  std::promise<void> go_on;
  // A shared_future can be copied into the posted lambda, which a plain future can't.
  std::shared_future<void> write_may_run = go_on.get_future().share();
  // The set is declared after the pool its jobs use, so it is destroyed first.
  WorkerSet set(JobEnv{rt_.executor(), &pool});
  const DownloadJob job = start_download(set, item, ".s.bin.zorv-part");
  ASSERT_TRUE(zorv::testing::wait_until(
      [&] { return !server().requests_to("/api/v1/files/content").empty(); }));
  // The blocker has to be in the pool before the body is released. Otherwise the write could
  // finish first and the settling state would never be seen.
  boost::asio::post(pool, [write_may_run] { write_may_run.wait(); });
  server().release("body");

  // The set isn't empty, so an empty result here can only mean that the body is in.
  std::optional<Result<JobOutput>> none = run([&]() { return collect_finished_job(set); });
  EXPECT_FALSE(none.has_value());
  EXPECT_EQ(set.settling, std::set<uint64_t>{7});
  EXPECT_EQ(set.jobs.size(), 1u);
  EXPECT_EQ(set.bytes_in_flight, content.size()) << "its bytes stay booked until it ends";
  // With the only pool thread blocked, not even the part file has been created.
  EXPECT_FALSE(std::filesystem::exists(job.part_path.full()));

  // Without this the blocked thread would never finish, and both the collection below and
  // pool.join() would wait for ever.
  go_on.set_value();
  std::optional<Result<JobOutput>> out = run([&]() { return collect_finished_job(set); });
  ASSERT_TRUE(out.has_value());
  ASSERT_TRUE(out->has_value()) << out->error().text();
  EXPECT_EQ((*out)->index, 7u);
  EXPECT_TRUE(std::holds_alternative<DownloadDone>((*out)->result));
  EXPECT_TRUE(set.settling.empty());
  EXPECT_EQ(set.bytes_in_flight, 0u);
  EXPECT_EQ(read_file(job.part_path.full()), content);
  pool.join();
}

TEST_F(WorkerSetTest, AbortStopsARunningTransfer) {
  const std::string content = pattern(400 * 1024, 3);
  nlohmann::json item = server().put_file("/P/big.bin", content);
  // The body is 100 chunks of 4096 bytes, one every 50 ms, so it takes about five seconds and the
  // abort falls well inside it.
  server().add_fault(
      {{"path", "/api/v1/files/content"}, {"slowChunk", 4096}, {"slowIntervalMs", 50}});

  WorkerSet set(env());
  const DownloadJob job = start_download(set, item, ".big.bin.zorv-part");
  // Part of the body has arrived before the abort.
  ASSERT_TRUE(zorv::testing::wait_until([&] {
    std::error_code ec;
    // On an error file_size returns the largest value, which is above 0, so `ec` must be checked
    // too while the file doesn't exist yet.
    return std::filesystem::file_size(job.part_path.full(), ec) > 0 && !ec;
  }));
  std::optional<Result<JobOutput>> out =
      run([&]() -> runtime::Task<std::optional<Result<JobOutput>>> {
        // Aborting doesn't take the task out of the set; it still has to be collected, and then
        // gives an error instead of an output.
        set.jobs.abort_all();
        co_return co_await collect_finished_job(set);
      });
  ASSERT_TRUE(out.has_value());
  ASSERT_FALSE(out->has_value());
  EXPECT_EQ(out->error().text(), "a transfer stopped unexpectedly: the task was cancelled");

  // The server notices the dropped connection in its own time, so its record is read only once the
  // request has ended there.
  zorv::testing::RecordedRequest r = server().wait_until_ended("/api/v1/files/content");
  EXPECT_EQ(r.ended, "aborted");
  EXPECT_LT(r.bytes_sent, content.size());
  // What arrived stays for the next attempt.
  EXPECT_GT(std::filesystem::file_size(job.part_path.full()), 0u);
}

}  // namespace
}  // namespace zorv::engine
