#pragma once
// Which direct bootstrap requests this node answers within the last second. A request comes by
// one of three roads, each with budgets of its own, so that nothing spent on one road is taken from
// another:
// - a stream: its source completed a handshake and is the asker's. Each source block (an IPv4
//   address, an IPv6 /56) has its share, and so has each network around it (an IPv4 /24 or IPv6
//   /48, and an IPv4 /16 or IPv6 /32): one network opening streams from many of its blocks spends
//   its network's share, never the whole road;
// - a padded datagram (at least `kBootUdpRequestLen` bytes, as this node's own asker sends): its
//   source may be forged, so it is budgeted per source block only, never per network (a forger
//   would spend an honest network's share), and overall. Spending this road takes as many bytes as
//   the honest askers send: a cheap forged datagram cannot;
// - a short datagram: forged in a few bytes, and too short for a useful answer; it spends a road of
//   its own.
// A block receives at most one answer of each road a second (with the built-in limits), and a
// datagram answer is never larger than its request (the caller cuts it).
//
// Locked: the receive loops of every socket ask at once.
#include <array>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <map>
#include <mutex>
#include <vector>

#include "brisel-core/src/network_manager/types/flow.hpp"
#include "brisel-tools/src/raw_timestamp.hpp"

namespace brisel {

enum class BootRequestRoad : std::uint8_t { Stream = 0, PaddedDatagram = 1, ShortDatagram = 2 };

// The road of a request of `request_len` bytes that came over `protocol`.
BootRequestRoad boot_request_road(ProtocolType protocol, std::size_t request_len);

struct BootReplyLimits {
  // Answers a second per source block, on each road.
  std::uint32_t per_block_per_s = 1;
  // Answers a second over all, on each road.
  std::uint32_t per_s = 64;
  // The IPv6 source block (IPv4: the whole address).
  unsigned ipv6_block_bits = 56;
};

// A stream network's share of `per_s`: a /48 (IPv4 /24) a sixteenth, a /32 (IPv4 /16) an eighth,
// never less than a block's.
inline constexpr std::uint32_t kBootStreamNetworkShareDivisor = 16;
inline constexpr std::uint32_t kBootStreamWideNetworkShareDivisor = 8;

class BootReplyBudget {
 public:
  explicit BootReplyBudget(BootReplyLimits limits = {});

  // Whether an answer to `source` on `road` fits every budget it meets at `now` (microseconds on a
  // clock that never steps back); when it does, it is counted in each.
  bool try_spend(BootRequestRoad road, const Address& source, Timestamp now);

 private:
  struct Level {
    unsigned ipv4_bits;
    unsigned ipv6_bits;
    std::uint32_t share;
    // The answers of the last second per key; a key is kept only while it has some.
    std::map<Address, std::deque<Timestamp>, AddressLess> spent;
  };
  struct Road {
    std::deque<Timestamp> overall;
    std::vector<Level> levels;
  };

  BootReplyLimits limits_;
  std::mutex mutex_;
  std::array<Road, 3> roads_;
};

}  // namespace brisel
