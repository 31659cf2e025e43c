// A server that lies: item paths that lead out of the pair folder or name nothing
// Windows can hold, replies that are not the JSON they should be, upload sessions with
// absurd numbers, an event line that never ends, and bodies longer or shorter than
// their Content-Length. Whatever it sends, nothing is written outside the pair folder
// (and the engine's own state and trash folders), memory stays bounded, and once the
// server behaves again a normal change syncs.
#include <malloc.h>

#include <set>

#include "scenario_support.h"

#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
// The sanitizer runtime's own count of the bytes in use.
extern "C" size_t __sanitizer_get_current_allocated_bytes();
#endif

namespace zorv::scenario_tests {
namespace {

using nlohmann::json;

// Every name the lies below use contains this, so that strays are easy to tell.
constexpr const char* kMarker = "escape";

// The bytes this process has allocated and not freed. Under a sanitizer the resident
// size also holds the freed blocks it keeps in quarantine (up to 256 MiB), so its
// allocator is asked instead.
uint64_t live_heap_bytes() {
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
  return __sanitizer_get_current_allocated_bytes();
#else
  return mallinfo2().uordblks;
#endif
}

class HostileTest : public ScenarioTest {
 protected:
  // A pair synced with one file, and the names the parent of the temporary root held.
  // The engine reads the server's settings once, when it starts.
  void synced_start(const json& settings = json::object()) {
    fresh();
    if (!settings.empty()) server().configure(settings);
    parent_before_ = names_in(dir_.path().parent_path());
    write("real.txt", "payload");
    start();
    ASSERT_TRUE(sync_until([&] { return in_sync(); })) << describe();
    real_ = server().stat("/P/real.txt");
  }

  static std::set<std::string> names_in(const fs::path& folder) {
    std::set<std::string> out;
    std::error_code ec;
    for (const auto& e : fs::directory_iterator(folder, ec)) out.insert(e.path().filename());
    return out;
  }

  // Everything under the temporary root but the pair folder, the state folder and the
  // trash, every link anywhere, and every item the lies named that appeared beside the
  // temporary root.
  std::vector<std::string> strays() {
    std::vector<std::string> out;
    const std::set<std::string> own = {"local", "state", "trash"};
    for (const ListedEntry& e : list_tree(dir_.path())) {
      if (e.link) out.push_back("link " + e.rel.string());
      if (!own.contains(e.rel.begin()->string())) out.push_back(e.rel.string());
    }
    for (const std::string& name : names_in(dir_.path().parent_path())) {
      if (!parent_before_.contains(name) && name.find(kMarker) != std::string::npos) {
        out.push_back("../" + name);
      }
    }
    return out;
  }

  // One pass, and whether it ran.
  bool one_pass() { return sync_once(); }

  // With the server honest again (and its tree read afresh, so no lie stays in the
  // mirror), a change on each side syncs.
  void expect_keeps_working() {
    server().clear_faults();
    server().reset_changes();
    write("after.txt", "made here afterwards");
    put("after-server.txt", "made there afterwards");
    EXPECT_TRUE(sync_until([&] {
      Files here = local_files();
      return in_sync() && here.contains("after.txt") && here.contains("after-server.txt");
    })) << describe();
    EXPECT_EQ(strays(), std::vector<std::string>{});
  }

  json lie(const std::string& path, const std::string& type, const std::string& id) {
    json e = real_;
    e["id"] = id;
    e["path"] = path;
    const size_t slash = path.find_last_of('/');
    e["name"] = slash == std::string::npos ? path : path.substr(slash + 1);
    e["type"] = type;
    if (type == "dir") {
      e["size"] = 0;
      e.erase("hash");
    }
    return e;
  }

  json real_;
  std::set<std::string> parent_before_;
};

// Paths that lead out of the pair folder, or out of its server folder, or that hold
// what no file name may hold.
const std::vector<std::string> kLyingPaths = {
    "/P/../escape-1.txt",
    "/P/../../escape-2.txt",
    "/P/sub/../../escape-3.txt",
    std::string("/P/..\\escape-4.txt"),
    std::string("/P/escape-5\0.txt", 17),
    "/P/./escape-6.txt",
    "/P//escape-7.txt",
    "/Other/escape-8.txt",
    "/escape-9.txt",
    "/P/..",
    "/P/.",
    "/P",
    "/P/CON",
    "/P/aux.txt",
    "/P/escape-10.txt/",
    "P/escape-11.txt",
};

TEST_F(HostileTest, LyingItemPathsNeverLeadOutOfThePairFolder) {
  struct Case {
    std::string name;
    std::string route;  // where the lies are added
    bool real_id;       // the lies name the synced file's id: the server "moved" it
  } cases[] = {
      {"new items in the change feed", "/api/v1/changes", false},
      {"new items in a listing", "/api/v1/files", false},
      {"the synced file moved, in the change feed", "/api/v1/changes", true},
      {"the synced file moved, in a listing", "/api/v1/files", true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    synced_start();
    // One lie at a time, each told for two passes.
    std::vector<json> batches;
    int n = 0;
    for (const std::string& path : kLyingPaths) {
      for (const char* type : {"file", "dir"}) {
        if (c.real_id && std::string(type) == "dir") continue;
        const std::string id =
            c.real_id ? real_["id"].get<std::string>() : "lie" + std::to_string(++n);
        batches.push_back(json::array({lie(path, type, id)}));
      }
    }
    for (const json& batch : batches) {
      server().add_fault(
          {{"method", "GET"}, {"path", c.route}, {"extraEntries", batch}, {"times", -1}});
      if (c.route == "/api/v1/files") server().reset_changes();
      put("tick.txt", "a change, so the feed has a page");
      ASSERT_TRUE(one_pass()) << batch.dump();
      ASSERT_TRUE(one_pass()) << batch.dump();
      server().clear_faults();
      EXPECT_EQ(strays(), std::vector<std::string>{}) << batch.dump();
      // The lie costs nothing on the server, and at most a trip to the trash here.
      EXPECT_EQ(server().content("/P/real.txt"), "payload") << batch.dump();
      EXPECT_TRUE(read("real.txt") == "payload" || trashed().contains("payload")) << batch.dump();
    }
    expect_keeps_working();
  }
}

// Stands for a listing page of the pair's folder whose next page is itself.
constexpr const char* kRepeatingPage = "(a page that names itself as the next)";

TEST_F(HostileTest, MalformedRepliesFailAPassAndNothingElse) {
  const std::string deep = std::string(200'000, '[') + std::string(200'000, ']');
  struct Case {
    std::string method, route, body;
    int status = 200;
  } cases[] = {
      {"GET", "/api/v1/changes", "{"},
      {"GET", "/api/v1/changes", deep},
      {"GET", "/api/v1/changes",
       R"({"changes":[{"id":1}],"deleted":[],"cursor":"c","hasMore":false})"},
      {"GET", "/api/v1/changes",
       R"({"changes":[],"deleted":[],"cursor":"c","hasMore":false,"hasMore":true})"},
      {"GET", "/api/v1/changes", std::string("{\"changes\":[]}\0garbage", 22)},
      {"GET", "/api/v1/changes",
       R"({"changes":[],"deleted":[],"cursor":"c1:999999.1","hasMore":true})"},
      {"GET", "/api/v1/files", R"({"dir":null,"entries":"none"})"},
      {"GET", "/api/v1/files", deep},
      {"GET", "/api/v1/files", kRepeatingPage},
      {"GET", "/api/v1/info", R"({"version":"1","partSize":-1,"features":{}})"},
      {"GET", "/api/v1/info",
       R"({"version":"1","partSize":1e400,"features":{"quickTransfers":true}})"},
      {"POST", "/api/v1/uploads/known", "[1,2,3]"},
      {"PUT", "/api/v1/uploads/simple", R"({"item":{"id":"x"}})"},
      {"GET", "/api/v1/files/content", "{", 500},
      {"GET", "/api/v1/changes", "<html>busy</html>", 503},
      {"GET", "/api/v1/changes", deep, 409},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.method + " " + c.route + " " + c.body.substr(0, 60));
    synced_start();
    const std::string body =
        c.body != kRepeatingPage
            ? c.body
            : json({{"dir", server().stat("/P")}, {"entries", json::array()}, {"nextPage", "p1"}})
                  .dump();
    server().add_fault({{"method", c.method},
                        {"path", c.route},
                        {"status", c.status},
                        {"body", body},
                        {"times", -1}});
    if (c.route == "/api/v1/files") server().reset_changes();
    write("new-here.txt", "from here");
    put("new-there.txt", "from there");
    for (int i = 0; i < 3; ++i) ASSERT_TRUE(one_pass());
    EXPECT_EQ(read("real.txt"), "payload");
    EXPECT_EQ(server().content("/P/real.txt"), "payload");
    expect_keeps_working();
  }
}

TEST_F(HostileTest, UploadSessionsWithAbsurdNumbersAreRefused) {
  const std::string content(200'000, 'z');
  struct Case {
    std::string name;
    json session;
  } cases[] = {
      {"no part size",
       {{"id", "s1"}, {"partSize", 0}, {"partCount", 1}, {"receivedParts", json::array()}}},
      {"parts far larger than memory",
       {{"id", "s2"},
        {"partSize", 1ull << 62},
        {"partCount", 1},
        {"receivedParts", json::array()}}},
      {"a trillion parts",
       {{"id", "s3"},
        {"partSize", 1},
        {"partCount", 1ull << 40},
        {"receivedParts", json::array()}}},
      {"too few parts",
       {{"id", "s4"}, {"partSize", 65'536}, {"partCount", 1}, {"receivedParts", json::array()}}},
      {"no parts",
       {{"id", "s5"}, {"partSize", 65'536}, {"partCount", 0}, {"receivedParts", json::array()}}},
      {"received parts beyond the end",
       {{"id", "s6"},
        {"partSize", 65'536},
        {"partCount", 4},
        {"receivedParts", {0, 1, 2, 3, 1ull << 60}}}},
      {"a negative part size",
       {{"id", "s7"}, {"partSize", -65'536}, {"partCount", 4}, {"receivedParts", json::array()}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    synced_start({{"quickTransfers", false}});
    const std::string reply = json({{"upload", c.session}}).dump();
    server().add_fault({{"method", "POST"},
                        {"path", "/api/v1/uploads"},
                        {"status", 200},
                        {"body", reply},
                        {"times", -1}});
    const uint64_t heap_before = live_heap_bytes();
    write("big.bin", content);
    for (int i = 0; i < 3; ++i) ASSERT_TRUE(one_pass());
    EXPECT_FALSE(server().stat("/P/big.bin").is_object());
    // A part of a made-up session may be tried, but never more parts than the file has.
    EXPECT_LE(count_requests("PUT", "/api/v1/uploads/"), 12u);
    const uint64_t heap_after = live_heap_bytes();
    EXPECT_LT(heap_after - std::min(heap_after, heap_before), 16u * 1024 * 1024);
    expect_keeps_working();
    EXPECT_EQ(server_files()["big.bin"], content);
  }
}

TEST_F(HostileTest, AnEventLineThatNeverEndsKeepsMemoryBounded) {
  synced_start();
  server().wait_for_event_streams(1);
  // Events whose data isn't what their name promises are passed over.
  for (const auto& [name, data] : std::vector<std::pair<std::string, std::string>>{
           {"changes", "{not json"}, {"conflict", "[]"}, {"hello", std::string(1, '\0')}}) {
    server().publish_event(name, data);
  }
  put("after-bad-events.txt", "still heard");
  ASSERT_TRUE(sync_until([&] { return here("after-bad-events.txt"); }));
  const std::string chunk = std::string("data: ") + std::string(1024 * 1024, 'x');
  const std::string more(1024 * 1024, 'y');
  const uint64_t before = live_heap_bytes();
  // 64 MiB without a line end, to whichever streams are open: the one that takes the
  // first line, and any the engine opens again. The heap is looked at after each piece:
  // an engine that kept the line would hold all of it, one that gives a stream up after
  // 1 MiB holds a few streams' buffers at most, however much is sent (up to 15 MiB seen
  // with eight copies of this test at once, for 32 MiB and for 64 MiB alike).
  size_t reached = server().publish_raw(chunk);
  uint64_t peak = live_heap_bytes();
  for (int i = 0; i < 63; ++i) {
    reached += server().publish_raw(more);
    peak = std::max(peak, live_heap_bytes());
  }
  EXPECT_GE(reached, 1u);
  EXPECT_LT(peak - std::min(peak, before), 24u * 1024 * 1024)
      << "heap before: " << before << ", peak: " << peak;
  // The engine gave up the stream that would not end its line.
  EXPECT_EQ(server().wait_until_ended("/api/v1/events").ended, "aborted");
  expect_keeps_working();
}

TEST_F(HostileTest, BodiesLongerOrShorterThanAnnouncedAreNotTaken) {
  struct Case {
    std::string name, method, route;
    long delta;  // declared length minus the body's
  } cases[] = {
      {"a change page longer than announced", "GET", "/api/v1/changes", -10},
      {"a change page shorter than announced", "GET", "/api/v1/changes", 100},
      {"a listing longer than announced", "GET", "/api/v1/files", -5},
      {"content longer than announced", "GET", "/api/v1/files/content", -1000},
      {"content shorter than announced", "GET", "/api/v1/files/content", 1000},
  };
  const std::string content = std::string(5000, 'c') + "the end";
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    synced_start();
    // Content: off by the case's difference. Replies: far shorter or longer than any
    // of these routes gives.
    size_t declared = c.delta > 0 ? 100'000 : 40;
    if (c.route == "/api/v1/files/content") declared = content.size() + c.delta;
    server().add_fault(
        {{"method", c.method}, {"path", c.route}, {"declaredLength", declared}, {"times", -1}});
    if (c.route == "/api/v1/files") server().reset_changes();
    put("fetched.txt", content);
    for (int i = 0; i < 3; ++i) {
      ASSERT_TRUE(one_pass());
      // Never a cut or stretched copy in place.
      if (here("fetched.txt")) {
        EXPECT_EQ(read("fetched.txt"), content);
      }
    }
    EXPECT_EQ(read("real.txt"), "payload");
    expect_keeps_working();
    EXPECT_EQ(read("fetched.txt"), content);
  }
}

TEST_F(HostileTest, NamesInUploadAndFolderRepliesRenameNothingOutside) {
  const std::vector<std::string> names = {"..",
                                          ".",
                                          "",
                                          "../escape-u1.txt",
                                          "a/../../escape-u2.txt",
                                          "..\\escape-u3.txt",
                                          std::string("escape-u4\0.txt", 13),
                                          "/escape-u5.txt"};
  struct Case {
    std::string route;  // the answer that lies
    std::string made;   // what is made here: a file, or a folder with a file in it
  } cases[] = {{"/api/v1/uploads/simple", "up.txt"}, {"/api/v1/files/mkdir", "folder/in.txt"}};
  for (const Case& c : cases) {
    for (const std::string& name : names) {
      SCOPED_TRACE(c.route + " name " + json(name).dump());
      synced_start();
      json item = real_;
      item["id"] = "made-up";
      item["name"] = name;
      if (c.route == "/api/v1/files/mkdir") {
        item["type"] = "dir";
        item["size"] = 0;
        item.erase("hash");
      }
      server().add_fault({{"method", "POST"},
                          {"path", c.route},
                          {"status", 200},
                          {"body", json({{"item", item}}).dump()},
                          {"times", -1}});
      server().add_fault({{"method", "PUT"},
                          {"path", c.route},
                          {"status", 200},
                          {"body", json({{"item", item}}).dump()},
                          {"times", -1}});
      write(c.made, "made here");
      for (int i = 0; i < 2; ++i) ASSERT_TRUE(one_pass());
      EXPECT_EQ(strays(), std::vector<std::string>{});
      // Whatever the answer said, what was made here is still in the pair folder, or
      // in the trash once the server turned out not to hold the item it named.
      EXPECT_TRUE(read(c.made) == "made here" || trashed().contains("made here")) << both_sides();
      expect_keeps_working();
    }
  }
}

}  // namespace
}  // namespace zorv::scenario_tests
