#include "planner/transfer_order.h"

#include <gtest/gtest.h>

#include <unordered_map>

#include "planner/test_rows.h"

namespace zorv {
namespace {

using namespace testing_rows;

// A local scan by rel, the way the pass context answers.
struct Scan {
  std::unordered_map<std::string, LocalEntry> by_rel;

  explicit Scan(std::vector<LocalEntry> entries) {
    for (LocalEntry& e : entries) by_rel.emplace(e.rel, std::move(e));
  }
  LocalLookup lookup() const {
    return [this](std::string_view rel) -> const LocalEntry* {
      auto it = by_rel.find(std::string(rel));
      return it == by_rel.end() ? nullptr : &it->second;
    };
  }
};

TEST(TransferOrder, KeyOfEachKind) {
  const Scan scan({local_file("up", "h", 7, 70), local_file("both", "h", 8, 80)});
  const std::vector<RemoteRow> remote = {remote_file("down", "D", "e", "h", 5, 50),
                                         remote_file("both", "B", "e", "h", 6, 60),
                                         remote_file("srv", "S", "e", "h", 4, 40)};
  const ServerTimes times = server_times_of(remote);
  struct Case {
    A action;
    TimeAndSize key;
  };
  const Case cases[] = {
      {upload_new("up"), {70, 7}},
      {upload_new("missing"), {0, 0}},
      {A::Download{"up", "D", false}, {50, 5}},  // by item, never by rel
      {A::Download{"down", "missing", false}, {0, 0}},
      {A::CompareFirst{"both", "B"}, {80, 8}},  // the local entry first
      {A::Merge{"both", "B"}, {80, 8}},
      {A::CompareFirst{"srv", "S"}, {40, 4}},
      {A::Merge{"gone", "gone"}, {0, 0}},
      {A::Adopt{"up", "D"}, {0, 0}},
      {A::DeleteOnServer{"down", "D"}, {0, 0}},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(action_time_and_size(scan.lookup(), times, c.action), c.key) << c.action;
  }
}

TEST(TransferOrder, PathKeepsThePlannersOrder) {
  const Scan scan({local_file("Zebra", "h", 1, 9), local_file("apple", "h", 1'000, 1)});
  Actions actions = {A::DeleteOnServer{"d/x", "X"}, A::DeleteOnServer{"d", "D"},
                     upload_new("Zebra"), upload_new("apple")};
  const Actions planned = actions;
  sort_planned_transfers(actions, TransferOrder::Path, scan.lookup(), {});
  EXPECT_EQ(actions, planned);
}

TEST(TransferOrder, NewestFirstIsStable) {
  // Times 5, 9 and 9 in plan order A, B, C give B, C, A; a download the server times
  // lack counts as 1970.
  const Scan scan(
      {local_file("A", "h", 1, 5), local_file("B", "h", 1, 9), local_file("C", "h", 1, 9)});
  const std::vector<RemoteRow> remote = {remote_file("old", "O", "e", "h", 1, -5)};
  Actions actions = {A::CreateFolderOnServer{"f"},
                     upload_new("A"),
                     upload_new("B"),
                     upload_new("C"),
                     A::Download{"lost", "unknown", false},
                     A::Download{"old", "O", false},
                     A::Adopt{"z", "Z"}};
  sort_planned_transfers(actions, TransferOrder::Newest, scan.lookup(), server_times_of(remote));
  EXPECT_EQ(actions, (Actions{A::CreateFolderOnServer{"f"}, upload_new("B"), upload_new("C"),
                              upload_new("A"), A::Download{"lost", "unknown", false},
                              A::Download{"old", "O", false}, A::Adopt{"z", "Z"}}));
}

TEST(TransferOrder, SmallestSortsOnlyTheFirstRunOfTransfers) {
  const Scan scan({local_file("big", "h", 300), local_file("mid", "h", 20),
                   local_file("empty", "h", 0), local_file("late", "h", 1)});
  Actions actions = {A::CreateFolderOnServer{"a"}, upload_new("big"),    upload_new("mid"),
                     upload_new("empty"),          A::Problem{"p", "x"}, upload_new("late")};
  sort_planned_transfers(actions, TransferOrder::Smallest, scan.lookup(), {});
  EXPECT_EQ(actions, (Actions{A::CreateFolderOnServer{"a"}, upload_new("empty"), upload_new("mid"),
                              upload_new("big"), A::Problem{"p", "x"}, upload_new("late")}));

  Actions no_transfers = {A::CreateFolderOnServer{"a"}, A::Problem{"p", "x"}};
  sort_planned_transfers(no_transfers, TransferOrder::Smallest, scan.lookup(), {});
  EXPECT_EQ(no_transfers, (Actions{A::CreateFolderOnServer{"a"}, A::Problem{"p", "x"}}));
}

}  // namespace
}  // namespace zorv
