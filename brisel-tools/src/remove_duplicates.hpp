#pragma once
#include <algorithm>
#include <functional>
#include <set>
#include <vector>

namespace brisel {

// Keeps the first occurrence of every element, in order (equality by the elements' ordering).
template <class T>
void remove_duplicates(std::vector<T>& list) {
  std::set<std::reference_wrapper<const T>, std::less<const T>> seen;
  std::vector<bool> keep;
  keep.reserve(list.size());
  for (const T& item : list) keep.push_back(seen.insert(std::cref(item)).second);
  std::size_t i = 0;
  auto end = std::remove_if(list.begin(), list.end(), [&](const T&) { return !keep[i++]; });
  list.erase(end, list.end());
}

}  // namespace brisel
