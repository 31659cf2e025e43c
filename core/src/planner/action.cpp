/*
 * Answers questions about a planned action by its kind: the path it concerns, its rank, which of
 * two runs first, and its text form. compare_order is built on action_rank and action_path, and
 * is_transfer on the rank alone, so a changed rank changes both. Path and text come from visiting
 * the variant, the rank from a switch over the tag.
 */
#include "planner/action.h"

#include <cstdio>
#include <iterator>
#include <ostream>

namespace zorv {

namespace {

// Inherits the call operator of every lambda given, so std::visit picks one by overload
// resolution. A lambda that names the exact type wins over the generic `const auto&` one, which
// takes the rest.
template <class... F>
struct Overloaded : F... {
  using F::operator()...;
};

}  // namespace

// The view points into the action's own strings, so it holds only while `a` lives unchanged.
std::string_view action_path(const PlannedAction& a) {
  return std::visit(
      Overloaded{
          [](const PlannedAction::MoveHere& m) -> std::string_view { return m.to; },
          [](const PlannedAction::MoveOnServer& m) -> std::string_view { return m.to; },
          [](const PlannedAction::DeletesHold&) -> std::string_view { return {}; },
          [](const auto& other) -> std::string_view { return other.rel; },
      },
      a.value);
}

int action_rank(const PlannedAction& a) {
  switch (a.tag()) {
    case ActionTag::MoveHere:
    case ActionTag::MoveOnServer:
      return 0;
    case ActionTag::CreateFolderOnServer:
    case ActionTag::CreateFolderHere:
      return 1;
    case ActionTag::DeleteOnServer:
    case ActionTag::DeleteHere:
      return 2;
    case ActionTag::Upload:
    case ActionTag::Download:
    case ActionTag::CompareFirst:
    case ActionTag::Merge:
      return 3;
    case ActionTag::Adopt:
    case ActionTag::ForgetBase:
      return 4;
    case ActionTag::Problem:
    case ActionTag::DeletesHold:
      return 5;
  }
  return 5;
}

bool is_transfer(const PlannedAction& a) { return action_rank(a) == 3; }

bool compare_order(const PlannedAction& a, const PlannedAction& b) {
  int ra = action_rank(a), rb = action_rank(b);
  // The path decides only within a rank. For deletions the operands are swapped: "d" < "d/x" as
  // text, so "d/x" runs first and the folder "d" after it.
  if (ra != rb) return ra < rb;
  // std::string_view compares as unsigned bytes, and a prefix sorts first.
  if (ra == 2) return action_path(b) < action_path(a);
  return action_path(a) < action_path(b);
}

namespace {

void put_text(std::string& out, std::string_view key, std::string_view text) {
  out += key;
  out += "=\"";
  for (char c : text) {
    // A plain char may be signed; a byte such as 0xC3 would then be negative and pass for a
    // control character below 0x20.
    auto u = static_cast<unsigned char>(c);
    if (c == '"' || c == '\\') {
      out += '\\';
      out += c;
    } else if (u < 0x20 || u == 0x7f) {
      char buf[8];
      std::snprintf(buf, sizeof buf, "\\x%02x", u);
      out += buf;
    } else {
      out += c;
    }
  }
  out += '"';
}

void put_opt(std::string& out, std::string_view key, const std::optional<std::string>& text) {
  if (text) {
    put_text(out, key, *text);
  } else {
    out += key;
    out += "=none";
  }
}

}  // namespace

constexpr std::string_view kTagNames[] = {
    "MoveHere",
    "MoveOnServer",
    "CreateFolderOnServer",
    "CreateFolderHere",
    "Upload",
    "Download",
    "Adopt",
    "CompareFirst",
    "Merge",
    "DeleteOnServer",
    "DeleteHere",
    "ForgetBase",
    "Problem",
    "DeletesHold",
};
// A kind added without a name would make to_string index past the table. Only the count is checked
// here, so the names must be kept in variant order by hand.
static_assert(std::size(kTagNames) == std::variant_size_v<PlannedAction::Value>);

std::string to_string(const PlannedAction& a) {
  using A = PlannedAction;
  std::string out(kTagNames[a.value.index()]);
  out += '{';
  const auto sep = [&] { out += ", "; };
  std::visit(Overloaded{
                 [&](const A::MoveHere& m) {
                   put_text(out, "from", m.from), sep(), put_text(out, "to", m.to);
                 },
                 [&](const A::MoveOnServer& m) {
                   put_text(out, "item_id", m.item_id), sep();
                   put_text(out, "from", m.from), sep(), put_text(out, "to", m.to);
                 },
                 [&](const A::Upload& m) {
                   put_text(out, "rel", m.rel), sep(), put_opt(out, "item_id", m.item_id), sep();
                   put_opt(out, "if_match", m.if_match);
                 },
                 [&](const A::Download& m) {
                   put_text(out, "rel", m.rel), sep(), put_text(out, "item_id", m.item_id), sep();
                   out += m.local_only ? "local_only=true" : "local_only=false";
                 },
                 [&](const A::Problem& m) {
                   put_text(out, "rel", m.rel), sep(), put_text(out, "reason", m.reason);
                 },
                 [&](const A::DeletesHold& m) {
                   out += "count=" + std::to_string(m.count);
                   if (m.here) out += " here";
                 },
                 // The rest carry a rel, and some an item id.
                 [&](const auto& m) {
                   put_text(out, "rel", m.rel);
                   // Decided at compile time for each type: Adopt has an item_id and prints it,
                   // while for DeleteHere the statement is dropped.
                   if constexpr (requires { m.item_id; })
                     sep(), put_text(out, "item_id", m.item_id);
                 },
             },
             a.value);
  out += '}';
  return out;
}

std::ostream& operator<<(std::ostream& os, const PlannedAction& a) { return os << to_string(a); }

}  // namespace zorv
