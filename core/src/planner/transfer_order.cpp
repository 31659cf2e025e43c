#include "planner/transfer_order.h"

#include <algorithm>
#include <iterator>

namespace zorv {

namespace {

using A = PlannedAction;

std::optional<TimeAndSize> from_local(const LocalLookup& local, std::string_view rel) {
  if (!local) return std::nullopt;
  const LocalEntry* e = local(rel);
  if (!e) return std::nullopt;
  return TimeAndSize{e->mtime, e->size};
}

std::optional<TimeAndSize> from_server(const ServerTimes& server, std::string_view id) {
  auto it = server.find(id);
  if (it == server.end()) return std::nullopt;
  return it->second;
}

}  // namespace

ServerTimes server_times_of(std::span<const RemoteRow> remote) {
  ServerTimes out;
  out.reserve(remote.size());
  for (const RemoteRow& r : remote) out.insert_or_assign(r.id, TimeAndSize{r.mtime, r.size});
  return out;
}

TimeAndSize action_time_and_size(const LocalLookup& local, const ServerTimes& server,
                                 const PlannedAction& action) {
  std::optional<TimeAndSize> key;
  if (const auto* up = action.get_if<A::Upload>()) {
    key = from_local(local, up->rel);
  } else if (const auto* down = action.get_if<A::Download>()) {
    key = from_server(server, down->item_id);
  } else if (const auto* cmp = action.get_if<A::CompareFirst>()) {
    key = from_local(local, cmp->rel);
    if (!key) key = from_server(server, cmp->item_id);
  } else if (const auto* merge = action.get_if<A::Merge>()) {
    key = from_local(local, merge->rel);
    if (!key) key = from_server(server, merge->item_id);
  }
  return key.value_or(TimeAndSize{});
}

void sort_planned_transfers(std::vector<PlannedAction>& actions, TransferOrder order,
                            const LocalLookup& local, const ServerTimes& server) {
  if (order == TransferOrder::Path) return;
  auto first = std::find_if(actions.begin(), actions.end(), is_transfer);
  auto last = std::find_if_not(first, actions.end(), is_transfer);
  if (std::distance(first, last) < 2) return;

  std::vector<std::pair<TimeAndSize, PlannedAction>> run;
  run.reserve(static_cast<size_t>(std::distance(first, last)));
  for (auto it = first; it != last; ++it) {
    run.emplace_back(action_time_and_size(local, server, *it), std::move(*it));
  }
  if (order == TransferOrder::Newest) {
    std::stable_sort(run.begin(), run.end(),
                     [](const auto& a, const auto& b) { return a.first.mtime > b.first.mtime; });
  } else {
    std::stable_sort(run.begin(), run.end(),
                     [](const auto& a, const auto& b) { return a.first.size < b.first.size; });
  }
  for (auto& [key, action] : run) *first++ = std::move(action);
}

}  // namespace zorv
