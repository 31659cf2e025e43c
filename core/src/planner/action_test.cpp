/*
 * Checks the helpers for planned actions: tag, path and rank of each kind, equality, text form and
 * order. The first test walks a table with one row per kind, the text test compares exact strings,
 * and the ordering tests sort a mixed list and then compare single pairs. The tests share no
 * state, only the alias A.
 */
#include "planner/action.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <vector>

namespace zorv {
namespace {

using A = PlannedAction;

TEST(PlannedAction, TagPathAndRankOfEveryKind) {
  struct Case {
    A action;
    ActionTag tag;
    std::string_view path;
    int rank;
  };
  // The rows must stay in tag order, because the loop below expects each tag's value to equal its
  // row number.
  const Case cases[] = {
      {A::MoveHere{"old", "new"}, ActionTag::MoveHere, "new", 0},
      {A::MoveOnServer{"i", "old", "new"}, ActionTag::MoveOnServer, "new", 0},
      {A::CreateFolderOnServer{"d"}, ActionTag::CreateFolderOnServer, "d", 1},
      {A::CreateFolderHere{"d", "i"}, ActionTag::CreateFolderHere, "d", 1},
      {A::Upload{"i", "e", "u"}, ActionTag::Upload, "u", 3},
      {A::Download{"w", "i", true}, ActionTag::Download, "w", 3},
      {A::Adopt{"a", "i"}, ActionTag::Adopt, "a", 4},
      {A::CompareFirst{"c", "i"}, ActionTag::CompareFirst, "c", 3},
      {A::Merge{"m", "i"}, ActionTag::Merge, "m", 3},
      {A::DeleteOnServer{"x", "i"}, ActionTag::DeleteOnServer, "x", 2},
      {A::DeleteHere{"y"}, ActionTag::DeleteHere, "y", 2},
      {A::ForgetBase{"f"}, ActionTag::ForgetBase, "f", 4},
      {A::Problem{"p", "why"}, ActionTag::Problem, "p", 5},
      {A::DeletesHold{3}, ActionTag::DeletesHold, "", 5},
  };
  for (uint8_t i = 0; i < std::size(cases); ++i) {
    const Case& c = cases[i];
    EXPECT_EQ(static_cast<uint8_t>(c.action.tag()), i) << c.action;
    EXPECT_EQ(c.action.tag(), c.tag) << c.action;
    EXPECT_EQ(action_path(c.action), c.path) << c.action;
    EXPECT_EQ(action_rank(c.action), c.rank) << c.action;
  }
}

TEST(PlannedAction, EqualityLooksAtKindAndEveryField) {
  EXPECT_EQ(A(A::Download{"a", "i", true}), A(A::Download{"a", "i", true}));
  EXPECT_NE(A(A::Download{"a", "i", true}), A(A::Download{"a", "i", false}));
  EXPECT_NE(A(A::Upload{std::nullopt, std::nullopt, "a"}), A(A::Upload{"i", std::nullopt, "a"}));
  // The strings are the same and only the kind differs. Wrapping both in A makes this a comparison
  // of two variants, which also looks at the index.
  EXPECT_NE(A(A::Adopt{"a", "i"}), A(A::Merge{"a", "i"}));
}

TEST(PlannedAction, TextForm) {
  // Upload is built as item_id, if_match, rel but printed with rel first. The quote inside the
  // etag gets a backslash.
  EXPECT_EQ(to_string(A::Upload{std::nullopt, "e\"1", "a b.txt"}),
            R"(Upload{rel="a b.txt", item_id=none, if_match="e\"1"})");
  EXPECT_EQ(to_string(A::MoveOnServer{"i", "x", "y"}),
            R"(MoveOnServer{item_id="i", from="x", to="y"})");
  EXPECT_EQ(to_string(A::Download{"d", "i", true}),
            R"(Download{rel="d", item_id="i", local_only=true})");
  // The length 4 takes in a, the newline, b and one backslash; the newline is printed as \x0a and
  // the backslash doubled.
  EXPECT_EQ(to_string(A::DeleteHere{std::string("a\nb\\", 4)}), R"(DeleteHere{rel="a\x0ab\\"})");
  EXPECT_EQ(to_string(A::Adopt{"a", "i"}), R"(Adopt{rel="a", item_id="i"})");
  EXPECT_EQ(to_string(A::DeletesHold{30}), "DeletesHold{count=30}");
}

TEST(CompareOrder, RanksThenBytesWithDeletionsDeepestFirst) {
  // Made in reverse of the expected order.
  std::vector<A> actions = {
      A::DeletesHold{2},
      A::Problem{"p", "x"},
      A::ForgetBase{"f"},
      A::Adopt{"a", "i"},
      A::Download{"b", "i", false},
      A::Upload{std::nullopt, std::nullopt, "B"},
      A::DeleteHere{"d"},
      A::DeleteOnServer{"d/x", "i"},
      A::CreateFolderHere{"c/d", "i"},
      A::CreateFolderOnServer{"c"},
      A::MoveHere{"z", "m"},
  };
  // No two entries share both rank and path, so just one result is possible. Kinds of one rank mix
  // by path: DeleteOnServer "d/x" goes before DeleteHere "d".
  std::stable_sort(actions.begin(), actions.end(), compare_order);
  const std::vector<A> expected = {
      A::MoveHere{"z", "m"},
      A::CreateFolderOnServer{"c"},
      A::CreateFolderHere{"c/d", "i"},
      A::DeleteOnServer{"d/x", "i"},
      A::DeleteHere{"d"},
      A::Upload{std::nullopt, std::nullopt, "B"},  // upper case sorts before lower case
      A::Download{"b", "i", false},
      A::Adopt{"a", "i"},
      A::ForgetBase{"f"},
      A::DeletesHold{2},  // the empty path first
      A::Problem{"p", "x"},
  };
  EXPECT_EQ(actions, expected);
}

TEST(CompareOrder, BytesAreUnsignedAndStableForEqualKeys) {
  // "é" (0xc3 0xa9) sorts after every ASCII letter; a strict order has no ties here.
  EXPECT_TRUE(compare_order(A::Upload{std::nullopt, std::nullopt, "z"},
                            A::Upload{std::nullopt, std::nullopt, "\xc3\xa9"}));
  // Deletions go in descending order, so 0xc3 comes before "z" (0x7a), the reverse of the uploads
  // above.
  EXPECT_TRUE(compare_order(A::DeleteHere{"\xc3\xa9"}, A::DeleteHere{"z"}));
  A first = A::Problem{"p", "one"}, second = A::Problem{"p", "two"};
  // False both ways makes the two equivalent: the reason is not compared, and a stable sort keeps
  // them as given.
  EXPECT_FALSE(compare_order(first, second));
  EXPECT_FALSE(compare_order(second, first));
  // Rank 0 goes before rank 1 although the path "b" sorts after "a".
  EXPECT_TRUE(planner_order_less(A::MoveOnServer{"i", "a", "b"}, A::CreateFolderHere{"a", "i"}));
}

}  // namespace
}  // namespace zorv
