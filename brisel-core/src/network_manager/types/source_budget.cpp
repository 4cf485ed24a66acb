/*
 * Limits spending with token buckets, kept per source prefix or per pair of asker and target. A
 * call finds its bucket, refills it up to now, and only then tests or deducts whole units of
 * 1,000,000 millionths. Each table pairs a map with a list in order of last touch, and the two
 * must hold the same keys. When a table is full, its front entry gives way only if it has refilled
 * completely; otherwise the newcomer is served from an overflow budget and gets no entry.
 */
#include "brisel-core/src/network_manager/types/source_budget.hpp"

#include <algorithm>

namespace brisel {

Address source_prefix_of(const Address& address, unsigned ipv4_bits, unsigned ipv6_bits) {
  Address out = canonical_address(address);
  const unsigned bits = out.type == AddressType::IPV4 ? ipv4_bits : ipv6_bits;
  const std::size_t bytes = out.type == AddressType::IPV4 ? 4 : 16;
  for (std::size_t i = 0; i < out.octets.size(); ++i) {
    const std::size_t first_bit = i * 8;
    if (i >= bytes) {
      out.octets[i] = 0;
    } else if (first_bit >= bits) {
      out.octets[i] = 0;
    } else if (first_bit + 8 > bits) {
      // Keeps only the leading bits of the octet the prefix ends in: for 20 bits, octet 2 starts
      // at bit 16, the shift is 4 and the mask is 0xF0.
      out.octets[i] &= static_cast<std::uint8_t>(0xFFu << (first_bit + 8 - bits));
    }
  }
  return out;
}

// A burst of 0 is raised to 1, since a bucket holding less than one unit could never pay for
// anything. Capacity is at least 1 because bucket_of reads the front of the list once the size
// reaches it, and that list must not be empty.
SourceBudget::SourceBudget(std::uint32_t burst, std::uint32_t per_s, std::size_t capacity, unsigned ipv4_bits,
                           unsigned ipv6_bits, BudgetOverflow overflow)
    : full_(std::uint64_t{std::max<std::uint32_t>(burst, 1)} * 1'000'000),
      per_s_(per_s),
      capacity_(std::max<std::size_t>(capacity, 1)),
      ipv4_bits_(ipv4_bits),
      ipv6_bits_(ipv6_bits),
      overflow_mode_(overflow),
      overflow_{{full_, 0}, {}} {}

SourceBudget::SourceBudget(std::uint32_t burst, std::uint32_t per_s, std::size_t capacity, unsigned ipv4_bits,
                           unsigned ipv6_bits, WiderPrefixOverflow wider)
    : SourceBudget(burst, per_s, capacity, ipv4_bits, ipv6_bits, BudgetOverflow::Shared) {
  // The wider table gets the same burst and rate but no wider table of its own, so the fallback
  // ends there in its shared bucket.
  wider_ = std::make_unique<SourceBudget>(burst, per_s, wider.capacity, wider.ipv4_bits, wider.ipv6_bits,
                                          BudgetOverflow::Shared);
}

void BudgetBucket::refill(std::uint64_t full, std::uint64_t per_s, Timestamp now) {
  if (now <= refilled_at) return;
  const std::uint64_t elapsed = now - refilled_at;
  // Units regained: elapsed microseconds times per_s millionths, without overflow.
  const std::uint64_t room = full - micro_units;
  // Comparing by division keeps the product within room. With 1,000,000 millionths of room and 16
  // units a second, the limit is 62,500 microseconds: 10,000 elapsed regain 160,000, while 100,000
  // simply fill the bucket.
  const std::uint64_t gained = per_s == 0 ? 0 : (elapsed > room / per_s ? room : elapsed * per_s);
  micro_units += std::min(gained, room);
  refilled_at = now;
}

void SourceBudget::refill(Bucket& b, Timestamp now) const { b.refill(full_, per_s_, now); }

// Even a has_budget query comes through here, so it can add a prefix, evict the oldest one and
// renew the prefix's place in the order. The reference is for immediate use: a later lookup may
// erase that bucket.
SourceBudget::Bucket& SourceBudget::bucket_of(const Address& prefix, Timestamp now) {
  auto it = buckets_.find(prefix);
  if (it == buckets_.end()) {
    if (order_.size() >= capacity_) {
      // The prefix touched longest ago makes room only once it has regained its whole budget (it
      // is then as good as absent). While every prefix of the table is still spending, prefixes
      // beyond it share one budget: cycling through more prefixes than the table holds buys none.
      Bucket& oldest = buckets_.find(order_.front())->second;
      refill(oldest, now);
      if (oldest.micro_units < full_) {
        if (wider_) return wider_->bucket_of(source_prefix_of(prefix, wider_->ipv4_bits_, wider_->ipv6_bits_), now);
        // Topped up at every lookup, so what earlier callers spent is never felt; a single request
        // for more than the burst still fails.
        if (overflow_mode_ == BudgetOverflow::Free) {
          overflow_.micro_units = full_;
          overflow_.refilled_at = now;
        }
        refill(overflow_, now);
        return overflow_;
      }
      buckets_.erase(order_.front());
      order_.pop_front();
    }
    order_.push_back(prefix);
    it = buckets_.emplace(prefix, Bucket{{full_, now}, std::prev(order_.end())}).first;
    return it->second;
  }
  Bucket& b = it->second;
  order_.splice(order_.end(), order_, b.position);
  refill(b, now);
  return b;
}

bool SourceBudget::has_budget(const Address& source, Timestamp now) {
  return bucket_of(source_prefix_of(source, ipv4_bits_, ipv6_bits_), now).micro_units >= 1'000'000;
}

void SourceBudget::charge(const Address& source, Timestamp now) {
  Bucket& b = bucket_of(source_prefix_of(source, ipv4_bits_, ipv6_bits_), now);
  // Below one unit the remaining fraction is dropped too: 400,000 becomes 0, whereas try_spend
  // would leave it in place.
  b.micro_units = b.micro_units >= 1'000'000 ? b.micro_units - 1'000'000 : 0;
}

bool SourceBudget::try_spend(const Address& source, Timestamp now) {
  Bucket& b = bucket_of(source_prefix_of(source, ipv4_bits_, ipv6_bits_), now);
  if (b.micro_units < 1'000'000) return false;
  b.micro_units -= 1'000'000;
  return true;
}

bool SourceBudget::try_spend_units(const Address& source, std::uint64_t units, Timestamp now) {
  Bucket& b = bucket_of(source_prefix_of(source, ipv4_bits_, ipv6_bits_), now);
  // Dividing the balance avoids overflow in the multiplication for a huge request. A balance of
  // 2,500,000 refuses 3 units, and grants 2 with 500,000 left.
  if (units > b.micro_units / 1'000'000) return false;
  b.micro_units -= units * 1'000'000;
  return true;
}

AskerTargetBudget::AskerTargetBudget(std::uint32_t burst, std::uint32_t per_s, std::size_t capacity)
    : full_(std::uint64_t{std::max<std::uint32_t>(burst, 1)} * 1'000'000),
      per_s_(per_s),
      capacity_(std::max<std::size_t>(capacity, 1)),
      overflow_{full_, 0} {}

bool AskerTargetBudget::try_spend(const NodeId& asker, const Address& target, Timestamp now) {
  Key key{asker, canonical_address(target)};
  BudgetBucket* bucket = nullptr;
  auto it = buckets_.find(key);
  if (it != buckets_.end()) {
    order_.splice(order_.end(), order_, it->second.position);
    bucket = &it->second;
  } else {
    if (order_.size() >= capacity_) {
      // As for source prefixes: the oldest pair makes room only once it is whole again.
      Bucket& oldest = buckets_.find(order_.front())->second;
      oldest.refill(full_, per_s_, now);
      if (oldest.micro_units < full_) {
        bucket = &overflow_;
      } else {
        buckets_.erase(order_.front());
        order_.pop_front();
      }
    }
    // Still null only when the pair gets an entry of its own. The list takes its copy of the key
    // before the map moves from it.
    if (!bucket) {
      order_.push_back(key);
      bucket = &buckets_.emplace(std::move(key), Bucket{{full_, now}, std::prev(order_.end())}).first->second;
    }
  }
  bucket->refill(full_, per_s_, now);
  if (bucket->micro_units < 1'000'000) return false;
  bucket->micro_units -= 1'000'000;
  return true;
}

}  // namespace brisel
