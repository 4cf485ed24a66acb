/*
 * Splits messages into UDP frames for sending and joins received frames back into messages,
 * keeping unfinished ones per remote socket address. Sending takes a per-address lock and a
 * sequence number and writes no reassembly state; receiving checks the header, hands a message
 * that fits one frame straight back, and otherwise goes through a mutex-guarded table of
 * addresses. That table is swept by age before the sender is looked up, and a new address first
 * gets room within its host's share, its network's share and the whole table. An address stays in
 * the table while it has a message pending.
 */
#include "brisel-tools/src/assembly_buffer.hpp"

// g++ 12 reports the coroutine frame's sized delete as mismatched (a known false positive).
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

#include <netinet/in.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <cstring>
#include <deque>
#include <mutex>
#include <unordered_map>
#include <vector>

#include <fmt/format.h>

#include "brisel-tools/src/async_locks/async_tag_lock.hpp"
#include "brisel-tools/src/log.hpp"

namespace brisel {
namespace {

// Log target that insert_frame asks about before it builds a detailed refusal text.
constexpr std::string_view kNetworkResultTarget = "network_result";

// Reads the high byte first, whatever the machine's own byte order: 0x04, 0xF8 gives 0x04F8 =
// 1272. The caller must have two readable bytes at p.
std::uint16_t read_be16(const std::uint8_t* p) {
  return static_cast<std::uint16_t>((static_cast<unsigned>(p[0]) << 8) | p[1]);
}

// The full socket address as the peer table compares it: family, address, port, and for IPv6
// also flow information and scope id.
struct PeerKey {
  std::uint16_t family = 0;
  std::uint16_t port = 0;
  std::uint32_t flowinfo = 0;
  std::uint32_t scope_id = 0;
  // An IPv4 address fills the first 4 bytes and the rest stay zero, so the defaulted comparison
  // and the hash can take all 16.
  std::array<std::uint8_t, 16> addr{};

  bool operator==(const PeerKey&) const = default;

  static PeerKey of(const AssemblyBuffer::Endpoint& ep) {
    PeerKey k;
    const sockaddr* sa = ep.data();
    if (sa->sa_family == AF_INET6) {
      // Copied into a local struct rather than read through a cast pointer, which keeps clear of
      // alignment and aliasing rules.
      sockaddr_in6 s6{};
      std::memcpy(&s6, sa, sizeof s6);
      k.family = AF_INET6;
      k.port = ntohs(s6.sin6_port);
      // Kept in the byte order the socket address has it in: it is compared and hashed, never used
      // as a number.
      k.flowinfo = s6.sin6_flowinfo;
      k.scope_id = s6.sin6_scope_id;
      std::memcpy(k.addr.data(), &s6.sin6_addr, 16);
    } else {
      sockaddr_in s4{};
      std::memcpy(&s4, sa, sizeof s4);
      k.family = AF_INET;
      k.port = ntohs(s4.sin_port);
      std::memcpy(k.addr.data(), &s4.sin_addr, 4);
    }
    return k;
  }
};

// A host (IPv4 address, IPv6 /64) or a network (IPv4 /24, IPv6 /56) that socket addresses share.
struct SourceKey {
  std::uint16_t family = 0;
  std::array<std::uint8_t, 8> addr{};

  bool operator==(const SourceKey&) const = default;

  static SourceKey of(const PeerKey& k, bool network) {
    SourceKey s;
    s.family = k.family;
    const std::size_t keep = k.family == AF_INET6 ? (network ? 7 : 8) : (network ? 3 : 4);
    std::memcpy(s.addr.data(), k.addr.data(), keep);
    return s;
  }
};

struct SourceKeyHash {
  std::size_t operator()(const SourceKey& k) const {
    // The family goes into the starting value, so an IPv4 and an IPv6 key with equal address bytes
    // start from different hashes. The multiplication wraps, as unsigned arithmetic may.
    std::uint64_t h = 0xcbf29ce484222325ULL ^ k.family;
    for (std::uint8_t b : k.addr) {
      h ^= b;
      h *= 0x100000001b3ULL;
    }
    return static_cast<std::size_t>(h);
  }
};

struct PeerKeyHash {
  std::size_t operator()(const PeerKey& k) const {
    // FNV-1a over the compared fields.
    std::uint64_t h = 0xcbf29ce484222325ULL;
    // Fields are mixed one by one, and must stay the same ones operator== compares: equal keys
    // have to give equal hashes.
    auto mix = [&](const void* p, std::size_t n) {
      const auto* b = static_cast<const std::uint8_t*>(p);
      for (std::size_t i = 0; i < n; ++i) {
        h ^= b[i];
        h *= 0x100000001b3ULL;
      }
    };
    mix(&k.family, sizeof k.family);
    mix(&k.port, sizeof k.port);
    mix(&k.flowinfo, sizeof k.flowinfo);
    mix(&k.scope_id, sizeof k.scope_id);
    mix(k.addr.data(), k.addr.size());
    return static_cast<std::size_t>(h);
  }
};

// Disjoint, sorted, inclusive ranges of received byte positions; touching ranges are merged.
class RangeSet {
 public:
  // Finds the first range that overlaps or touches [lo, hi], swallows each following one that does
  // too, and puts one range in their place. With 0-1271 and 2544-2999 held, inserting 1272-2543
  // leaves the single range 0-2999. Positions stay below 65,536 here, so the + 1 cannot overflow.
  void insert(std::uint32_t lo, std::uint32_t hi) {
    auto it = std::lower_bound(ranges_.begin(), ranges_.end(), lo,
                               [](const Range& r, std::uint32_t v) { return r.hi + 1 < v; });
    std::uint32_t new_lo = lo, new_hi = hi;
    auto first = it;
    while (it != ranges_.end() && it->lo <= hi + 1) {
      new_lo = std::min(new_lo, it->lo);
      new_hi = std::max(new_hi, it->hi);
      ++it;
    }
    it = ranges_.erase(first, it);
    ranges_.insert(it, Range{new_lo, new_hi});
  }
  // Both ends are inclusive, so sharing a single byte counts as overlap, while 0-1271 and
  // 1272-2543 are disjoint.
  bool disjoint(std::uint32_t lo, std::uint32_t hi) const {
    for (const auto& r : ranges_) {
      if (r.lo <= hi && lo <= r.hi) return false;
    }
    return true;
  }
  std::size_t count() const { return ranges_.size(); }
  // Like last(), needs at least one range; insert_fragment calls both right after an insert.
  std::uint32_t first() const { return ranges_.front().lo; }
  std::uint32_t last() const { return ranges_.back().hi; }

 private:
  struct Range {
    std::uint32_t lo, hi;
  };
  std::vector<Range> ranges_;
};

struct PartialMessage {
  Timestamp created_at = 0;
  std::uint16_t sequence = 0;
  // Allocated at the full message length when the first fragment arrives, so later fragments are
  // copied into place in whatever order they come.
  Bytes buffer;
  RangeSet received;
};

struct PeerAssemblies {
  // Sum of the buffer sizes in `pending`, thus of announced message lengths and not of bytes
  // received. Whatever adds or removes a pending message must adjust it.
  std::size_t buffered_bytes = 0;
  std::deque<PartialMessage> pending;  // newest at the front
  Timestamp last_heard = 0;

  // Drops the pending messages older than the age limit (they sit at the back).
  void expire(Timestamp now) {
    while (!pending.empty()) {
      const Timestamp created = pending.back().created_at;
      // A clock that stepped back counts as no age, which also keeps the subtraction from going
      // below zero.
      if (now <= created || now - created <= kPendingMessageMaxAgeUs) break;
      drop_back();
    }
  }

  void drop_back() {
    buffered_bytes -= pending.back().buffer.size();
    pending.pop_back();
  }

  // Drops the oldest messages until both the count and the byte limit leave room. Four messages of
  // 65,535 bytes make 262,140 and fit in 262,144; a fifth pushes out the oldest. A length is at
  // most 65,535, so the subtraction from the limit cannot wrap.
  void create_pending(Timestamp now, std::uint16_t sequence, std::uint16_t offset, std::uint16_t length,
                      ByteView chunk) {
    while (!pending.empty() &&
           (pending.size() >= kMaxPendingMessagesPerPeer || buffered_bytes > kMaxBufferedBytesPerPeer - length)) {
      drop_back();
    }
    PartialMessage m;
    m.created_at = now;
    m.sequence = sequence;
    m.buffer.assign(length, 0);
    // The chunk must not be empty, or the inclusive end would fall before the start; insert_frame
    // refuses frames with nothing after the header.
    m.received.insert(offset, offset + static_cast<std::uint32_t>(chunk.size()) - 1);
    std::memcpy(m.buffer.data() + offset, chunk.data(), chunk.size());
    buffered_bytes += length;
    // No completeness test is needed here: insert_frame has already returned a message whose one
    // chunk covers it all, so a first fragment always leaves a gap.
    pending.push_front(std::move(m));
  }

  // Returns the whole message when this chunk closes the last gap, and nothing otherwise.
  // insert_frame must have checked that the chunk is not empty and ends within `length`, since the
  // copies below rely on it.
  std::optional<Bytes> insert_fragment(Timestamp now, std::uint16_t sequence, std::uint16_t offset,
                                       std::uint16_t length, ByteView chunk) {
    std::optional<std::size_t> match;
    for (std::size_t i = 0; i < pending.size(); ++i) {
      const Timestamp created = pending[i].created_at;
      const TimestampDuration age = now > created ? now - created : 0;
      if (age > kPendingMessageMaxAgeUs) {
        while (pending.size() > i) drop_back();
        break;
      }
      if (pending[i].sequence == sequence) match = i;
    }
    if (!match) {
      create_pending(now, sequence, offset, length, chunk);
      return std::nullopt;
    }
    auto it = pending.begin() + static_cast<std::ptrdiff_t>(*match);
    const std::uint32_t lo = offset;
    const std::uint32_t hi = offset + static_cast<std::uint32_t>(chunk.size()) - 1;
    if (it->buffer.size() != length || !it->received.disjoint(lo, hi)) {
      // A changed length or a repeated/overlapping fragment starts the message over.
      buffered_bytes -= it->buffer.size();
      pending.erase(it);
      // The new entry goes to the front with a fresh creation time and holds just this chunk; the
      // bytes gathered before are gone.
      create_pending(now, sequence, offset, length, chunk);
      return std::nullopt;
    }
    it->received.insert(lo, hi);
    std::memcpy(it->buffer.data() + offset, chunk.data(), chunk.size());
    // Complete means one range that starts at 0 and ends at length - 1. For 3,000 bytes that is
    // 0-2999, so the + 1 gives 3000.
    if (it->received.count() == 1 && it->received.first() == 0 && it->received.last() + 1 == length) {
      Bytes complete = std::move(it->buffer);
      // The size is taken from `complete` because the move has already emptied the entry's buffer.
      buffered_bytes -= complete.size();
      pending.erase(it);
      return complete;
    }
    return std::nullopt;
  }
};

}  // namespace

// State shared by the AssemblyBuffer and the send coroutines it started, each holding a reference.
// The two count maps must always agree with `peers`, so addresses enter through add_peer and leave
// through erase_peer.
struct AssemblyBuffer::Inner {
  explicit Inner(Clock c) : clock(std::move(c)) {}

  Clock clock;
  // Guards the address table, both count maps and the sweep time. The sending side does not take
  // it: the lock table and the atomic counter are used without it.
  mutable std::mutex mutex;
  std::unordered_map<PeerKey, PeerAssemblies, PeerKeyHash> peers;
  // Addresses in `peers` per host and per network.
  std::unordered_map<SourceKey, std::size_t, SourceKeyHash> per_host;
  std::unordered_map<SourceKey, std::size_t, SourceKeyHash> per_network;
  Timestamp last_sweep = 0;
  std::shared_ptr<AsyncTagLockTable<Endpoint>> outbound_locks = AsyncTagLockTable<Endpoint>::create();
  // One counter for all addresses, wrapping from 65,535 to 0. The receiver uses the number to tell
  // one sender's pending messages apart, so gaps do no harm.
  std::atomic<std::uint16_t> next_sequence{0};

  using PeerIt = std::unordered_map<PeerKey, PeerAssemblies, PeerKeyHash>::iterator;

  static void count_down(std::unordered_map<SourceKey, std::size_t, SourceKeyHash>& counts, const SourceKey& k) {
    auto it = counts.find(k);
    if (it == counts.end()) return;
    // Entries at zero are removed, so the map holds no more keys than there are addresses in the
    // table.
    if (--it->second == 0) counts.erase(it);
  }

  // Takes the end iterator too, which least_recent gives when nothing matches. The counts are
  // lowered first because they need the key that the erase destroys; the returned iterator lets
  // sweep go on.
  PeerIt erase_peer(PeerIt it) {
    if (it == peers.end()) return it;
    count_down(per_host, SourceKey::of(it->first, false));
    count_down(per_network, SourceKey::of(it->first, true));
    return peers.erase(it);
  }

  // Ages every address's pending messages out; an address left with none leaves the table. Runs
  // at most every tenth of the age limit, and whenever the table is full.
  void sweep(Timestamp now, bool force) {
    // A tenth of the limit is 1,000,000 µs, one second. If the clock has gone back, the sweep runs
    // and last_sweep is set to the earlier time, so sweeping does not stall until the clock
    // catches up.
    if (!force && now >= last_sweep && now - last_sweep < kPendingMessageMaxAgeUs / 10) return;
    last_sweep = now;
    for (auto it = peers.begin(); it != peers.end();) {
      it->second.expire(now);
      it = it->second.pending.empty() ? erase_peer(it) : std::next(it);
    }
  }

  // The least recently heard address among those `within` accepts.
  template <class Pred>
  PeerIt least_recent(Pred within) {
    // A plain scan, bounded by the table's limit of 256 addresses; among equal times the first one
    // met is kept.
    PeerIt found = peers.end();
    for (auto it = peers.begin(); it != peers.end(); ++it) {
      if (!within(it->first)) continue;
      if (found == peers.end() || it->second.last_heard < found->second.last_heard) found = it;
    }
    return found;
  }

  // Room for one more address of `key`'s host and network, in a table that has room.
  void make_room(const PeerKey& key, Timestamp now) {
    const SourceKey host = SourceKey::of(key, false);
    const SourceKey network = SourceKey::of(key, true);
    auto count_of = [](const auto& counts, const SourceKey& k) {
      auto it = counts.find(k);
      return it == counts.end() ? std::size_t{0} : it->second;
    };
    // A host lies inside its network, so removing one of its addresses lowers both counts and the
    // network needs no second removal. A ninth port of one IPv4 address thus replaces the least
    // recently heard of the eight.
    if (count_of(per_host, host) >= kMaxAssemblyPeersPerHost) {
      erase_peer(least_recent([&](const PeerKey& k) { return SourceKey::of(k, false) == host; }));
    } else if (count_of(per_network, network) >= kMaxAssemblyPeersPerNetwork) {
      erase_peer(least_recent([&](const PeerKey& k) { return SourceKey::of(k, true) == network; }));
    }
    if (peers.size() < kMaxAssemblyPeers) return;
    sweep(now, true);
    if (peers.size() < kMaxAssemblyPeers) return;
    // The table is full at this point, so per_network has at least one entry and begin() may be
    // dereferenced.
    auto heaviest = per_network.begin();
    for (auto it = per_network.begin(); it != per_network.end(); ++it) {
      if (it->second > heaviest->second) heaviest = it;
    }
    const SourceKey crowded = heaviest->first;
    erase_peer(least_recent([&](const PeerKey& k) { return SourceKey::of(k, true) == crowded; }));
  }

  // The key must not be in the table yet, and the mutex must be held. Room is made before the
  // counts go up, so the newcomer is not counted against its own share.
  PeerIt add_peer(const PeerKey& key, Timestamp now) {
    make_room(key, now);
    ++per_host[SourceKey::of(key, false)];
    ++per_network[SourceKey::of(key, true)];
    return peers.emplace(key, PeerAssemblies{}).first;
  }
};

// `message_len` is the length of the whole message, repeated in every frame so that any of them
// can arrive first. Sequence 7, offset 1272 and length 3000 give the header 1, 0, 0, 7, 4, 248,
// 11, 184.
Bytes build_fragment_frame(ByteView chunk, std::uint16_t offset, std::uint16_t message_len,
                           std::uint16_t sequence) {
  Bytes frame(chunk.size() + kFragmentHeaderLen);
  frame[0] = 1;
  frame[1] = 0;
  frame[2] = static_cast<std::uint8_t>(sequence >> 8);
  frame[3] = static_cast<std::uint8_t>(sequence);
  frame[4] = static_cast<std::uint8_t>(offset >> 8);
  frame[5] = static_cast<std::uint8_t>(offset);
  frame[6] = static_cast<std::uint8_t>(message_len >> 8);
  frame[7] = static_cast<std::uint8_t>(message_len);
  // An empty view may hold a null pointer, which memcpy must not be given even for zero bytes.
  if (!chunk.empty()) std::memcpy(frame.data() + kFragmentHeaderLen, chunk.data(), chunk.size());
  return frame;
}

AssemblyBuffer::AssemblyBuffer() : AssemblyBuffer(Clock(get_raw_timestamp)) {}

AssemblyBuffer::AssemblyBuffer(Clock clock) : inner_(std::make_shared<Inner>(std::move(clock))) {}

namespace {

// The coroutine holds its own reference to the shared state: the handle it was started from may
// be gone before it first runs.
boost::asio::awaitable<IoResult<NetworkResult<>>> send_fragmented_impl(std::shared_ptr<AssemblyBuffer::Inner> inner,
                                                                        Bytes message, AssemblyBuffer::Endpoint remote,
                                                                        AssemblyBuffer::SendFn send) {
  if (message.size() > kMaxFragmentedMessageLen) {
    co_return std::unexpected(IoError::of_kind(IoErrorKind::InvalidData,
                                               fmt::format("message too long to fragment: {} bytes", message.size())));
  }
  if (message.empty()) co_return co_await send(std::move(message), remote);

  // Held until the coroutine ends, across every awaited send; this is what keeps another message's
  // frames to the same address from going in between.
  const auto guard = co_await AsyncTagLockTable<AssemblyBuffer::Endpoint>::lock_tag(inner->outbound_locks, remote);
  // Taken under the address lock, so messages to one address are numbered in the order they go
  // out. Relaxed order is enough, since the counter guards no other data.
  const std::uint16_t sequence = inner->next_sequence.fetch_add(1, std::memory_order_relaxed);
  const auto total = static_cast<std::uint16_t>(message.size());
  std::size_t offset = 0;
  while (offset < message.size()) {
    // A message of 3,000 bytes goes out as chunks of 1272, 1272 and 456 at offsets 0, 1272 and
    // 2544. The longest one, 65,535 bytes, has its last chunk at 64,872, so offsets fit in 16
    // bits.
    const std::size_t len = std::min(kFragmentMaxChunkLen, message.size() - offset);
    Bytes frame = build_fragment_frame(ByteView(message.data() + offset, len), static_cast<std::uint16_t>(offset),
                                       total, sequence);
    auto sent = co_await send(std::move(frame), remote);
    if (!sent) co_return std::unexpected(std::move(sent.error()));
    // An outcome that is no I/O error but no success either is passed on unchanged, and the
    // remaining frames are not sent.
    if (!sent->is_value()) co_return std::move(*sent);
    offset += len;
  }
  co_return NetworkResult<>::value();
}

}  // namespace

boost::asio::awaitable<IoResult<NetworkResult<>>> AssemblyBuffer::send_fragmented(Bytes message, Endpoint remote,
                                                                                   SendFn send) const {
  // Not a coroutine itself: the shared state is copied during the call, while this object still
  // exists.
  return send_fragmented_impl(inner_, std::move(message), std::move(remote), std::move(send));
}

std::optional<IoResult<NetworkResult<>>> AssemblyBuffer::try_send_whole(ByteView message, const Endpoint& remote,
                                                                        const SendNowFn& send) const {
  // An empty message is left to send_fragmented, which sends it without a header.
  if (message.empty() || message.size() > kFragmentMaxChunkLen) return std::nullopt;
  auto guard = inner_->outbound_locks->try_lock_tag(remote);
  if (!guard) return std::nullopt;
  // Built on the stack: a frame is at most 1,280 bytes, and the socket copies it.
  std::array<std::uint8_t, kFragmentHeaderLen + kFragmentMaxChunkLen> frame;
  // The number is used up even when the socket then takes nothing; send_fragmented draws a new
  // one.
  const std::uint16_t sequence = inner_->next_sequence.fetch_add(1, std::memory_order_relaxed);
  const auto total = static_cast<std::uint16_t>(message.size());
  frame[0] = 1;
  frame[1] = 0;
  frame[2] = static_cast<std::uint8_t>(sequence >> 8);
  frame[3] = static_cast<std::uint8_t>(sequence);
  frame[4] = 0;
  frame[5] = 0;
  frame[6] = static_cast<std::uint8_t>(total >> 8);
  frame[7] = static_cast<std::uint8_t>(total);
  std::memcpy(frame.data() + kFragmentHeaderLen, message.data(), message.size());
  // Passes on the header and the message alone, as the array's remaining bytes were never set. The
  // address lock is held until the send returns.
  return send(ByteView(frame.data(), kFragmentHeaderLen + message.size()), remote);
}

NetworkResult<std::optional<Bytes>> AssemblyBuffer::insert_frame(ByteView frame, const Endpoint& remote) const {
  using R = NetworkResult<std::optional<Bytes>>;
  // A zero-length datagram is a complete empty message, which differs from the empty optional of a
  // stored fragment.
  if (frame.empty()) return R::value(Bytes{});
  // The values go into the text only while "network_result" debug logging is on; the check is
  // made on refusal only, so accepted frames never pay for it.
  auto invalid = [](const char* plain, auto&& detailed) {
    if (log_enabled(LogLevel::Debug, kNetworkResultTarget)) return R::invalid_message(detailed());
    return R::invalid_message(plain);
  };
  if (frame.size() <= kFragmentHeaderLen || frame.size() > kMaxFragmentedMessageLen) {
    return invalid("invalid header length", [&] { return fmt::format("invalid header length: frame.len={}", frame.size()); });
  }
  if (frame[0] != 1) {
    return invalid("invalid frame version", [&] { return fmt::format("invalid frame version: frame[0]={}", frame[0]); });
  }
  const std::uint16_t sequence = read_be16(&frame[2]);
  const std::uint16_t offset = read_be16(&frame[4]);
  const std::uint16_t length = read_be16(&frame[6]);
  const ByteView chunk = frame.subspan(kFragmentHeaderLen);
  // The whole message is in this frame, so it is returned without the mutex or an entry in the
  // table.
  if (offset == 0 && length == chunk.size()) return R::value(Bytes(chunk.begin(), chunk.end()));
  // Also catches a length of 0. The next check would refuse these frames too, as the chunk has at
  // least one byte; this one gives the more exact reason.
  if (offset >= length) {
    return invalid("offset greater than length",
                   [&] { return fmt::format("offset greater than length: off={} >= len={}", offset, length); });
  }
  // Added as std::size_t, so the sum cannot wrap at 16 bits: 65,000 + 1,000 stays 66,000 and is
  // refused.
  if (static_cast<std::size_t>(offset) + chunk.size() > length) {
    return invalid("chunk applied beyond message length", [&] {
      return fmt::format("chunk applied beyond message length: off={} + chunk.len={} > len={}", offset, chunk.size(),
                         length);
    });
  }

  const PeerKey key = PeerKey::of(remote);
  std::lock_guard lock(inner_->mutex);
  // Read under the lock, so threads record their times in the order in which they enter the table.
  const Timestamp now = inner_->clock();
  inner_->sweep(now, false);
  // Looked up after the sweep, which may have removed this very address.
  auto it = inner_->peers.find(key);
  if (it == inner_->peers.end()) it = inner_->add_peer(key, now);
  it->second.last_heard = now;
  auto complete = it->second.insert_fragment(now, sequence, offset, length, chunk);
  // Happens when the finished message was the address's last one; its bytes are already in
  // `complete`.
  if (it->second.pending.empty()) inner_->erase_peer(it);
  return R::value(std::move(complete));
}

// Does not sweep, so addresses whose messages have passed the age limit count until insert_frame
// next removes them.
std::size_t AssemblyBuffer::peer_count() const {
  std::lock_guard lock(inner_->mutex);
  return inner_->peers.size();
}

std::pair<std::size_t, std::size_t> AssemblyBuffer::peer_usage(const Endpoint& remote) const {
  std::lock_guard lock(inner_->mutex);
  auto it = inner_->peers.find(PeerKey::of(remote));
  if (it == inner_->peers.end()) return {0, 0};
  // The bytes are the announced lengths of the pending messages, so one small fragment of a
  // 60,000-byte message reports 60,000.
  return {it->second.pending.size(), it->second.buffered_bytes};
}

}  // namespace brisel
