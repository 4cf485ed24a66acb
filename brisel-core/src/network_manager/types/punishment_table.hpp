#pragma once
// A bounded table of punishments, with an index by the time each was imposed or last refreshed:
// a new key in a full table takes the place of the one punished longest ago, and expiry finds the
// old ones, each in logarithmic time. A full table is what a flood of fresh node ids keeps it at,
// so no step may walk all of it.
//
// Not locked: its owner holds a mutex around it.
#include <algorithm>
#include <cstddef>
#include <functional>
#include <map>
#include <optional>
#include <set>
#include <utility>
#include <vector>

#include "brisel-core/src/network_manager/types/punishment_cause.hpp"
#include "brisel-tools/src/raw_timestamp.hpp"

namespace brisel {

struct Punishment {
  PunishmentCause reason = PunishmentCause::Manual;
  Timestamp timestamp = 0;
};

template <class Key, class Less = std::less<Key>>
class PunishmentTable {
 public:
  explicit PunishmentTable(std::size_t capacity) : capacity_(capacity) {}

  // Records or refreshes the key's punishment. A new key in a full table takes the place of the
  // entry punished longest ago (the first in key order among equals), which is returned.
  std::optional<Key> punish(const Key& key, Punishment p) {
    std::optional<Key> forgotten;
    if (auto it = by_key_.find(key); it != by_key_.end()) {
      by_time_.erase(TimeKey{it->second.timestamp, key});
      it->second = p;
      by_time_.insert(TimeKey{p.timestamp, key});
      return forgotten;
    }
    if (capacity_ == 0) return forgotten;
    if (by_key_.size() >= capacity_) {
      auto oldest = by_time_.begin();
      forgotten = oldest->key;
      by_key_.erase(oldest->key);
      by_time_.erase(oldest);
    }
    by_key_.emplace(key, p);
    by_time_.insert(TimeKey{p.timestamp, key});
    return forgotten;
  }

  bool contains(const Key& key) const { return by_key_.contains(key); }

  bool erase(const Key& key) {
    auto it = by_key_.find(key);
    if (it == by_key_.end()) return false;
    by_time_.erase(TimeKey{it->second.timestamp, key});
    by_key_.erase(it);
    return true;
  }

  // The keys whose punishment is older than `limit` at `now` (a timestamp after now has age 0),
  // in ascending key order; only the expired entries are visited.
  std::vector<Key> expired(Timestamp now, TimestampDuration limit) const {
    std::vector<Key> out;
    for (const TimeKey& t : by_time_) {
      const TimestampDuration age = now > t.timestamp ? now - t.timestamp : 0;
      if (age <= limit) break;
      out.push_back(t.key);
    }
    std::sort(out.begin(), out.end(), Less{});
    return out;
  }

  std::size_t size() const { return by_key_.size(); }

 private:
  struct TimeKey {
    Timestamp timestamp;
    Key key;
  };
  struct TimeLess {
    bool operator()(const TimeKey& a, const TimeKey& b) const {
      if (a.timestamp != b.timestamp) return a.timestamp < b.timestamp;
      return Less{}(a.key, b.key);
    }
  };

  std::size_t capacity_;
  std::map<Key, Punishment, Less> by_key_;
  std::set<TimeKey, TimeLess> by_time_;
};

}  // namespace brisel
