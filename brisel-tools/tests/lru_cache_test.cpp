// The least-recently-used map against a brute-force model, and its displaced-entry reports.
#include <algorithm>
#include <deque>
#include <random>
#include <string>

#include <gtest/gtest.h>

#include "brisel-tools/src/lru_cache.hpp"

namespace brisel {
namespace {

TEST(LruCache, HitsMoveToTheEndAndNewKeysEvictTheOldest) {
  LruCache<int, std::string> c(3);
  c.insert(1, "a");
  c.insert(2, "b");
  c.insert(3, "c");
  ASSERT_NE(c.get(1), nullptr);  // 1 becomes most recent: order 2, 3, 1
  // The map is full at three entries, so key 4 pushes out 2, the oldest since the get moved 1 to
  // the end. The order is then 3, 1, 4.
  auto out = c.insert(4, "d");
  ASSERT_TRUE(out.evicted.has_value());
  EXPECT_EQ(out.evicted->first, 2);
  EXPECT_FALSE(out.replaced.has_value());
  out = c.insert(3, "C");  // replace: no eviction, old value handed back
  EXPECT_EQ(out.replaced, std::optional<std::string>("c"));
  EXPECT_FALSE(out.evicted.has_value());
  // Iteration runs from least to most recent: replacing 3 moved it behind 4, turning 3, 1, 4 into
  // 1, 4, 3.
  std::vector<int> order;
  for (const auto& [k, v] : c) order.push_back(k);
  EXPECT_EQ(order, (std::vector<int>{1, 4, 3}));
  EXPECT_EQ(*c.peek(1), "a");  // peek does not touch
  EXPECT_EQ(c.peek_lru()->first, 1);
}

TEST(LruCache, InsertWithoutEvictionMayOverfillAndDemoteMovesToTheEvictionEnd) {
  LruCache<int, int> c(2);
  c.insert(1, 1);
  c.insert(2, 2);
  auto out = c.insert(3, 3, /*evict=*/false);
  EXPECT_FALSE(out.evicted.has_value());
  EXPECT_EQ(c.size(), 3u);
  EXPECT_TRUE(c.demote(3));
  EXPECT_FALSE(c.demote(9));
  // Demoting 3 made the order 3, 1, 2, so the newest entry goes first. That brings the size from 3
  // down to the capacity of 2, and the next call removes nothing.
  EXPECT_EQ(c.pop_lru_if_over()->first, 3);
  EXPECT_FALSE(c.pop_lru_if_over().has_value());
  EXPECT_EQ(c.remove(1), std::optional<int>(1));
  EXPECT_EQ(c.remove(1), std::nullopt);
}

// Applies each random operation to both the map and a linearly searched deque, then compares the
// results. The fixed seed repeats the same sequence on every run, and the 24 possible keys exceed
// the largest capacity of 16, so inserts can evict at each capacity tested.
TEST(LruCache, RandomOperationsMatchAListModel) {
  std::mt19937 rng(7);
  for (std::size_t cap : {1u, 2u, 5u, 16u}) {
    LruCache<int, int> c(cap);
    std::deque<std::pair<int, int>> model;  // front = least recent
    auto find = [&](int k) { return std::find_if(model.begin(), model.end(), [&](auto& e) { return e.first == k; }); };
    for (int step = 0; step < 4000; ++step) {
      const int k = static_cast<int>(rng() % 24);
      switch (rng() % 4) {
        case 0: {
          auto out = c.insert(k, step);
          auto it = find(k);
          if (it != model.end()) {
            // Values are step numbers, so a stale value cannot pass for the current one. Replacing
            // also refreshes recency, hence the erase and append; the size does not grow, so the
            // model evicts nothing here.
            ASSERT_EQ(out.replaced, std::optional<int>(it->second));
            model.erase(it);
            model.emplace_back(k, step);
          } else {
            model.emplace_back(k, step);
            if (model.size() > cap) {
              ASSERT_TRUE(out.evicted.has_value());
              ASSERT_EQ(out.evicted->first, model.front().first);
              model.pop_front();
            }
          }
          break;
        }
        case 1: {
          auto* v = c.get(k);
          auto it = find(k);
          ASSERT_EQ(v != nullptr, it != model.end());
          if (v) {
            ASSERT_EQ(*v, it->second);
            // Copied first because the erase invalidates the iterator.
            auto e = *it;
            model.erase(it);
            model.push_back(e);
          }
          break;
        }
        case 2: {
          auto r = c.remove(k);
          auto it = find(k);
          ASSERT_EQ(r.has_value(), it != model.end());
          if (it != model.end()) model.erase(it);
          break;
        }
        default: {
          auto r = c.pop_lru();
          ASSERT_EQ(r.has_value(), !model.empty());
          if (r) {
            ASSERT_EQ(r->first, model.front().first);
            model.pop_front();
          }
        }
      }
      ASSERT_EQ(c.size(), model.size());
    }
    // The full recency order is compared once per capacity, after the last step; inside the loop
    // only sizes and single results are.
    std::vector<int> got, want;
    for (const auto& e : c) got.push_back(e.first);
    for (const auto& e : model) want.push_back(e.first);
    EXPECT_EQ(got, want);
  }
}

}  // namespace
}  // namespace brisel
