#pragma once
// Which node a socket address (an IP address and port, whatever the transport) is held to be, for
// the send gate's free sends. One socket is one node's: a second node this node reaches there is
// behind the first, whose socket passes its envelopes on (a relay does that for any client), so an
// answer from the second shows only that the holder carries what goes there for it. Only the reply
// to this node's own probe of the socket takes it (SocketProbes): the reply's signer, the reply
// having come from that very socket with the nonce of a probe still pending there, and only where
// nobody holds it (`AddressFilter::node_answered_at`). A node's answer to this node from the socket
// (where its peer info names no relay there) takes nothing: it renews the node's own hold, or,
// where nobody holds the socket, asks it who it is (`AddressFilter::answered_from`). A hold lasts
// `keep_us` after the last such answer or reply; another node's answers there free nothing of the
// holder's socket, and a send asks who holds it, never taking it (`held_by`).
//
// Keyed on the canonical socket address, ordered by address, so every port of one host lies in one
// run. At most `capacity` entries, the one answered at least recently given up first, and at most
// `per_block` of one address block (an IPv4 address, an IPv6 /56), that block's own least recent
// giving way: nodes minted behind one block push out none of another block's holders. O(log n) a
// send.
//
// Not locked: its owner holds a mutex around it.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <list>
#include <map>
#include <utility>
#include <vector>

#include "brisel-core/src/network_manager/types/dial_info.hpp"
#include "brisel-core/src/network_manager/types/flow.hpp"
#include "brisel-core/src/types/typed_keys.hpp"
#include "brisel-tools/src/raw_timestamp.hpp"

namespace brisel {

inline constexpr std::size_t kSocketHolders = 16'384;
inline constexpr std::size_t kSocketHoldersPerBlock = 16;
inline constexpr std::uint64_t kSocketHolderBlockIpv6PrefixBits = 56;
// As long as an answer keeps an address answered: a holder still answering is sent to within it.
inline constexpr TimestampDuration kSocketHolderKeepUs = 600'000'000;

class SocketHolders {
 public:
  explicit SocketHolders(std::size_t capacity = kSocketHolders, TimestampDuration keep_us = kSocketHolderKeepUs,
                         std::size_t per_block = kSocketHoldersPerBlock)
      : capacity_(capacity), keep_us_(keep_us), per_block_(per_block) {}

  // The node with `ids` answered this node from `to` for itself: it holds the socket when nobody
  // else does (kept on where it already held it); false where another node holds it.
  // `host_wide`: an answer that frees any port of the host (over a stream), so a node that holds
  // no socket of a host where another node holds one takes none there.
  bool hold(const std::vector<NodeId>& ids, const SocketAddress& to, bool host_wide, Timestamp now) {
    if (ids.empty()) return false;
    const SocketAddress key = socket_address_to_canonical(to);
    if (auto it = entries_.find(key); it != entries_.end()) {
      if (fresh(it->second, now)) {
        if (!shares_id(it->second.ids, ids)) return false;
        touch(it, now);
        return true;
      }
      erase(it);
    }
    if (host_wide) {
      switch (host_holder(key.address, ids, now)) {
        case Holder::other: return false;
        case Holder::it:
        case Holder::none: break;
      }
    }
    return take(key, ids, now);
  }

  // Whether the node with `ids` holds `to`: a fresh entry of its own there (`host_wide`: else,
  // nobody holding that socket, one of its own at another port of the host). Nobody holding a
  // socket frees nothing. Takes nothing and renews nothing: only the holder's answers keep it.
  bool held_by(const std::vector<NodeId>& ids, const SocketAddress& to, bool host_wide, Timestamp now) const {
    return holder_of(ids, to, host_wide, now) == Holder::it;
  }
  // Whether another node holds `to` (`host_wide`: or, the node holding none of the host, a socket
  // of it), so that the node with `ids` is reached there through that one.
  bool held_by_another(const std::vector<NodeId>& ids, const SocketAddress& to, bool host_wide, Timestamp now) const {
    return holder_of(ids, to, host_wide, now) == Holder::other;
  }

  // Whether anyone holds `to` (`host_wide` as above, as seen for the node with `ids`): the node
  // itself or another node whose socket passes on what goes there for it.
  bool held_for(const std::vector<NodeId>& ids, const SocketAddress& to, bool host_wide, Timestamp now) const {
    return holder_of(ids, to, host_wide, now) != Holder::none;
  }

  std::size_t size() const { return entries_.size(); }

 private:
  using AgeList = std::list<SocketAddress>;
  struct Entry {
    std::vector<NodeId> ids;
    Timestamp last = 0;
    AgeList::iterator in_age;
    AgeList::iterator in_block;
  };
  using Map = std::map<SocketAddress, Entry, SocketAddressLess>;

  static Address block_of(const SocketAddress& key) { return ip_prefix_block(kSocketHolderBlockIpv6PrefixBits, key.address); }

  enum class Holder : std::uint8_t { none, it, other };
  Holder holder_of(const std::vector<NodeId>& ids, const SocketAddress& to, bool host_wide, Timestamp now) const {
    if (ids.empty()) return Holder::none;
    const SocketAddress key = socket_address_to_canonical(to);
    if (auto it = entries_.find(key); it != entries_.end() && fresh(it->second, now)) {
      return shares_id(it->second.ids, ids) ? Holder::it : Holder::other;
    }
    return host_wide ? host_holder(key.address, ids, now) : Holder::none;
  }
  // Who holds sockets of `host`: the node (whoever else holds others), else another node, else nobody.
  Holder host_holder(const Address& host, const std::vector<NodeId>& ids, Timestamp now) const {
    Holder out = Holder::none;
    for (auto it = entries_.lower_bound(SocketAddress{host, 0}); it != entries_.end() && it->first.address == host; ++it) {
      if (!fresh(it->second, now)) continue;
      if (shares_id(it->second.ids, ids)) return Holder::it;
      out = Holder::other;
    }
    return out;
  }

  static bool shares_id(const std::vector<NodeId>& a, const std::vector<NodeId>& b) {
    return std::any_of(a.begin(), a.end(), [&](const NodeId& id) { return std::find(b.begin(), b.end(), id) != b.end(); });
  }
  bool fresh(const Entry& e, Timestamp now) const { return now < e.last || now - e.last <= keep_us_; }
  void touch(Map::iterator it, Timestamp now) {
    it->second.last = now;
    by_age_.splice(by_age_.end(), by_age_, it->second.in_age);
    AgeList& block = blocks_[block_of(it->first)];
    block.splice(block.end(), block, it->second.in_block);
  }
  void erase(Map::iterator it) {
    by_age_.erase(it->second.in_age);
    auto block = blocks_.find(block_of(it->first));
    block->second.erase(it->second.in_block);
    if (block->second.empty()) blocks_.erase(block);
    entries_.erase(it);
  }
  bool take(const SocketAddress& key, const std::vector<NodeId>& ids, Timestamp now) {
    if (capacity_ == 0 || per_block_ == 0) return true;
    const Address block_key = block_of(key);
    if (auto block = blocks_.find(block_key); block != blocks_.end() && block->second.size() >= per_block_) {
      erase(entries_.find(block->second.front()));
    }
    while (entries_.size() >= capacity_ && !by_age_.empty()) erase(entries_.find(by_age_.front()));
    by_age_.push_back(key);
    AgeList& block = blocks_[block_key];
    block.push_back(key);
    entries_.emplace(key, Entry{ids, now, std::prev(by_age_.end()), std::prev(block.end())});
    return true;
  }

  std::size_t capacity_;
  TimestampDuration keep_us_;
  std::size_t per_block_;
  Map entries_;
  // Sockets by their holders' last answer there, oldest first: all of them, and each block's.
  AgeList by_age_;
  std::map<Address, AgeList, AddressLess> blocks_;
};

}  // namespace brisel
