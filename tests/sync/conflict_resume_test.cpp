// A file changed on both sides becomes a conflict that keeps both versions until the
// user's choice settles it; transfers cut off mid-way resume after a restart; a pair
// whose server folder was missing while the mirror was read runs again once it is back.
#include "sync_test_support.h"

#include "harness/test_server.h"

namespace zorv::sync_tests {
namespace {

using Files = std::map<std::string, std::string>;
using zorv::testing::sha256_hex;

bool has_activity(const Status& s, const std::string& text) {
  return std::any_of(s.activity.begin(), s.activity.end(),
                     [&](const engine::Activity& a) { return a.text == text; });
}

std::string pattern(size_t n) {
  std::string s(n, '\0');
  for (size_t i = 0; i < n; ++i) s[i] = static_cast<char>((i * 31 + i / 251) % 256);
  return s;
}

// Names of the engine's temporary files left in the pair folder.
std::vector<std::string> temporary_files(const fs::path& root) {
  std::vector<std::string> out;
  for (const auto& e : fs::recursive_directory_iterator(root)) {
    const std::string name = e.path().filename().string();
    if (name.ends_with(".zorv-part") || name.starts_with(".zorv-")) out.push_back(name);
  }
  return out;
}

TEST_F(SyncTest, AFileChangedOnBothSidesIsAConflictSettledByEachChoice) {
  struct Case {
    std::string choice;
    Files settled;  // both sides once the choice is applied
    std::multiset<std::string> trashed;
    std::string activity;
  } cases[] = {
      {"computer", {{"a.txt", "here"}}, {}, "Conflict resolved: kept this computer's version"},
      {"server", {{"a.txt", "there"}}, {"here"}, "Conflict resolved: kept the server's version"},
      {"both",
       {{"a.txt", "there"}, {"a (copy).txt", "here"}},
       {"here"},
       "Conflict resolved: kept both versions"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.choice);
    start_over();

    write("a.txt", "base");
    start();
    ASSERT_TRUE(sync_until([&] { return in_sync(); }));
    write("a.txt", "here");
    server().put_file("/P/a.txt", "there", 1'600'000'000'000);
    ASSERT_TRUE(sync_until([&] { return status().conflicts.size() == 1; })) << both_sides();

    // Both versions are kept: each side as it was, this computer's in an open session.
    EXPECT_EQ(read("a.txt"), "here");
    EXPECT_EQ(server().content("/P/a.txt"), "there");
    std::vector<zorv::testing::RecordedRequest> reports =
        server().requests_to("/api/v1/sync/conflicts");
    ASSERT_EQ(reports.size(), 1u);
    const nlohmann::json report = nlohmann::json::parse(reports[0].body);
    EXPECT_EQ(report["itemId"], server().stat("/P/a.txt")["id"]);
    EXPECT_EQ(report["deviceId"], "0123456789abcdef");
    EXPECT_TRUE(report.contains("baseEtag"));
    EXPECT_TRUE(report.contains("remoteEtag"));
    // The session is not completed: this computer's version waits in it. (When the pass
    // met the server's change only as a refused completion, that one attempt is there.)
    for (const auto& r : server().requests_to(
             "/api/v1/uploads/" + report["uploadId"].get<std::string>() + "/complete")) {
      EXPECT_NE(r.status, 200);
    }
    const std::string conflict_id = status().conflicts[0].conflict_id;
    // A pass while the conflict is open changes nothing.
    ASSERT_TRUE(sync_until([] { return true; }));
    EXPECT_EQ(read("a.txt"), "here");
    EXPECT_EQ(server().content("/P/a.txt"), "there");

    // The server applies the choice to its tree; the engine follows.
    if (c.choice == "computer") server().put_file("/P/a.txt", "here", 1'600'000'100'000);
    if (c.choice == "both") server().put_file("/P/a (copy).txt", "here", 1'600'000'100'000);
    server().resolve_conflict(conflict_id, c.choice, 1'700'000'000'000);
    ASSERT_TRUE(sync_until([&] {
      return local_files() == c.settled && server_files() == c.settled &&
             status().conflicts.empty();
    })) << both_sides();
    EXPECT_EQ(trashed(), c.trashed);
    EXPECT_TRUE(has_activity(status(), c.activity));
  }
}

TEST_F(SyncTest, AnUploadCutOffMidwayResumesAfterARestart) {
  server().configure({{"quickTransfers", false}, {"partSize", 65'536}});
  const std::string content = pattern(16 * 65'536 + 100);
  write("big.bin", content);
  // Past the fourth part the server holds the parts back: the engine is stopped with
  // parts in flight.
  server().add_fault({{"method", "PUT"},
                      {"path", "/api/v1/uploads/*"},
                      {"skip", 4},
                      {"times", -1},
                      {"hold", "parts"}});
  start();
  ASSERT_TRUE(eventually([&] { return count_requests("PUT", "/api/v1/uploads/") >= 5; }));
  stop();
  // The parts the server was still taking in are kept once it is done with them.
  server().clear_faults();
  ASSERT_TRUE(eventually([&] {
    const auto all = server().requests();
    return std::none_of(all.begin(), all.end(), [](const zorv::testing::RecordedRequest& r) {
      return r.method == "PUT" && r.ended == "open";
    });
  }));
  EXPECT_FALSE(server().stat("/P/big.bin").is_object());
  const size_t sessions = count_requests("POST", "/api/v1/uploads");
  ASSERT_GE(sessions, 1u);

  server().clear_faults();
  server().clear_requests();
  start();
  ASSERT_TRUE(sync_until([&] { return server_files()["big.bin"] == content; }));
  EXPECT_EQ(server().stat("/P/big.bin")["hash"], sha256_hex(content));
  // The session was taken up again: no new one, and only the parts it lacked went up.
  size_t created = 0;
  for (const auto& r : server().requests_to("/api/v1/uploads")) created += r.method == "POST";
  EXPECT_EQ(created, 0u);
  EXPECT_LE(count_requests("PUT", "/api/v1/uploads/"), 17u - 4u);
  EXPECT_TRUE(temporary_files(local()).empty());
  EXPECT_TRUE(trashed().empty());
}

TEST_F(SyncTest, ADownloadCutOffMidwayResumesAfterARestart) {
  const std::string content = pattern(3 * 1024 * 1024);
  server().put_file("/P/big.bin", content, 1'600'000'000'000);
  // Every download is cut off until the engine is stopped.
  server().add_fault({{"path", "/api/v1/files/content"}, {"cutAfter", 1024 * 1024}, {"times", -1}});
  start();
  const fs::path part = local() / ".big.bin.zorv-part";
  // The server may have cut its reply off before the engine wrote the first byte it
  // received: the engine is stopped only once some of the content is on disk.
  ASSERT_TRUE(eventually([&] {
    auto r = server().requests_to("/api/v1/files/content");
    std::error_code ec;
    const uintmax_t size = fs::file_size(part, ec);
    return !r.empty() && r[0].ended == "aborted" && !ec && size > 0;
  }));
  stop();
  server().clear_faults();
  const uint64_t kept = fs::file_size(part);
  ASSERT_GT(kept, 0u);
  EXPECT_FALSE(here("big.bin"));

  server().clear_requests();
  start();
  ASSERT_TRUE(sync_until([&] { return here("big.bin") && read("big.bin") == content; }));
  std::vector<zorv::testing::RecordedRequest> asked = server().requests_to("/api/v1/files/content");
  ASSERT_EQ(asked.size(), 1u);
  EXPECT_EQ(asked[0].header("Range"), "bytes=" + std::to_string(kept) + "-");
  EXPECT_EQ(asked[0].status, 206);
  EXPECT_TRUE(temporary_files(local()).empty());
  EXPECT_TRUE(trashed().empty());
}

TEST_F(SyncTest, APairWhoseServerFolderWasMissingRunsAgainOnceItIsBack) {
  write("a.txt", "kept");
  start();
  ASSERT_TRUE(sync_until([&] { return in_sync(); }));
  stop();

  server().remove("/P");
  start();
  ASSERT_TRUE(sync_until([&] {
    std::optional<engine::Hold> hold = status().pairs[0].hold;
    return hold && hold->kind == engine::Hold::Kind::RemoteMissing;
  }));
  write("b.txt", "made while held");

  // The folder comes back (say from the server's recycle bin) and is read again.
  server().put_file("/P/a.txt", "kept", 1'600'000'000'000);
  ASSERT_TRUE(sync_until([&] {
    return !status().pairs[0].hold &&
           server_files() == Files{{"a.txt", "kept"}, {"b.txt", "made while held"}};
  })) << both_sides();
  EXPECT_EQ(local_files(), (Files{{"a.txt", "kept"}, {"b.txt", "made while held"}}));
  EXPECT_TRUE(trashed().empty());
}

}  // namespace
}  // namespace zorv::sync_tests
