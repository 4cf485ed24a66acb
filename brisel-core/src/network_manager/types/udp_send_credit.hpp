#pragma once
// What this node may still send to a UDP address that has not shown it receives there. A datagram's
// source is only its sender's claim until an answer to this node comes back from it; until then
// what leaves for the address stays within kUnverifiedAnswerFactor times the bytes that arrived
// from it, as QUIC holds an address it has not validated (RFC 9000, section 8). Every datagram in
// the address's name counts, forged ones too: what a forger sent is what it may draw there, three
// times over, whichever road of this node's the bytes take (answers, statements, notifications,
// receipts, pings). The send path spends it; the answer bound reads it, so an answer is shrunk to
// what the address may still be sent before it is counted.
//
// Keyed on the address alone: every port of a host is one victim. At most `capacity` addresses,
// the one heard from least recently forgotten first (O(log n) a datagram); an address that sent
// nothing for `keep_us` is as good as absent, and what one address may spend is capped at
// `max_bytes`.
//
// Not locked: its owner holds a mutex around it.
#include <cstddef>
#include <cstdint>
#include <list>
#include <map>

#include "brisel-core/src/network_manager/types/dial_info.hpp"
#include "brisel-core/src/types/typed_keys.hpp"
#include "brisel-tools/src/raw_timestamp.hpp"

namespace brisel {

// How many times the bytes it sent this node a UDP address that has not answered this node may be
// sent: by the send path over any flow, and by an answer to a question from there.
inline constexpr std::uint32_t kUnverifiedAnswerFactor = 3;
inline constexpr std::size_t kUdpSendCreditAddresses = 16'384;
// Longer than a UDP flow is used for after its last datagram (15 s): a flow the send path may
// still take has its credit.
inline constexpr TimestampDuration kUdpSendCreditKeepUs = 60'000'000;
inline constexpr std::uint64_t kUdpSendCreditMaxBytes = 1u << 20;

class UdpSendCredit {
 public:
  explicit UdpSendCredit(std::size_t capacity = kUdpSendCreditAddresses, TimestampDuration keep_us = kUdpSendCreditKeepUs,
                         std::uint64_t max_bytes = kUdpSendCreditMaxBytes);

  // A datagram of `bytes` came from `from` at `now` (microseconds on a clock that never steps back).
  void received(const Address& from, std::uint64_t bytes, Timestamp now);
  // Spends `bytes` of what `to` may still be sent; false, nothing spent, when less is left.
  bool try_spend(const Address& to, std::uint64_t bytes, Timestamp now);
  // What `to` may still be sent.
  std::uint64_t available(const Address& to, Timestamp now) const;

  std::size_t size() const { return entries_.size(); }

 private:
  struct Entry {
    std::uint64_t credit = 0;
    Timestamp received_at = 0;
    std::list<Address>::iterator position;
  };
  bool expired(const Entry& e, Timestamp now) const;

  std::size_t capacity_;
  TimestampDuration keep_us_;
  std::uint64_t max_bytes_;
  std::map<Address, Entry, AddressLess> entries_;
  std::list<Address> order_;  // heard from least recently first
};

}  // namespace brisel
