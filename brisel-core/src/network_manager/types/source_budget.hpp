#pragma once
// Spending budgets per source prefix (an IPv4 /24, an IPv6 /56): each prefix may spend `burst`
// units at once and regains `per_s` units a second. What one host (or one small network) may cost
// the node is bounded this way without any state per address: the table holds at most `capacity`
// prefixes, and a prefix that spent nothing for a while is as good as absent. Prefixes beyond a
// table full of spending ones share one budget, or (`BudgetOverflow::Free`) spend nothing: where
// a spent budget silences a source, forged prefixes that fill the table must not silence every
// other one. Or (`WiderPrefixOverflow`) they spend a budget of their wider prefix, in a table of
// its own kept the same way, before one shared budget: a flood that fills the table with its own
// prefixes then shares only its wider prefixes' budgets with the rest.
//
// Not locked: its owner holds a mutex around it.
#include <cstddef>
#include <cstdint>
#include <list>
#include <map>
#include <memory>
#include <utility>

#include "brisel-core/src/network_manager/types/dial_info.hpp"
#include "brisel-core/src/network_manager/types/flow.hpp"
#include "brisel-core/src/types/typed_keys.hpp"
#include "brisel-tools/src/raw_timestamp.hpp"

namespace brisel {

inline constexpr unsigned kSourceBudgetIpv4PrefixBits = 24;
inline constexpr unsigned kSourceBudgetIpv6PrefixBits = 56;

// The source's prefix: IPv4-mapped IPv6 addresses count as IPv4; the bits past the prefix zeroed.
Address source_prefix_of(const Address& address, unsigned ipv4_bits = kSourceBudgetIpv4PrefixBits,
                         unsigned ipv6_bits = kSourceBudgetIpv6PrefixBits);

enum class BudgetOverflow : std::uint8_t { Shared, Free };
// Prefixes beyond a full table spend the budget of their wider prefix (IPv4 of `ipv4_bits`, IPv6 of
// `ipv6_bits`), of which a table holds `capacity`; beyond that one shared budget.
struct WiderPrefixOverflow {
  unsigned ipv4_bits;
  unsigned ipv6_bits;
  std::size_t capacity;
};
// One token bucket: millionths of a unit, refilled at `per_s` units a second up to `full`.
struct BudgetBucket {
  std::uint64_t micro_units = 0;
  Timestamp refilled_at = 0;
  void refill(std::uint64_t full, std::uint64_t per_s, Timestamp now);
};

class SourceBudget {
 public:
  // A budget per IPv4 prefix of `ipv4_bits` and IPv6 prefix of `ipv6_bits`.
  SourceBudget(std::uint32_t burst, std::uint32_t per_s, std::size_t capacity,
               unsigned ipv4_bits = kSourceBudgetIpv4PrefixBits, unsigned ipv6_bits = kSourceBudgetIpv6PrefixBits,
               BudgetOverflow overflow = BudgetOverflow::Shared);
  SourceBudget(std::uint32_t burst, std::uint32_t per_s, std::size_t capacity, unsigned ipv4_bits, unsigned ipv6_bits,
               WiderPrefixOverflow wider);

  // Whether the source's prefix has a unit left at `now` (microseconds on a clock that never steps
  // back); spends nothing.
  bool has_budget(const Address& source, Timestamp now);
  // Spends one unit of the source's prefix (none left: stays at none).
  void charge(const Address& source, Timestamp now);
  // has_budget, and when so charge.
  bool try_spend(const Address& source, Timestamp now);
  // Spends `units` of the source's prefix when that many are left; false, nothing spent, otherwise.
  bool try_spend_units(const Address& source, std::uint64_t units, Timestamp now);

  std::size_t size() const { return order_.size(); }
  // The wider prefixes' table's size (0 when there is none).
  std::size_t wider_size() const { return wider_ ? wider_->size() : 0; }

 private:
  struct Bucket : BudgetBucket {
    std::list<Address>::iterator position;
  };
  Bucket& bucket_of(const Address& prefix, Timestamp now);
  void refill(Bucket& b, Timestamp now) const;

  std::uint64_t full_;
  std::uint64_t per_s_;
  std::size_t capacity_;
  unsigned ipv4_bits_;
  unsigned ipv6_bits_;
  BudgetOverflow overflow_mode_;
  std::map<Address, Bucket, AddressLess> buckets_;
  std::list<Address> order_;  // least recently touched first
  // Shared by the prefixes that find the table full of prefixes still spending.
  Bucket overflow_;
  // When set, those prefixes spend their wider prefix's budget there first.
  std::unique_ptr<SourceBudget> wider_;
};

// A budget per (asker, target address): what one asker may have the node send to one address,
// which no other asker can spend. Node ids cost nothing, so it bounds nothing by itself: it is for
// sends whose target has shown it is the asker (its own flow address). At most `capacity` pairs;
// pairs beyond a table full of spending ones share one budget.
class AskerTargetBudget {
 public:
  AskerTargetBudget(std::uint32_t burst, std::uint32_t per_s, std::size_t capacity);
  bool try_spend(const NodeId& asker, const Address& target, Timestamp now);
  std::size_t size() const { return order_.size(); }

 private:
  using Key = std::pair<NodeId, Address>;
  struct KeyLess {
    bool operator()(const Key& a, const Key& b) const {
      if (a.first != b.first) return a.first < b.first;
      return AddressLess{}(a.second, b.second);
    }
  };
  struct Bucket : BudgetBucket {
    std::list<Key>::iterator position;
  };
  std::uint64_t full_;
  std::uint64_t per_s_;
  std::size_t capacity_;
  std::map<Key, Bucket, KeyLess> buckets_;
  std::list<Key> order_;  // least recently touched first
  BudgetBucket overflow_;
};

}  // namespace brisel
