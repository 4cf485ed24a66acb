#pragma once
// The node's guard against abusive addresses and nodes: counts and rate-limits connections per
// IPv4 address and per IPv6 block, and keeps punishments of addresses and node ids for an hour.
//
// All intervals (admission ages, punishment ages) are measured on one clock, by default the
// steady clock, so a wall clock set back neither ends punishments early nor sticks rate limits.
//
// Four mutexes: one for the admission tables, the envelope timing table and the source budgets,
// which every received envelope takes; one for the punishment tables, which a flood of envelopes
// from fresh keys writes to at line rate; one for what UDP addresses that have not answered may be
// sent; one for who holds which socket, which every send asks. None is held while another is taken, so a punishment never holds up an honest envelope's
// timing check. Every table and budget of the
// receive path is listed, with what a hostile sender can spend of it, in RECEIVE_DEFENCES.md.
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string_view>
#include <vector>

#include <fmt/format.h>

#include "brisel-core/src/core_context.hpp"
#include "brisel-core/src/types/typed_keys.hpp"
#include "brisel-core/src/network_manager/types/source_budget.hpp"
#include "brisel-core/src/network_manager/types/socket_holders.hpp"
#include "brisel-core/src/network_manager/types/udp_send_credit.hpp"
#include "brisel-core/src/network_manager/types/stream_send_permit.hpp"
#include "brisel-core/src/network_manager/types/udp_send_permit.hpp"
#include "brisel-core/src/network_manager/types/envelope_info.hpp"
#include "brisel-core/src/network_manager/types/punishment_cause.hpp"
#include "brisel-core/src/network_manager/types/punishment_table.hpp"
#include "brisel-core/src/network_manager/types/flow.hpp"
#include "brisel-tools/src/raw_timestamp.hpp"
#include "brisel-tools/src/result.hpp"

namespace brisel {

enum class AddressFilterError : std::uint8_t { CountExceeded = 0, RateExceeded = 1, AddressPunished = 2 };
// "Count exceeded", "Rate exceeded", "Address is punished"
std::string_view address_filter_error_text(AddressFilterError e);


// Microseconds on the steady clock (never steps back).
Timestamp steady_now_us();

inline constexpr std::size_t kMaxPunishmentTableEntries = 65536;
// An address punishment covers one IPv4 address or one IPv6 /64: the stream peer's own host, not
// the admission block its provider's other subscribers share.
inline constexpr std::uint64_t kPunishedIpv6PrefixBits = 64;
inline constexpr TimestampDuration kConnectionTimeWindowUs = 60'000'000;
// Timing records a source prefix may start: at once, and regained a second. Past them its senders'
// envelopes are still taken, without a record.
inline constexpr std::uint32_t kNewSendersBurstPerPrefix = 256;
inline constexpr std::uint32_t kNewSendersPerPrefixPerS = 32;
// Envelope datagrams from a source prefix that may fail to decode (a failed signature check costs
// the receive loop far more than the datagram cost its sender): at once, and regained a second.
inline constexpr std::uint32_t kFailedDatagramEnvelopesBurstPerPrefix = 64;
inline constexpr std::uint32_t kFailedDatagramEnvelopesPerPrefixPerS = 16;
inline constexpr std::size_t kSourceBudgetPrefixes = 4096;
// Hole punches and return receipts a Signal may aim at one target address, and at one target
// prefix: at once, and regained a second. A Signal's peer info and dial info are its sender's own
// choice; the prefix takes more than one address does, since honest askers share networks.
inline constexpr std::uint32_t kSignalTargetsBurstPerAddress = 4;
inline constexpr std::uint32_t kSignalTargetsPerAddressPerS = 1;
inline constexpr std::uint32_t kSignalTargetsBurstPerPrefix = 16;
inline constexpr std::uint32_t kSignalTargetsPerPrefixPerS = 4;
// New stream connections this node itself may make to one address that a node's peer info names
// but the node has not been seen to answer at: at once, and regained a second. A budget of its
// own, so that dials on a flood of peer infos' word never spend the Signals' (nor the reverse).
inline constexpr std::uint32_t kUnansweredDialTargetsBurstPerAddress = 4;
inline constexpr std::uint32_t kUnansweredDialTargetsPerAddressPerS = 1;
// The UDP send gate's first-contact budget: bytes this node may send to one host (an IPv4
// address, an IPv6 /64: `kFirstContactUdpIpv6PrefixBits`) for a node that has neither answered this node there nor sent it enough
// from there to pay for them. At once, and regained a second. Sized to let a node's first words
// go (a validating ping with its peer info, the question that follows it, a hole punch and its
// receipt) and no large send: see RECEIVE_DEFENCES.md for the measured sizes.
inline constexpr std::uint32_t kFirstContactUdpBytesBurstPerAddress = 6'144;
inline constexpr std::uint32_t kFirstContactUdpBytesPerAddressPerS = 1'024;
// Every address of one IPv6 /64 reaches the same host or LAN, as punishments hold: keyed on the
// exact address, fresh ids naming many addresses of one victim's /64 would multiply its budget.
inline constexpr unsigned kFirstContactUdpIpv6PrefixBits = kPunishedIpv6PrefixBits;
// Hosts beyond a table full of spending ones share their network's bytes (an IPv4 /24, an IPv6 /48)
// before one bucket: addresses a peer info names cost nothing to name, and a flood naming 4,096
// hosts would otherwise put every other first contact of this node into one bucket. The flood's
// further hosts then share only their own networks' bytes.
inline constexpr unsigned kFirstContactUdpOverflowIpv4PrefixBits = 24;
inline constexpr unsigned kFirstContactUdpOverflowIpv6PrefixBits = 48;
// What the gate charges a datagram at the least: an empty hole punch is no free datagram.
inline constexpr std::uint64_t kUdpSendGateMinCharge = 64;
// Bytes the gate lets go to one host (an IPv4 address, an IPv6 /64) on others' word, a budget a
// road: at once, and regained a second; no node's answers free them. Answers and notifications for
// reply routes, at the route's first hop. The busiest honest use measured is a messenger taking in
// a 1 MiB attachment: each poll reads every listed mailbox slot anew, four at a time, from every
// node holding the record, and one such node sent one first hop up to 197 KB in a second and
// 1.21 MB in ten. A bucket regaining 128 KiB a second (about those ten seconds' mean) needed at most
// 131 KB of burst there: the burst is three times that.
inline constexpr std::uint32_t kReplyRouteUdpBytesBurstPerHost = 393'216;
inline constexpr std::uint32_t kReplyRouteUdpBytesPerHostPerS = 131'072;
// Into a relay, for all the nodes behind it together: what a node behind NAT is sent through its
// relay (answers to its reads, its watches' notifications, this node's questions to it).
inline constexpr std::uint32_t kRelayClientUdpBytesBurstPerHost = 131'072;
inline constexpr std::uint32_t kRelayClientUdpBytesPerHostPerS = 16'384;
// The same sends aimed at an address the asker has shown is its own (one its flow to this node
// comes from), per asker and address: no other sender can spend them.
inline constexpr std::uint32_t kOwnAddressTargetsBurst = 4;
inline constexpr std::uint32_t kOwnAddressTargetsPerS = 1;
// Envelopes this node passes on to a node that relays through it: per source prefix (whatever the
// client), and per client (from all sources together). At once, and regained a second.
inline constexpr std::uint32_t kRelayedEnvelopesBurstPerPrefix = 256;
inline constexpr std::uint32_t kRelayedEnvelopesPerPrefixPerS = 64;
inline constexpr std::uint32_t kRelayedEnvelopesBurstPerTarget = 1024;
inline constexpr std::uint32_t kRelayedEnvelopesPerTargetPerS = 256;
// From this node's clients to a node that does not relay through it: a quarter of what that node
// lets one source ask of its DHT, so a client's traffic never spends what this node's own needs.
inline constexpr std::uint32_t kClientEnvelopesBurstPerTarget = 64;
inline constexpr std::uint32_t kClientEnvelopesPerTargetPerS = 16;

class AddressFilter {
 public:
  using Clock = std::function<Timestamp()>;

  // Limits from the built-in tuning; the clock defaults to steady_now_us.
  explicit AddressFilter(BriselComponentRegistry registry, Clock clock = {});

  void reset_connection_counts();
  Result<void, AddressFilterError> admit_connection(const Address& address);
  // Fails when no positive count is held for the address's key.
  bool release_connection(const Address& address);
  // Punishments of stream peers (their IPv4 address or IPv6 /64): they refuse that peer's new
  // connections, never its datagrams (a datagram's source is anyone's to forge).
  bool is_address_punished(const Address& address) const;
  void punish_address(const Address& address, PunishmentCause reason);
  void punish_node_id(const NodeId& node_id, PunishmentCause reason);
  bool is_node_id_punished(const NodeId& node_id) const;
  // The "address_filter_task" routine: expires admission times and punishments.
  void address_filter_task_routine();
  // Whether an envelope from `sender` stamped `ts` and received at `now` is new and plausibly
  // timed (the per-sender table of the receive path).
  // `source` is the address the envelope came from; `for_this_node` false for an envelope that is
  // only passed on, which starts no record.
  Result<void, EnvelopeTimingError> check_envelope_timing(const NodeId& sender, Timestamp now, Timestamp ts,
                                                          const Address& source, bool for_this_node = true);
  // What the envelope timing table would refuse an envelope claiming `sender` and `ts` for,
  // whatever its signature: asked with the unverified header, so that repeats and stale captures
  // cost no signature check. Changes nothing.
  std::optional<EnvelopeTimingError> refuse_before_signature(const NodeId& sender, Timestamp now, Timestamp ts);
  // Whether an envelope datagram from `source` may have its signature checked: false once its
  // prefix has spent its budget of envelopes that failed to decode.
  bool datagram_envelope_allowed(const Address& source);
  void datagram_envelope_failed(const Address& source);
  // Whether a Signal may make this node send to every one of `targets`; when so, spends one unit
  // of each target address's budget and of each target prefix's (once per address and prefix).
  bool signal_targets_allowed(const std::vector<Address>& targets);
  // Whether this node may dial `target`, an address a node's peer info names where that node has
  // not answered this node; when so, spends one unit of the address's budget. Per address only:
  // honest new nodes of one network are each reached on their own address's budget.
  bool unanswered_dial_target_allowed(const Address& target);
  // Whether `asker` may have this node send to `target`, an address the asker's own flow to this
  // node comes from; when so, spends one unit of that pair's budget (and none of the target's).
  bool own_address_target_allowed(const NodeId& asker, const Address& target);
  // Whether an envelope from `source` may be passed on to `target` (a node that relays through this
  // one when `to_client`, else one a client of this node sends to); when so, spends one unit of the
  // source prefix's budget and one of the target's.
  bool relayed_envelope_allowed(const Address& source, const NodeId& target, bool to_client = true);
  // A UDP datagram of `bytes` whose envelope `sender` signed came from `source`: what it cost its
  // sender, forger of the source or not, is what that node may be sent there times the factor.
  void udp_datagram_received(const NodeId& sender, const Address& source, std::uint64_t bytes);
  // Spends `bytes` of what node `to_node` may still be sent at `to`, a UDP address where it is not
  // known to receive; false, nothing spent, when less is left (UdpSendCredit).
  bool unanswered_udp_send_allowed(const NodeId& to_node, const Address& to, std::uint64_t bytes);
  std::uint64_t unanswered_udp_send_credit(const NodeId& to_node, const Address& to) const;

  // The node's one gate for UDP datagrams: every datagram the UDP transport writes carries a
  // permit only this gate makes. A datagram of `bytes` for a node (`send_for`) to `to` goes
  //  - free where that node answered a question of this node's at that address and holds that
  //    socket, its own answer having come from it (SocketHolders: where another node holds it,
  //    what goes there for it goes into that node on the relay clients' bytes; where nobody does,
  //    it is a first contact, below), or on loopback; a send on another party's word
  //    (`UdpSendFor::on_word_of`) is never free off loopback: where the node answered and it or
  //    another node holds the socket (or into a relay its peer info names) it goes on its road's
  //    bytes alone, elsewhere as below;
  //  - else on what that node's verified datagrams from there bought (UdpSendCredit, 3x);
  //  - else on the address's first-contact budget, in bytes.
  // A reply for no node goes within the request it answers; this node's own first word for no
  // node on the first-contact budget alone. Nothing else is free: not an address where another
  // node answered, not this node's relay's flow spent for another id. Nothing is spent when the
  // permit is refused.
  std::optional<UdpSendPermit> udp_send_permit(const UdpSendFor& send_for, const SocketAddress& to,
                                               std::uint64_t bytes);
  // The permit when the gate spends nothing for it (an answered address, loopback); nothing
  // otherwise. For sends tried at once, which may yet have to be made later (and then ask again).
  std::optional<UdpSendPermit> free_udp_send_permit(const UdpSendFor& send_for, const SocketAddress& to,
                                                    std::uint64_t bytes) const;
  // Node `ids` answered a question of this node's for itself (not through a relay its peer info
  // names there), and the answer arrived from `at`, where the question went: it holds that socket
  // unless another node does (SocketHolders). Over a stream, where any port of the host frees, not
  // where another node holds a socket of the host and it holds none.
  // Only the socket's own reply to a probe of it (the reply's signer) comes here; an answer to a
  // question goes to `answered_from`.
  void node_answered_at(const std::vector<NodeId>& ids, const PeerAddress& at);
  // Node `ids` answered a question of this node's for itself, from `at`, where the question went.
  // Its own hold of the socket is renewed (over a stream, as node_answered_at holds a host), and
  // nothing is taken: true where nobody holds it, which is then to be asked who it is
  // (SocketProbes), since a node behind the socket's own node answers from it too.
  bool answered_from(const std::vector<NodeId>& ids, const PeerAddress& at);
  // Whether `node` holds the socket `at` (over a stream: a socket of its host, none another node
  // holds); loopback is this host's. A node answered at a socket it does not hold is behind it.
  bool holds_socket_at(const NodeId& node, const PeerAddress& at) const;
  // The same gate for a stream message of `bytes` (TCP, WebSocket) for a node over `over` (a
  // connection, or a one-shot stream about to be made). Free where a verified envelope of that node
  // came over it (whoever made it), where that node answered a question of this node's over a
  // stream to that address or over UDP at that host, or on loopback; a reply for no node within the
  // request it answers; this node's own request to a host its configuration names. Else the
  // host's first-contact bytes, the very budget datagrams spend: one a host whatever the
  // transport, so a connection to an address a peer named carries no more there than a datagram
  // would. Nothing is spent when the permit is refused.
  std::optional<StreamSendPermit> stream_send_permit(const UdpSendFor& send_for, const StreamSendOver& over,
                                                     std::uint64_t bytes);
  // The permit when the gate spends nothing for it; nothing otherwise (sends tried at once).
  std::optional<StreamSendPermit> free_stream_send_permit(const UdpSendFor& send_for, const StreamSendOver& over,
                                                          std::uint64_t bytes) const;

  // Diagnostics and tests.
  std::uint64_t connection_count(const Address& address) const;
  std::size_t admission_time_count(const Address& address) const;
  std::size_t punished_address_count() const;
  std::size_t punished_node_id_count() const;

  std::uint64_t max_connections_per_ip6_prefix_size() const { return max_connections_per_ip6_prefix_size_; }

 private:
  using AddressMap = std::map<Address, std::uint64_t, AddressLess>;
  using TimesMap = std::map<Address, std::deque<Timestamp>, AddressLess>;
  using PunishMap = PunishmentTable<Address, AddressLess>;
  struct Punishments {
    PunishMap punishments_by_ip4{kMaxPunishmentTableEntries};
    PunishMap punishments_by_ip6_prefix{kMaxPunishmentTableEntries};
    PunishmentTable<NodeId> punishments_by_node_id{kMaxPunishmentTableEntries};
  };
  struct Inner {
    AddressMap conn_count_by_ip4;
    AddressMap conn_count_by_ip6_prefix;
    TimesMap conn_timestamps_by_ip4;
    TimesMap conn_timestamps_by_ip6_prefix;
    std::optional<EnvelopeTimingTable> envelope_info_by_node_id;
    SourceBudget new_senders{kNewSendersBurstPerPrefix, kNewSendersPerPrefixPerS, kSourceBudgetPrefixes};
    // A prefix beyond a table full of spending ones is checked: a shared budget would let forged
    // prefixes have every other sender's datagrams dropped unchecked.
    SourceBudget failed_datagram_envelopes{kFailedDatagramEnvelopesBurstPerPrefix,
                                           kFailedDatagramEnvelopesPerPrefixPerS,
                                           kSourceBudgetPrefixes,
                                           kSourceBudgetIpv4PrefixBits,
                                           kSourceBudgetIpv6PrefixBits,
                                           BudgetOverflow::Free};
    SourceBudget signal_target_addresses{kSignalTargetsBurstPerAddress, kSignalTargetsPerAddressPerS,
                                         kSourceBudgetPrefixes, 32, 128};
    SourceBudget signal_targets{kSignalTargetsBurstPerPrefix, kSignalTargetsPerPrefixPerS, kSourceBudgetPrefixes};
    // Addresses beyond a table full of spending ones share one budget: never free, so no flood of
    // addresses buys unbounded sends at one of them.
    SourceBudget unanswered_dial_targets{kUnansweredDialTargetsBurstPerAddress, kUnansweredDialTargetsPerAddressPerS,
                                         kSourceBudgetPrefixes, 32, 128};
    // The UDP send gate's first-contact bytes per IPv4 address and IPv6 /64; past a full table per
    // network, then, past a full table of those, one bucket: never free.
    SourceBudget first_contact_udp_bytes{kFirstContactUdpBytesBurstPerAddress,
                                         kFirstContactUdpBytesPerAddressPerS,
                                         kSourceBudgetPrefixes,
                                         32,
                                         kFirstContactUdpIpv6PrefixBits,
                                         WiderPrefixOverflow{kFirstContactUdpOverflowIpv4PrefixBits,
                                                             kFirstContactUdpOverflowIpv6PrefixBits,
                                                             kSourceBudgetPrefixes}};
    // What goes to a host on others' word, a table a road, keyed as the first-contact bytes; never
    // free past a full table.
    SourceBudget reply_route_udp_bytes{kReplyRouteUdpBytesBurstPerHost, kReplyRouteUdpBytesPerHostPerS,
                                       kSourceBudgetPrefixes, 32, kFirstContactUdpIpv6PrefixBits};
    SourceBudget relay_client_udp_bytes{kRelayClientUdpBytesBurstPerHost, kRelayClientUdpBytesPerHostPerS,
                                        kSourceBudgetPrefixes, 32, kFirstContactUdpIpv6PrefixBits};
    AskerTargetBudget own_address_targets{kOwnAddressTargetsBurst, kOwnAddressTargetsPerS, kSourceBudgetPrefixes};
    SourceBudget relayed_by_prefix{kRelayedEnvelopesBurstPerPrefix, kRelayedEnvelopesPerPrefixPerS, kSourceBudgetPrefixes};
    // Keyed on the target alone (its address part is always unspecified): the clients relaying
    // through this node, bounded as the table is.
    AskerTargetBudget relayed_by_target{kRelayedEnvelopesBurstPerTarget, kRelayedEnvelopesPerTargetPerS,
                                        kSourceBudgetPrefixes};
    AskerTargetBudget client_sends_by_target{kClientEnvelopesBurstPerTarget, kClientEnvelopesPerTargetPerS,
                                             kSourceBudgetPrefixes};
  };

  // What the expiry tick took out of the tables, acted on once the punishment mutex is let go.
  struct Forgiven {
    std::size_t addresses = 0;
    std::vector<NodeId> node_ids;
  };

  Address key_of(const Address& address) const;
  Address punishment_key_of(const Address& address) const;
  Result<void, AddressFilterError> admit_counted(const Address& address);
  void expire_connection_times(Inner& inner, Timestamp now) const;
  Forgiven expire_punishments(Punishments& punished, Timestamp now) const;
  // Whether one of the ids answered this node at `to` (the RPC processor's record).
  bool udp_send_answered(const std::vector<NodeId>& ids, const SocketAddress& to) const;
  // Whether one of the ids answered this node over a stream to `to`, or over UDP at its host.
  bool stream_send_answered(const std::vector<NodeId>& ids, const SocketAddress& to) const;
  // Spends `bytes` (at least the gate's least charge) of the host's first-contact budget.
  bool first_contact_bytes_spent(const SocketAddress& to, std::uint64_t bytes);
  // Whether the socket `to` is the node's (SocketHolders): false where another node or nobody holds
  // it, so the node is reached there through whatever is there. Asks, never takes.
  bool holds_socket(const std::vector<NodeId>& ids, const SocketAddress& to, bool host_wide) const;
  // Whether another node holds the socket `to` (SocketHolders; `host_wide`: or, the node holding
  // none of the host, a socket of it).
  bool socket_held_by_another(const std::vector<NodeId>& ids, const SocketAddress& to, bool host_wide) const;
  // Whether a send on another party's word to a node that answered at `to` takes its road's bytes
  // there: the node's own answer came from that socket, or the node is behind a socket another
  // node holds (which passes on what goes there for it). A relay a peer info names is that relay's
  // road by design. Elsewhere the answer shows nothing about who is there: a first contact.
  bool on_word_road_open(const UdpSendFor& send_for, const SocketAddress& to, bool host_wide) const;
  // The free cases of the gate, shared by the free paths and the charging ones.
  static bool this_host_or_configured(const UdpSendFor& send_for, const Address& to);
  static bool sent_for_itself(const UdpSendFor& send_for);
  // A datagram for the node itself to `to`, `answered` as udp_send_answered says.
  bool udp_free(const UdpSendFor& send_for, const SocketAddress& to, bool answered) const;
  // A stream message for the node itself over `over`, `answered` as stream_send_answered says.
  bool stream_free(const UdpSendFor& send_for, const StreamSendOver& over, bool answered) const;
  // A send on another party's word to a node that answered there: its road's bytes at the host (a
  // relay client's own credit there first), never free.
  std::optional<UdpSendPermit> on_word_udp_send_permit(const UdpSendFor& send_for, const SocketAddress& to,
                                                       std::uint64_t bytes);

  BriselComponentRegistry registry_;
  Clock clock_;
  mutable std::mutex mutex_;
  Inner inner_;
  mutable std::mutex punishment_mutex_;
  Punishments punished_;
  // Every datagram takes it, and every send to an address that has not answered: a mutex of its
  // own, never held with another.
  mutable std::mutex udp_send_credit_mutex_;
  UdpSendCredit udp_send_credit_;
  // Every free send takes it: a mutex of its own, never held with another.
  mutable std::mutex socket_holders_mutex_;
  mutable SocketHolders socket_holders_;
  std::uint64_t max_connections_per_ip4_;
  std::uint64_t max_connections_per_ip6_prefix_;
  std::uint64_t max_connections_per_ip6_prefix_size_;
  std::uint64_t max_connection_frequency_per_min_;
  std::uint64_t punishment_duration_min_ = 60;
};

}  // namespace brisel

template <>
struct fmt::formatter<brisel::AddressFilterError> : fmt::formatter<std::string_view> {
  auto format(brisel::AddressFilterError e, fmt::format_context& ctx) const {
    return fmt::formatter<std::string_view>::format(brisel::address_filter_error_text(e), ctx);
  }
};
