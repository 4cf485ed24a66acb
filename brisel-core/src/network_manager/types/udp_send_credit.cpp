#include "brisel-core/src/network_manager/types/udp_send_credit.hpp"

#include <algorithm>
#include <tuple>

#include "brisel-core/src/network_manager/types/flow.hpp"

namespace brisel {

UdpSendCredit::UdpSendCredit(std::size_t capacity, TimestampDuration keep_us, std::uint64_t max_bytes)
    : capacity_(std::max<std::size_t>(capacity, 1)), keep_us_(keep_us), max_bytes_(max_bytes) {}

bool UdpSendCredit::KeyLess::operator()(const Key& a, const Key& b) const {
  if (auto c = std::tie(a.kind, a.id) <=> std::tie(b.kind, b.id); c != 0) return c < 0;
  return compare_address(a.address, b.address) < 0;
}

UdpSendCredit::Key UdpSendCredit::key_of(const NodeId& node, const Address& address) {
  Key key;
  key.kind = node.kind.bytes;
  // Node ids are 32 bytes; a longer one is never verified, so what is past that is not needed.
  const auto& bytes = node.value.bytes;
  std::copy_n(bytes.begin(), std::min(bytes.size(), key.id.size()), key.id.begin());
  key.address = canonical_address(address);
  return key;
}

bool UdpSendCredit::expired(const Entry& e, Timestamp now) const {
  return now > e.received_at && now - e.received_at > keep_us_;
}

void UdpSendCredit::erase(Entries::iterator it) {
  order_.erase(it->second.position);
  ranks_.erase(it->second.rank);
  entries_.erase(it);
}

void UdpSendCredit::received(const NodeId& sender, const Address& from, std::uint64_t bytes, Timestamp now) {
  // Entries quiet for the keep time go first: they hold nothing any more.
  while (!order_.empty() && expired(order_.front()->second, now)) erase(order_.front());
  // An empty datagram buys nothing, and takes no room from one that did.
  if (bytes == 0) return;
  const Key key = key_of(sender, from);
  auto it = entries_.find(key);
  if (it == entries_.end()) {
    if (entries_.size() >= capacity_) erase(ranks_.begin()->second);
    it = entries_.emplace(key, Entry{}).first;
    order_.push_back(it);
    it->second.position = std::prev(order_.end());
  } else {
    if (expired(it->second, now)) it->second.credit = 0;
    order_.splice(order_.end(), order_, it->second.position);
    ranks_.erase(it->second.rank);
  }
  Entry& e = it->second;
  const std::uint64_t earned = bytes > max_bytes_ / kUnverifiedAnswerFactor ? max_bytes_ : bytes * kUnverifiedAnswerFactor;
  e.credit = std::min(max_bytes_, e.credit > max_bytes_ - earned ? max_bytes_ : e.credit + earned);
  e.received_at = std::max(e.received_at, now);
  e.rank = ranks_.emplace(Rank{e.credit, ++heard_}, it).first;
}

bool UdpSendCredit::try_spend(const NodeId& to_node, const Address& to, std::uint64_t bytes, Timestamp now) {
  auto it = entries_.find(key_of(to_node, to));
  if (it == entries_.end() || expired(it->second, now) || it->second.credit < bytes) return false;
  Entry& e = it->second;
  e.credit -= bytes;
  // It keeps its place among equals: spending is not hearing from it.
  const std::uint64_t heard = e.rank->first.second;
  ranks_.erase(e.rank);
  e.rank = ranks_.emplace(Rank{e.credit, heard}, it).first;
  return true;
}

std::uint64_t UdpSendCredit::available(const NodeId& to_node, const Address& to, Timestamp now) const {
  auto it = entries_.find(key_of(to_node, to));
  if (it == entries_.end() || expired(it->second, now)) return 0;
  return it->second.credit;
}

}  // namespace brisel
