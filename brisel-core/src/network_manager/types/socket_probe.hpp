#pragma once
// Asking a UDP socket who it is, before any node is held to own it (SocketHolders).
//
// The probe is an envelope to no node: its recipient is the all-zero id of the signer's crypto
// kind. A node id of that kind is its Ed25519 public key, and the all-zero encoding is a point of
// small order: no secret scalar times the base point makes it, so no node has that id, no relay
// (which passes an envelope on only to a node it knows) passes it on, and no body key exists for
// it (the key agreement refuses small-order keys). Its body is therefore a fixed form in the
// clear: a kind tag and a random nonce, nothing secret. Whoever reads it at the socket answers
// with an ordinary envelope to the probe's signer carrying the nonce, under a tag no RPC body can
// start with (an RPC body opens with a message's segment count less one, and the tag read so is
// hundreds of millions of segments, which no reader takes). The reply's signer is the node that
// reads what comes to that socket: it holds the socket.
//
// The prober keeps one pending probe a socket, a bounded number an address block and overall, sends
// at most a few a second, and gives up after a bounded number of sends. Only a reply from the very
// socket probed, with that probe's nonce, within its time, answers it.
//
// Not locked: its owner holds a mutex around it.
#include <array>
#include <cstddef>
#include <cstdint>
#include <list>
#include <map>
#include <optional>
#include <vector>

#include "brisel-core/src/network_manager/types/dial_info.hpp"
#include "brisel-core/src/network_manager/types/flow.hpp"
#include "brisel-core/src/network_manager/types/source_budget.hpp"
#include "brisel-core/src/types/typed_keys.hpp"
#include "brisel-tools/src/bytes.hpp"
#include "brisel-tools/src/raw_timestamp.hpp"

namespace brisel {

inline constexpr std::size_t kSocketProbeNonceSize = 16;
using SocketProbeNonce = std::array<std::uint8_t, kSocketProbeNonceSize>;
inline constexpr FourCC kSocketProbeTag{"SKQ0"};
inline constexpr FourCC kSocketProbeReplyTag{"SKA0"};
// Both bodies: the tag and the nonce, nothing more.
inline constexpr std::size_t kSocketProbeBodySize = 4 + kSocketProbeNonceSize;

// Whether an envelope's recipient is no node: the probe's.
bool is_socket_probe_recipient(const BareNodeId& id);
// The all-zero id of an envelope to no node.
BareNodeId socket_probe_recipient();

Bytes encode_socket_probe_body(const SocketProbeNonce& nonce);
// The nonce of a probe's body; nothing for any other bytes (another size, another tag).
std::optional<SocketProbeNonce> decode_socket_probe_body(ByteView body);
Bytes encode_socket_probe_reply_body(const SocketProbeNonce& nonce);
// The nonce of a reply's (opened) body; nothing for any other bytes, an RPC body among them.
std::optional<SocketProbeNonce> decode_socket_probe_reply_body(ByteView body);

// Pending probes at most, overall and per address block (an IPv4 address, an IPv6 /56, as the
// holders are kept). A probe is asked for only at a node's first answer from a socket nobody holds:
// a bootstrapping node meets a few tens of nodes in its first seconds, and one host runs few nodes.
inline constexpr std::size_t kSocketProbes = 256;
inline constexpr std::size_t kSocketProbesPerBlock = 4;
inline constexpr std::uint64_t kSocketProbeBlockIpv6PrefixBits = 56;
// Probe sends (first sends and repeats) of one table, datagrams' or streams', at once and regained a
// second: about 190 bytes each, 3 KB a second a table at most whoever answers this node, and each
// on its host's first-contact bytes.
inline constexpr std::uint32_t kSocketProbeSendsBurst = 32;
inline constexpr std::uint32_t kSocketProbeSendsPerS = 16;
// Probes this node answers a second, per source block (an IPv4 address, an IPv6 block as streams
// are admitted) and overall: a prober sends a socket at most a few, and only at first contact.
inline constexpr std::uint32_t kSocketProbeRepliesPerBlockPerS = 4;
inline constexpr std::uint32_t kSocketProbeRepliesPerS = 128;
// Probes signed by the node that holds their source socket here (it replied to this node's own
// probe of it; never on loopback) are answered on a budget of their own first, then on the
// strangers' above: a forger of that address signs with another key, so it spends only the
// strangers' budget, never the holder's. A block holds at most `kSocketHoldersPerBlock` sockets,
// each of a node that reads it.
inline constexpr std::uint32_t kSocketProbeHolderRepliesPerBlockPerS = 16;
inline constexpr std::uint32_t kSocketProbeHolderRepliesPerS = 128;
// A probe unanswered this long after its send is sent again (a lost datagram), up to this many
// sends in all; one that could not be sent for the rate this long is dropped unsent.
inline constexpr TimestampDuration kSocketProbeTimeoutUs = 2'000'000;
inline constexpr std::uint32_t kSocketProbeSends = 3;
inline constexpr TimestampDuration kSocketProbeUnsentUs = 10'000'000;

// A probe datagram to send now.
struct SocketProbeSend {
  SocketAddress to;
  SocketProbeNonce nonce;
  // A stream's probe goes over the connection the answer came by; a datagram's to `to`.
  std::optional<Flow> over;
};

class SocketProbes {
 public:
  explicit SocketProbes(std::size_t capacity = kSocketProbes, std::size_t per_block = kSocketProbesPerBlock,
                        std::uint32_t sends_burst = kSocketProbeSendsBurst, std::uint32_t sends_per_s = kSocketProbeSendsPerS,
                        TimestampDuration timeout_us = kSocketProbeTimeoutUs, std::uint32_t sends = kSocketProbeSends);

  // Node `asker`'s answer came from `at`, which nobody holds: a probe of it, with `nonce`, pending
  // from now. False where one is pending there already (its nonce stays), where the socket's block
  // is full, or where the table is full of probes not yet sent or still within their time (a full
  // table gives up its oldest probe whose last send went unanswered past the time-out): the
  // asker's next answer from there asks again.
  bool want(const SocketAddress& at, const NodeId& asker, const SocketProbeNonce& nonce, Timestamp now,
            std::optional<Flow> over = std::nullopt);
  // The probes to send now (first sends, and repeats of the unanswered), oldest asked first, within
  // the sends' rate; those sent their last time and unanswered past the time-out are dropped, as
  // are those the rate kept unsent too long.
  std::vector<SocketProbeSend> due(Timestamp now);
  // A reply carrying `nonce` came from `from`: the asker of the probe it answers (taken out of the
  // table), if a sent probe of that very socket with that nonce is still pending; else nothing, and
  // the pending probe stays.
  std::optional<NodeId> answered(const SocketAddress& from, const SocketProbeNonce& nonce, Timestamp now);

  bool pending(const SocketAddress& at) const;
  std::size_t size() const { return entries_.size(); }

 private:
  using Order = std::list<SocketAddress>;
  struct Entry {
    NodeId asker;
    SocketProbeNonce nonce;
    std::optional<Flow> over;
    Timestamp asked_at = 0;
    Timestamp next_send = 0;
    std::uint32_t sent = 0;
    Order::iterator in_order;
  };
  using Map = std::map<SocketAddress, Entry, SocketAddressLess>;

  static Address block_of(const SocketAddress& key);
  void erase(Map::iterator it);
  // Gives up the oldest probe that may go (see want); false where none may.
  bool make_room(Timestamp now);
  bool expired(const Entry& e, Timestamp now) const;

  std::size_t capacity_;
  std::size_t per_block_;
  std::uint64_t sends_full_;
  std::uint64_t sends_per_s_;
  TimestampDuration timeout_us_;
  std::uint32_t sends_;
  BudgetBucket sends_bucket_;
  bool bucket_started_ = false;
  Map entries_;
  // Sockets in the order they were asked for.
  Order order_;
  std::map<Address, std::size_t, AddressLess> per_block_count_;
};

}  // namespace brisel
