/*
 * Drives the folder listing and the change feed against a test server and checks both the results
 * and the queries that were sent. One test pages through a real tree, one feeds prepared reply
 * bodies, and one follows cursors through a series of changes. The server records the requests, so
 * the counts checked here depend on what was sent since the record was last cleared.
 */
#include "api/listing.h"

#include <gtest/gtest.h>

#include "api/api_test_support.h"
#include "api/changes.h"
#include "api/form.h"

namespace zorv::api {
namespace {

class ListingTest : public ServerTest {};

// The name is pasted into the JSON unescaped and serves as the id too, so it must hold no quotes
// or backslashes.
std::string entry(const std::string& name) {
  return R"({"id":")" + name + R"(","name":")" + name + R"(","path":"/D/)" + name +
         R"(","type":"file","size":1,"mtime":0,"etag":"e"})";
}

TEST_F(ListingTest, GathersEveryPageSendingTokensBackUnchanged) {
  // Five files at two a page make three pages of 2, 2 and 1. The prefix fills the tokens with
  // characters that a query must escape, so a token sent raw or encoded twice fails the query
  // check below.
  server().configure({{"pageSize", 2}, {"pagePrefix", "p+/ =&:"}});
  // Made out of order: list_folder does not sort, so the a to e order expected below is the
  // server's.
  for (const char* name : {"e", "a", "d", "b", "c"})
    server().put_file(std::string("/D/") + name, "x");
  server().mkdir("/Empty");
  ApiClient api = client();
  Result<std::vector<Entry>> all = run([&] { return list_folder(api, "/D"); });
  ASSERT_TRUE(all) << all.error().text();
  std::vector<std::string> names;
  for (const Entry& e : *all) names.push_back(e.name);
  EXPECT_EQ(names, (std::vector<std::string>{"a", "b", "c", "d", "e"}));

  auto sent = server().requests_to("/api/v1/files");
  ASSERT_EQ(sent.size(), 3u);
  EXPECT_EQ(sent[0].query, "space=sync&path=%2FD&limit=1000");
  // Asks for the first page again to learn its token, which list_folder does not hand out. The
  // comparison relies on the server giving the same token for the same page.
  Result<ListPage> first = run([&] { return list_page(api, "/D", std::nullopt); });
  ASSERT_TRUE(first && first->next_page);
  EXPECT_EQ(sent[1].query,
            "space=sync&path=%2FD&limit=1000&page=" + http::form_urlencode(*first->next_page));

  Result<std::vector<Entry>> none = run([&] { return list_folder(api, "/Empty"); });
  ASSERT_TRUE(none);
  EXPECT_TRUE(none->empty());
  EXPECT_EQ(server().requests_to("/api/v1/files").back().query,
            "space=sync&path=%2FEmpty&limit=1000");

  // The third page fails: nothing of the first two comes back.
  server().clear_requests();
  // Two requests pass and the third gets the 503. The count of three below shows that the listing
  // neither stopped early nor asked again after the failure.
  server().add_fault({{"path", "/api/v1/files"}, {"skip", 2}, {"status", 503}});
  Result<std::vector<Entry>> broken = run([&] { return list_folder(api, "/D"); });
  ASSERT_FALSE(broken);
  EXPECT_TRUE(is_status(broken.error(), 503));
  EXPECT_EQ(server().requests_to("/api/v1/files").size(), 3u);

  Result<std::vector<Entry>> missing = run([&] { return list_folder(api, "/Nope"); });
  ASSERT_FALSE(missing);
  EXPECT_TRUE(is_status(missing.error(), 404));
}

TEST_F(ListingTest, PageEdgesFromTheReplies) {
  server().mkdir("/D");
  // A real folder record, because read_list_page fails on a reply without "dir".
  std::string dir = server().stat("/D").dump();
  // The text in next goes in right after the entries array, so it brings its own leading comma;
  // empty text leaves nextPage out altogether.
  auto page = [&](const std::string& entries, const std::string& next) {
    return R"({"dir":)" + dir + R"(,"entries":[)" + entries + "]" + next + "}";
  };
  struct Case {
    const char* name;
    std::vector<std::string> replies;  // the pages the server gives, in order
    size_t entries;                    // what the listing gives, or
    bool fails;                        // whether it fails
    // Empty when that request had no such parameter, which differs from "page=", a parameter with
    // an empty value.
    std::string last_page_param;       // the "page" value of the last request
  } cases[] = {
      {"null ends", {page(entry("a"), R"(,"nextPage":null)")}, 1, false, ""},
      {"empty page goes on",
       {page("", R"(,"nextPage":"t1")"), page(entry("b"), "")},
       1,
       false,
       "page=t1"},
      {"empty token is sent",
       {page(entry("a"), R"(,"nextPage":"")"), page(entry("b"), "")},
       2,
       false,
       "page="},
      {"third page fails",
       {page(entry("a"), R"(,"nextPage":"t1")"), page(entry("b"), R"(,"nextPage":"t2")"),
        "{\"error\":{\"message\":\"boom\"}}"},
       0,
       true,
       "page=t2"},
      {"dir missing", {R"({"entries":[]})"}, 0, true, ""},
  };
  ApiClient api = client();
  for (const Case& c : cases) {
    server().clear_requests();
    server().clear_faults();
    for (size_t i = 0; i < c.replies.size(); ++i) {
      // The body picks the status: an error object goes out with 500, the rest with 200. The "dir
      // missing" case therefore fails in reading the record, not by its status.
      bool error = c.replies[i].starts_with("{\"error\"");
      server().add_fault({{"path", "/api/v1/files"},
                          {"skip", 0},
                          {"status", error ? 500 : 200},
                          {"body", c.replies[i]}});
    }
    Result<std::vector<Entry>> r = run([&] { return list_folder(api, "/D"); });
    ASSERT_EQ(!r, c.fails) << c.name;
    if (r) {
      EXPECT_EQ(r->size(), c.entries) << c.name;
    }
    auto sent = server().requests_to("/api/v1/files");
    // One request for each prepared reply: fewer would mean that paging stopped early, more that
    // it went on past the end or a failure.
    ASSERT_EQ(sent.size(), c.replies.size()) << c.name;
    EXPECT_EQ(sent[0].query.find("page="), std::string::npos) << c.name;
    std::string q = sent.back().query;
    // Taking everything from "page=" to the end works because list_page adds that parameter last.
    size_t at = q.find("page=");
    EXPECT_EQ(at == std::string::npos ? "" : q.substr(at), c.last_page_param) << c.name;
  }
}

TEST_F(ListingTest, ChangeFeedFollowsTheTreeWithOpaqueCursors) {
  // A cursor full of characters that form encoding must carry.
  server().configure({{"cursorPrefix", "a&b=c+d/e f:"}, {"changesPageSize", 2}});
  server().put_file("/D/a.txt", "1");
  ApiClient api = client();
  // Taken after a.txt is made, so the feed starts with what happens from here on.
  Result<std::string> start = run([&] { return get_latest_cursor(api); });
  ASSERT_TRUE(start) << start.error().text();
  EXPECT_TRUE(start->starts_with("a&b=c+d/e f:"));
  // Four changes follow: put b, rename a to c, remove b, put d. At two a page, the first page
  // gives b as deleted and c as changed, the second b as deleted and d as changed. The reply is
  // kept for its id, since deletions are listed by id and not by path.
  nlohmann::json b = server().put_file("/D/b.txt", "2");
  server().rename("/D/a.txt", "c.txt");
  server().remove("/D/b.txt");
  server().put_file("/D/d.txt", "4");

  std::vector<std::string> changed, deleted;
  std::string cursor = *start;
  for (int pages = 0;; ++pages) {
    // Ends the test should has_more never turn false.
    ASSERT_LT(pages, 10);
    Result<ChangesResponse> page = run([&] { return get_changes(api, cursor); });
    ASSERT_TRUE(page) << page.error().text();
    for (const Entry& e : page->changes) changed.push_back(e.path);
    deleted.insert(deleted.end(), page->deleted.begin(), page->deleted.end());
    cursor = page->cursor;
    if (!page->has_more) break;
  }
  EXPECT_EQ(changed, (std::vector<std::string>{"/D/c.txt", "/D/d.txt"}));
  // A page names an item as it stands now: b, made and deleted since, is deleted in both.
  EXPECT_EQ(deleted, (std::vector<std::string>(2, b["id"].get<std::string>())));
  // Each page asked with the cursor the page before gave.
  auto sent = server().requests_to("/api/v1/changes");
  ASSERT_EQ(sent.size(), 2u);
  EXPECT_EQ(sent[0].query, "space=sync&cursor=" + http::form_urlencode(*start) + "&limit=1000");

  // After the reset the old cursor is answered with 410, yet a new one can be fetched, which is
  // how a client starts over.
  server().reset_changes();
  Result<ChangesResponse> gone = run([&] { return get_changes(api, cursor); });
  ASSERT_FALSE(gone);
  EXPECT_TRUE(is_status(gone.error(), 410));
  EXPECT_TRUE(run([&] { return get_latest_cursor(api); }));
}

}  // namespace
}  // namespace zorv::api
