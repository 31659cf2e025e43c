// Hash-map lookups with borrowed keys, shared by the planner's steps.
#pragma once

#include <span>
#include <string_view>
#include <unordered_map>

namespace zorv::planner_detail {

template <class T>
using ByKey = std::unordered_map<std::string_view, const T*>;

// Later elements replace earlier ones under the same key.
template <class T, class Key>
ByKey<T> index_by(std::span<const T> items, Key key) {
  ByKey<T> out;
  out.reserve(items.size());
  for (const T& item : items) out.insert_or_assign(std::string_view(key(item)), &item);
  return out;
}

template <class T>
const T* find_in(const ByKey<T>& map, std::string_view key) {
  auto it = map.find(key);
  return it == map.end() ? nullptr : it->second;
}

}  // namespace zorv::planner_detail
