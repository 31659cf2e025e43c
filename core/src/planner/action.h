// One planned step of a pair pass, and the order in which planned steps run.
#pragma once

#include <cstdint>
#include <iosfwd>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <variant>

namespace zorv {

// The kind of a planned action; its value is the variant's index.
enum class ActionTag : uint8_t {
  MoveHere = 0,
  MoveOnServer = 1,
  CreateFolderOnServer = 2,
  CreateFolderHere = 3,
  Upload = 4,
  Download = 5,
  Adopt = 6,
  CompareFirst = 7,
  Merge = 8,
  DeleteOnServer = 9,
  DeleteHere = 10,
  ForgetBase = 11,
  Problem = 12,
  DeletesHold = 13,
};

// A tagged value that owns all of its text.
struct PlannedAction {
  // The server moved or renamed the item: move the local item to match.
  struct MoveHere {
    std::string from, to;
    bool operator==(const MoveHere&) const = default;
  };
  // The local item was moved or renamed: move and rename the server item.
  struct MoveOnServer {
    std::string item_id, from, to;
    bool operator==(const MoveOnServer&) const = default;
  };
  struct CreateFolderOnServer {
    std::string rel;
    bool operator==(const CreateFolderOnServer&) const = default;
  };
  // Create the local folder and record it as synced with that server folder.
  struct CreateFolderHere {
    std::string rel, item_id;
    bool operator==(const CreateFolderHere&) const = default;
  };
  // Upload the local file. Without an item id it is a new server file; with an etag the
  // replacement holds only while the server still has that version.
  struct Upload {
    std::optional<std::string> item_id;
    std::optional<std::string> if_match;
    std::string rel;
    bool operator==(const Upload&) const = default;
  };
  // Download the server file; `local_only` is recorded by the end of the download.
  struct Download {
    std::string rel, item_id;
    bool local_only = false;
    bool operator==(const Download&) const = default;
  };
  // Record the item as synced without any transfer.
  struct Adopt {
    std::string rel, item_id;
    bool operator==(const Adopt&) const = default;
  };
  // Both sides hold a file and the server's hash is unknown: compare before deciding.
  struct CompareFirst {
    std::string rel, item_id;
    bool operator==(const CompareFirst&) const = default;
  };
  // Both sides hold different contents: keep both versions.
  struct Merge {
    std::string rel, item_id;
    bool operator==(const Merge&) const = default;
  };
  // Delete the server item (a folder with its contents).
  struct DeleteOnServer {
    std::string rel, item_id;
    bool operator==(const DeleteOnServer&) const = default;
  };
  // Move the local item (a folder with its contents) to the recycle bin.
  struct DeleteHere {
    std::string rel;
    bool operator==(const DeleteHere&) const = default;
  };
  // Gone on both sides: drop the base rows at and under rel.
  struct ForgetBase {
    std::string rel;
    bool operator==(const ForgetBase&) const = default;
  };
  // A per-item problem; nothing is executed.
  struct Problem {
    std::string rel, reason;
    bool operator==(const Problem&) const = default;
  };
  // Deletions were withheld; `count` files would have gone. `here`: they are deletions
  // on this computer of files the server no longer lists (else server deletions of
  // files deleted here).
  struct DeletesHold {
    uint64_t count = 0;
    bool here = false;
    bool operator==(const DeletesHold&) const = default;
  };

  // Alternatives in tag order.
  using Value = std::variant<MoveHere, MoveOnServer, CreateFolderOnServer, CreateFolderHere, Upload,
                             Download, Adopt, CompareFirst, Merge, DeleteOnServer, DeleteHere,
                             ForgetBase, Problem, DeletesHold>;

  Value value;

  template <class T>
  requires std::is_constructible_v<Value, T&&> PlannedAction(T&& v)
      : value(std::forward<T>(v)) {}  // NOLINT: implicit by design

  ActionTag tag() const { return static_cast<ActionTag>(value.index()); }
  template <class T>
  const T* get_if() const {
    return std::get_if<T>(&value);
  }

  bool operator==(const PlannedAction&) const = default;
};

// The path the action concerns: the destination of a move, the rel of every other
// action, empty for a deletes hold.
std::string_view action_path(const PlannedAction& a);

// Ordering class: moves 0, folder creations 1, deletions 2, transfers 3, adopts and
// forgets 4, problems and the hold 5.
int action_rank(const PlannedAction& a);
// An upload, download, comparison or merge: the plan holds them in one run of actions.
bool is_transfer(const PlannedAction& a);

// Whether `a` runs before `b`: by rank, then by path in byte order (a prefix first),
// except deletions, whose paths go in descending order so that contents go before
// their folder. A strict weak order meant for a stable sort.
bool compare_order(const PlannedAction& a, const PlannedAction& b);
// The same order under the name the transfer ordering uses.
inline bool planner_order_less(const PlannedAction& a, const PlannedAction& b) {
  return compare_order(a, b);
}

// A readable one-line form, e.g. `Upload{rel="a.txt", item_id=none, if_match=none}`.
std::string to_string(const PlannedAction& a);
std::ostream& operator<<(std::ostream& os, const PlannedAction& a);

}  // namespace zorv
