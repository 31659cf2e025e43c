/*
 * Runs the item operations against a test server through an `ApiClient` and checks both sides: the
 * entry or error the caller gets, and the request the server recorded. Calls are wrapped in
 * lambdas for `run`, which gives back the finished result. Ordinary replies come from the server's
 * own state, set up with `put_file` and `mkdir`; replies it would not give by itself are forced
 * with `add_fault` just before the call meant to receive them.
 */
#include "api/files.h"

#include <gtest/gtest.h>

#include "api/api_test_support.h"

namespace zorv::api {
namespace {

class FilesTest : public ServerTest {};

TEST_F(FilesTest, LookupsGiveTheItemNoneOn404AndHttpOtherwise) {
  nlohmann::json file = server().put_file("/D/a.txt", "hello", 42);
  std::string id = file["id"];
  ApiClient api = client();
  Result<std::optional<Entry>> got = run([&] { return get_item(api, id); });
  // Two layers are tested: `got` says that the request succeeded, `*got` that there was an item.
  // The message reads the error only when the first layer failed.
  ASSERT_TRUE(got && *got) << (got ? "none" : got.error().text());
  EXPECT_EQ((*got)->path, "/D/a.txt");
  EXPECT_EQ((*got)->mtime, 42);
  EXPECT_EQ((*got)->etag, file["etag"]);
  Result<std::optional<Entry>> hashed = run([&] { return hash_item(api, id); });
  ASSERT_TRUE(hashed && *hashed);
  EXPECT_EQ((*hashed)->hash, "2cf24dba5fb0a30e26e83b2ac5b9e29e1b161e5c1fa7425e73043362938b9824");
  Result<std::optional<Entry>> stat = run([&] { return stat_path(api, "/D/a.txt"); });
  ASSERT_TRUE(stat && *stat);
  EXPECT_EQ((*stat)->id, id);

  using Lookup = std::function<asio::awaitable<Result<std::optional<Entry>>>()>;
  // The lambdas capture `api` and `id` by reference, so the table must not outlive this test's
  // locals. The "*" pattern has to match both the bare id and the id followed by "/hash".
  struct Case {
    const char* name;
    Lookup call;
    const char* path;
  } cases[] = {
      {"get_item", [&] { return get_item(api, id); }, "/api/v1/items/*"},
      {"stat_path", [&] { return stat_path(api, "/D/a.txt"); }, "/api/v1/files/stat"},
      {"hash_item", [&] { return hash_item(api, id); }, "/api/v1/items/*"},
  };
  for (const Case& c : cases) {
    server().add_fault({{"path", c.path}, {"status", 404}, {"body", R"({"error":{"code":"x"}})"}});
    // Success on the outside and empty on the inside: a 404 must not surface as an error.
    Result<std::optional<Entry>> none = run(c.call);
    ASSERT_TRUE(none) << c.name << ": " << none.error().text();
    EXPECT_FALSE(*none) << c.name;
    // A 410 also speaks of absence, yet it must stay an error, which shows that the mapping covers
    // 404 and not the whole 4xx range. The step counts on the 404 fault no longer answering by
    // now.
    server().add_fault({{"path", c.path}, {"status", 410}, {"body", ""}});
    Result<std::optional<Entry>> gone = run(c.call);
    ASSERT_FALSE(gone) << c.name;
    EXPECT_TRUE(is_status(gone.error(), 410)) << c.name;
  }
  // A real absence, from the server's own answer.
  Result<std::optional<Entry>> missing = run([&] { return stat_path(api, "/D/nothing"); });
  ASSERT_TRUE(missing);
  EXPECT_FALSE(*missing);
}

TEST_F(FilesTest, AnItemIdIsOnePathSegmentWhateverItHolds) {
  ApiClient api = client();
  // Ids with "/" in them reach no route of the test server, which records only routed
  // requests; http_test covers their encoding.
  for (const std::string id : {"..", ".", "a?b=c", "a#b", "a b%2F", "\xC3\xA9"}) {
    // Both routes build their path through `item_path`; with "/hash" behind it, a bare ".." would
    // be a step up in the middle of the path.
    for (bool hash : {false, true}) {
      // Drops the previous round's request, so that the count of one below speaks for this call
      // alone.
      server().clear_requests();
      Result<std::optional<Entry>> got =
          run([&] { return hash ? hash_item(api, id) : get_item(api, id); });
      std::vector<testing::RecordedRequest> sent = server().requests();
      ASSERT_EQ(sent.size(), 1u) << id;
      // The recorded path is compared with the raw id, so it is the decoded form: "a b%2F" goes
      // out as "a%20b%252F" and must come back unchanged, with its "%2F" not decoded a second
      // time.
      EXPECT_EQ(sent[0].path, "/api/v1/items/" + id + (hash ? "/hash" : "")) << id;
      // A "?" left bare in "a?b=c" would start the query early and show up here.
      EXPECT_EQ(sent[0].query, "space=sync") << id;
      EXPECT_TRUE(got && !*got) << id;  // no such item
    }
  }
}

TEST_F(FilesTest, ChangesSendBodiesInKeyOrderAndGiveTheNewItems) {
  server().mkdir("/D");
  server().mkdir("/E");
  ApiClient api = client();
  // The quotes in the name check that it is escaped in the JSON body and comes back intact.
  Result<Entry> folder = run([&] { return create_folder(api, "/D", "New \"one\""); });
  ASSERT_TRUE(folder) << folder.error().text();
  EXPECT_EQ(folder->path, "/D/New \"one\"");
  EXPECT_EQ(folder->kind, EntryKind::Dir);
  // The steps build on each other: rename, move and delete all use the id from the creation, which
  // has to stay the same while the path changes.
  Result<Entry> renamed = run([&] { return rename_item(api, folder->id, "Renamed"); });
  ASSERT_TRUE(renamed) << renamed.error().text();
  EXPECT_EQ(renamed->id, folder->id);
  EXPECT_EQ(renamed->path, "/D/Renamed");
  Result<Entry> moved = run([&] { return move_item(api, folder->id, "/E"); });
  ASSERT_TRUE(moved) << moved.error().text();
  EXPECT_EQ(moved->id, folder->id);
  EXPECT_EQ(moved->path, "/E/Renamed");
  Result<void> deleted = run([&] { return delete_item(api, folder->id); });
  ASSERT_TRUE(deleted) << deleted.error().text();
  EXPECT_TRUE(server().stat("/E/Renamed").is_null());

  std::string id = folder->id;
  struct Sent {
    const char* path;
    // Bodies are compared as text, so key order and spacing count. `nlohmann::json` sorts object
    // keys by default, which puts "name" before "onConflict" and "parentPath" however the code
    // lists them.
    std::string body;
  } expected[] = {
      {"/api/v1/files/mkdir", R"({"name":"New \"one\"","onConflict":"fail","parentPath":"/D"})"},
      {"/api/v1/files/rename", R"({"id":")" + id + R"(","name":"Renamed"})"},
      {"/api/v1/files/move",
       R"({"ids":[")" + id + R"("],"onConflict":"fail","toParentPath":"/E"})"},
      {"/api/v1/files/delete", R"({"ids":[")" + id + R"("]})"},
  };
  auto recorded = server().requests();
  // Four client calls, four requests: the direct `mkdir` and `stat` calls on the server leave no
  // record. This has to be an assertion, since the loop indexes up to 3.
  ASSERT_EQ(recorded.size(), 4u);
  for (size_t i = 0; i < 4; ++i) {
    EXPECT_EQ(recorded[i].path, expected[i].path);
    EXPECT_EQ(recorded[i].query, "space=sync");
    EXPECT_EQ(recorded[i].body, expected[i].body);
    EXPECT_EQ(recorded[i].header("Content-Type"), "application/json");
  }
}

TEST_F(FilesTest, FailuresOfChanges) {
  server().mkdir("/D/Taken");
  ApiClient api = client();
  Result<Entry> exists = run([&] { return create_folder(api, "/D", "Taken"); });
  ASSERT_FALSE(exists);
  EXPECT_TRUE(is_status(exists.error(), 409));
  // Unlike a look-up, a creation keeps its 404: the missing parent is a failure the caller must
  // see.
  Result<Entry> no_parent = run([&] { return create_folder(api, "/Nope", "x"); });
  ASSERT_FALSE(no_parent);
  EXPECT_TRUE(is_status(no_parent.error(), 404));

  // Deleting what is gone already succeeds; a refusal does not.
  EXPECT_TRUE(run([&] { return delete_item(api, "no-such-id"); }));
  server().add_fault({{"path", "/api/v1/files/delete"},
                      {"status", 403},
                      {"body", R"({"error":{"code":"forbidden","message":"Not yours"}})"}});
  Result<void> refused = run([&] { return delete_item(api, "x"); });
  ASSERT_FALSE(refused);
  EXPECT_TRUE(is_status(refused.error(), 403));
  // The text comes from the "message" field of the reply's JSON body, not from the status.
  EXPECT_EQ(refused.error().message(), "Not yours");

  // The request itself succeeds with a 200, so the failure expected below arises in `move_item`,
  // as an Io error without an HTTP status.
  server().add_fault(
      {{"path", "/api/v1/files/move"}, {"status", 200}, {"body", R"({"items":[]})"}});
  Result<Entry> empty = run([&] { return move_item(api, "x", "/D"); });
  ASSERT_FALSE(empty);
  EXPECT_EQ(api_error(empty.error())->kind, ApiError::Kind::Io);
  EXPECT_EQ(empty.error().message(), "empty move response");
}

}  // namespace
}  // namespace zorv::api
