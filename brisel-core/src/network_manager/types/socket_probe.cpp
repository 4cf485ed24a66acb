/*
 * Builds and reads the probe and reply bodies, and keeps the table of sockets that still owe a
 * reply. An entry starts in want, is handed out for sending by due, which also repeats and expires
 * it, and ends in answered, which gives back the node that the probe was asked for. The map, the
 * asking order and the per-block counts describe the same entries, so they change together: want
 * adds to all three, erase removes from all three.
 */
#include "brisel-core/src/network_manager/types/socket_probe.hpp"

#include <algorithm>

namespace brisel {
namespace {

constexpr std::size_t kSocketProbeIdSize = 32;

Bytes tagged_body(const FourCC& tag, const SocketProbeNonce& nonce) {
  Bytes out;
  out.reserve(kSocketProbeBodySize);
  out.insert(out.end(), tag.bytes.begin(), tag.bytes.end());
  out.insert(out.end(), nonce.begin(), nonce.end());
  return out;
}

// The exact size is checked first because the later steps compare 4 tag bytes and copy the other
// 16 into a fixed array without looking at the length again.
std::optional<SocketProbeNonce> tagged_nonce(const FourCC& tag, ByteView body) {
  if (body.size() != kSocketProbeBodySize) return std::nullopt;
  if (!std::equal(tag.bytes.begin(), tag.bytes.end(), body.begin())) return std::nullopt;
  SocketProbeNonce nonce{};
  std::copy(body.begin() + 4, body.end(), nonce.begin());
  return nonce;
}

}  // namespace

bool is_socket_probe_recipient(const BareNodeId& id) { return is_no_node(id); }

BareNodeId socket_probe_recipient() { return BareNodeId(Bytes(kSocketProbeIdSize, 0)); }

Bytes encode_socket_probe_body(const SocketProbeNonce& nonce) { return tagged_body(kSocketProbeTag, nonce); }

std::optional<SocketProbeNonce> decode_socket_probe_body(ByteView body) { return tagged_nonce(kSocketProbeTag, body); }

Bytes encode_socket_probe_reply_body(const SocketProbeNonce& nonce) { return tagged_body(kSocketProbeReplyTag, nonce); }

std::optional<SocketProbeNonce> decode_socket_probe_reply_body(ByteView body) {
  return tagged_nonce(kSocketProbeReplyTag, body);
}

SocketProbes::SocketProbes(std::size_t capacity, std::size_t per_block, std::uint32_t sends_burst,
                           std::uint32_t sends_per_s, TimestampDuration timeout_us, std::uint32_t sends)
    : capacity_(capacity),
      per_block_(per_block),
      sends_full_(std::uint64_t{sends_burst} * 1'000'000),
      sends_per_s_(sends_per_s),
      timeout_us_(timeout_us),
      sends_(std::max<std::uint32_t>(sends, 1)) {
  sends_bucket_.micro_units = sends_full_;
}

Address SocketProbes::block_of(const SocketAddress& key) { return ip_prefix_block(kSocketProbeBlockIpv6PrefixBits, key.address); }

bool SocketProbes::want(const SocketAddress& at, const NodeId& asker, const SocketProbeNonce& nonce, Timestamp now,
                        std::optional<Flow> over) {
  const SocketAddress key = socket_address_to_canonical(at);
  if (auto it = entries_.find(key); it != entries_.end()) {
    if (!expired(it->second, now)) return false;
    erase(it);
  }
  const Address block = block_of(key);
  // Tested before the capacity, so that a full block is refused without another socket's probe
  // being given up for it.
  if (auto b = per_block_count_.find(block); b != per_block_count_.end() && b->second >= per_block_) return false;
  // A full table gives up its oldest probe whose last send went unanswered past the time-out (or
  // that is over): sockets that answer no probe cannot keep an honest socket's probe out. One sent
  // and still within its time is never pushed out, so its reply still finds it.
  if (entries_.size() >= capacity_ && !make_room(now)) return false;
  // Looked up only after make_room, whose erase may just have dropped this block's counter; the
  // lookup then starts it again at 0.
  std::size_t& in_block = per_block_count_[block];
  ++in_block;
  order_.push_back(key);
  entries_.emplace(key, Entry{asker, nonce, std::move(over), now, now, 0, std::prev(order_.end())});
  return true;
}

// An unsent entry lapses by its waiting time, a sent one only once its last permitted send has had
// its full time-out. With the defaults, sends at 0, 2 and 4 s leave next_send at 6 s, and the
// entry is over from then on.
bool SocketProbes::expired(const Entry& e, Timestamp now) const {
  if (e.sent == 0) return now > e.asked_at && now - e.asked_at > kSocketProbeUnsentUs;
  return e.sent >= sends_ && now >= e.next_send;
}

bool SocketProbes::make_room(Timestamp now) {
  for (const SocketAddress& at : order_) {
    auto it = entries_.find(at);
    const Entry& e = it->second;
    if (expired(e, now) || (e.sent > 0 && now >= e.next_send)) {
      erase(it);
      return true;
    }
  }
  return false;
}

void SocketProbes::erase(Map::iterator it) {
  const Address block = block_of(it->first);
  if (auto b = per_block_count_.find(block); b != per_block_count_.end() && --b->second == 0) per_block_count_.erase(b);
  order_.erase(it->second.in_order);
  entries_.erase(it);
}

std::vector<SocketProbeSend> SocketProbes::due(Timestamp now) {
  if (!bucket_started_) {
    sends_bucket_.refilled_at = now;
    bucket_started_ = true;
  }
  sends_bucket_.refill(sends_full_, sends_per_s_, now);
  std::vector<SocketProbeSend> out;
  for (auto at = order_.begin(); at != order_.end();) {
    auto it = entries_.find(*at);
    // Stepped on before the entry is handled, because erase removes the list node the iterator
    // stood on.
    ++at;
    Entry& e = it->second;
    if (expired(e, now)) {
      erase(it);
      continue;
    }
    if (now < e.next_send) continue;
    // Goes on instead of stopping, so that expired entries further down are still dropped. If 40
    // new probes meet a full default bucket, 32 go out and 8 stay due; half a second at 16 a
    // second regains those 8.
    if (sends_bucket_.micro_units < 1'000'000) continue;
    sends_bucket_.micro_units -= 1'000'000;
    ++e.sent;
    e.next_send = now + timeout_us_;
    out.push_back(SocketProbeSend{it->first, e.nonce, e.over});
  }
  return out;
}

std::optional<NodeId> SocketProbes::answered(const SocketAddress& from, const SocketProbeNonce& nonce, Timestamp now) {
  // Repeats carry the same nonce, so a late reply to an earlier send still counts while the entry
  // lasts.
  auto it = entries_.find(socket_address_to_canonical(from));
  if (it == entries_.end() || it->second.sent == 0 || it->second.nonce != nonce) return std::nullopt;
  if (expired(it->second, now)) {
    erase(it);
    return std::nullopt;
  }
  NodeId asker = it->second.asker;
  erase(it);
  return asker;
}

bool SocketProbes::pending(const SocketAddress& at) const { return entries_.contains(socket_address_to_canonical(at)); }

}  // namespace brisel
