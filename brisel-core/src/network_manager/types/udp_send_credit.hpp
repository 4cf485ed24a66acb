#pragma once
// What this node may still send to a UDP address that has not shown it receives there. A datagram's
// source is only its sender's claim until an answer to this node comes back from it; until then
// what leaves for the address stays within kUnverifiedAnswerFactor times the bytes that arrived
// from it, as QUIC holds an address it has not validated (RFC 9000, section 8). Every signed
// datagram from the address counts, forged sources too: what a forger sent is what it may draw
// there, three times over, whichever road of this node's the bytes take (answers, statements, notifications,
// receipts, pings). The send path spends it; the answer bound reads it, so an answer is shrunk to
// what the address may still be sent before it is counted.
//
// Keyed on the node that signed the datagram's envelope and the address it came from, and spent by
// sends to that node there: what a forger's datagram buys is for the id that signed it, never for
// another node an address's honest traffic built up. Counted only once the envelope's signature
// holds (an unsigned or broken datagram buys nothing), and every port of a host is one address.
// At most `capacity` entries; when full, the entry holding the least goes first (the one heard
// from least recently among equals), so a flood of small envelopes from fresh ids pushes out only
// entries that hold no more than each of them bought. O(log n) a datagram. An entry that heard
// nothing for `keep_us` is as good as absent, and what one entry may spend is capped at `max_bytes`.
//
// Not locked: its owner holds a mutex around it.
#include <array>
#include <cstddef>
#include <cstdint>
#include <list>
#include <map>
#include <utility>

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

  // A datagram of `bytes`, signed by `sender`, came from `from` at `now` (microseconds on a clock
  // that never steps back). An empty one makes no entry.
  void received(const NodeId& sender, const Address& from, std::uint64_t bytes, Timestamp now);
  // Spends `bytes` of what node `to_node` may still be sent at `to`; false, nothing spent, when
  // less is left.
  bool try_spend(const NodeId& to_node, const Address& to, std::uint64_t bytes, Timestamp now);
  // What node `to_node` may still be sent at `to`.
  std::uint64_t available(const NodeId& to_node, const Address& to, Timestamp now) const;

  std::size_t size() const { return entries_.size(); }

 private:
  // Fixed size: the id's kind and 32 bytes, and the canonical address.
  struct Key {
    std::array<std::uint8_t, 4> kind{};
    std::array<std::uint8_t, 32> id{};
    Address address;
  };
  struct KeyLess {
    bool operator()(const Key& a, const Key& b) const;
  };
  struct Entry;
  using Entries = std::map<Key, Entry, KeyLess>;
  // What an entry holds, then when it was last heard (a count of datagrams): the first is the one
  // a full table forgets.
  using Rank = std::pair<std::uint64_t, std::uint64_t>;
  using Ranks = std::map<Rank, Entries::iterator>;
  struct Entry {
    std::uint64_t credit = 0;
    Timestamp received_at = 0;
    std::list<Entries::iterator>::iterator position;
    Ranks::iterator rank;
  };
  static Key key_of(const NodeId& node, const Address& address);
  bool expired(const Entry& e, Timestamp now) const;
  void erase(Entries::iterator it);

  std::size_t capacity_;
  TimestampDuration keep_us_;
  std::uint64_t max_bytes_;
  std::uint64_t heard_ = 0;
  Entries entries_;
  std::list<Entries::iterator> order_;  // heard from least recently first: the keep time runs out in this order
  Ranks ranks_;                         // least held first
};

}  // namespace brisel
