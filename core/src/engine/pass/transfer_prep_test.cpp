// The downloads' lookahead on a real state.db: the rows of a window come from one read,
// a window ends at the first action that is not a transfer, and a content that two
// downloads of a window share is looked up afresh for each.
#include "engine/pass/transfer_prep.h"

#include <gtest/gtest.h>

#include "state/mirror.h"
#include "state/synced.h"
#include "state/test_db.h"

namespace zorv::engine {
namespace {

using A = PlannedAction;
using zorv::testing::file_row;

constexpr const char* kP = "aaaaaaaaaaaaaaaa";

std::string hash_of(char c) { return std::string(64, c); }

Entry server_file(const std::string& id, char hash, const std::string& etag = "e1") {
  Entry e;
  e.id = id;
  e.name = id + ".bin";
  e.path = "/A/" + e.name;
  e.kind = EntryKind::File;
  e.size = 4;
  e.mtime = 1000;
  e.etag = etag;
  e.hash = hash_of(hash);
  return e;
}

A download(const std::string& id) { return A{A::Download{id + ".bin", id, false}}; }

class DownloadLookaheadTest : public zorv::testing::StateDbTest {
 protected:
  void mirror(const Entry& e) { ASSERT_TRUE(upsert_remote(db(), e)); }
  void synced(const std::string& rel, char hash) {
    ASSERT_TRUE(upsert_base(db(), kP, file_row(rel, "B-" + rel, hash_of(hash))));
  }
};

TEST_F(DownloadLookaheadTest, ReadsAWindowOfDownloadsAtOnceUpToTheFirstOtherAction) {
  // 0, 2, 3: the first window (an upload between them belongs to it); 4: no mirror row;
  // 5 ends the window; 6 starts the next one.
  const std::vector<A> actions = {
      download("I1"),   A{A::Upload{std::nullopt, std::nullopt, "up.bin"}},
      download("I2"),   download("I3"),
      download("gone"), A{A::DeleteHere{"old.bin"}},
      download("I5")};
  for (const char* id : {"I1", "I2", "I3", "I5"}) mirror(server_file(id, id[1]));
  DownloadLookahead ahead(actions);

  std::optional<Entry> first = ahead.row(db(), 0);
  ASSERT_TRUE(first);
  EXPECT_EQ(*first, *remote_by_id(db(), "I1"));
  // Rows changed after the window was read: the window's rows were all read at once.
  mirror(server_file("I2", '2', "e2"));
  mirror(server_file("I5", '5', "e2"));
  EXPECT_EQ(ahead.row(db(), 2)->etag, "e1");
  EXPECT_EQ(ahead.row(db(), 3)->id, "I3");
  EXPECT_FALSE(ahead.row(db(), 4));
  // Past the deletion, a new window reads the mirror as it is now.
  EXPECT_EQ(ahead.row(db(), 6)->etag, "e2");
}

TEST_F(DownloadLookaheadTest, CopySourcesOfTheWindowAndOfContentsItShares) {
  const std::vector<A> actions = {download("I1"), download("I2"), download("I3"), download("I4")};
  mirror(server_file("I1", 'a'));
  mirror(server_file("I2", 'b'));
  mirror(server_file("I3", 'b'));  // the same content as I2
  mirror(server_file("I4", 'c'));
  synced("here/a.bin", 'a');
  ASSERT_TRUE(save_hash(db(), kP, "read/a.bin", 7, 8, hash_of('a')));
  DownloadLookahead ahead(actions);
  ASSERT_TRUE(ahead.row(db(), 0));

  EXPECT_EQ(ahead.copy_sources(db(), hash_of('a')), local_with_hash(db(), hash_of('a')));
  EXPECT_EQ(ahead.copy_sources(db(), hash_of('a')).size(), 2u);
  EXPECT_TRUE(ahead.copy_sources(db(), hash_of('c')).empty());
  // The first download of the shared content is in place now: the second copies it.
  synced("I2.bin", 'b');
  EXPECT_EQ(ahead.copy_sources(db(), hash_of('b')),
            (std::vector<CopySource>{{kP, "I2.bin", 10, 1000}}));
}

}  // namespace
}  // namespace zorv::engine
