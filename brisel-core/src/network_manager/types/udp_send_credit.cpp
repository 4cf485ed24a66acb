#include "brisel-core/src/network_manager/types/udp_send_credit.hpp"

#include <algorithm>

#include "brisel-core/src/network_manager/types/flow.hpp"

namespace brisel {

UdpSendCredit::UdpSendCredit(std::size_t capacity, TimestampDuration keep_us, std::uint64_t max_bytes)
    : capacity_(std::max<std::size_t>(capacity, 1)), keep_us_(keep_us), max_bytes_(max_bytes) {}

bool UdpSendCredit::expired(const Entry& e, Timestamp now) const {
  return now > e.received_at && now - e.received_at > keep_us_;
}

void UdpSendCredit::received(const Address& from, std::uint64_t bytes, Timestamp now) {
  const Address key = canonical_address(from);
  // Addresses quiet for the keep time go first: they hold nothing any more.
  while (!order_.empty()) {
    auto oldest = entries_.find(order_.front());
    if (oldest == entries_.end() || !expired(oldest->second, now)) break;
    entries_.erase(oldest);
    order_.pop_front();
  }
  auto it = entries_.find(key);
  if (it == entries_.end()) {
    if (entries_.size() >= capacity_) {
      entries_.erase(order_.front());
      order_.pop_front();
    }
    order_.push_back(key);
    it = entries_.emplace(key, Entry{0, now, std::prev(order_.end())}).first;
  } else {
    if (expired(it->second, now)) it->second.credit = 0;
    order_.splice(order_.end(), order_, it->second.position);
  }
  Entry& e = it->second;
  const std::uint64_t earned = bytes > max_bytes_ / kUnverifiedAnswerFactor ? max_bytes_ : bytes * kUnverifiedAnswerFactor;
  e.credit = std::min(max_bytes_, e.credit > max_bytes_ - earned ? max_bytes_ : e.credit + earned);
  e.received_at = std::max(e.received_at, now);
}

bool UdpSendCredit::try_spend(const Address& to, std::uint64_t bytes, Timestamp now) {
  auto it = entries_.find(canonical_address(to));
  if (it == entries_.end() || expired(it->second, now) || it->second.credit < bytes) return false;
  it->second.credit -= bytes;
  return true;
}

std::uint64_t UdpSendCredit::available(const Address& to, Timestamp now) const {
  auto it = entries_.find(canonical_address(to));
  if (it == entries_.end() || expired(it->second, now)) return 0;
  return it->second.credit;
}

}  // namespace brisel
