#include "brisel-core/src/network_manager/address_filter.hpp"

#include <algorithm>
#include <chrono>
#include <optional>
#include <vector>

#include "brisel-core/src/types/key_text.hpp"
#include "brisel-core/src/component_lookup.hpp"
#include "brisel-core/src/network_manager/connection_surfaces.hpp"
#include "brisel-core/src/network_manager/network_manager_surfaces.hpp"
#include "brisel-tools/src/log.hpp"

namespace brisel {

std::string_view address_filter_error_text(AddressFilterError e) {
  switch (e) {
    case AddressFilterError::CountExceeded: return "Count exceeded";
    case AddressFilterError::RateExceeded: return "Rate exceeded";
    case AddressFilterError::AddressPunished: return "Address is punished";
  }
  return "Address is punished";
}

Timestamp steady_now_us() {
  return static_cast<Timestamp>(
      std::chrono::duration_cast<std::chrono::microseconds>(std::chrono::steady_clock::now().time_since_epoch())
          .count());
}

namespace {
TimestampDuration age(Timestamp now, Timestamp then) { return now > then ? now - then : 0; }
}  // namespace

AddressFilter::AddressFilter(BriselComponentRegistry registry, Clock clock)
    : registry_(std::move(registry)), clock_(clock ? std::move(clock) : Clock(steady_now_us)) {
  const auto& tuning = builtin_internal_config().network;
  max_connections_per_ip4_ = tuning.max_connections_per_ip4;
  max_connections_per_ip6_prefix_ = tuning.max_connections_per_ip6_prefix;
  max_connections_per_ip6_prefix_size_ = tuning.max_connections_per_ip6_prefix_size;
  max_connection_frequency_per_min_ = tuning.max_connection_frequency_per_min;
  auto to_us = [](std::optional<std::uint32_t> ms) -> std::optional<TimestampDuration> {
    if (!ms) return std::nullopt;
    return TimestampDuration{*ms} * 1000u;
  };
  inner_.envelope_info_by_node_id.emplace(to_us(tuning.rpc.max_timestamp_behind_ms),
                                          to_us(tuning.rpc.max_timestamp_ahead_ms));
}

Result<void, EnvelopeTimingError> AddressFilter::check_envelope_timing(const NodeId& sender, Timestamp now,
                                                                       Timestamp ts, const Address& source,
                                                                       bool for_this_node) {
  std::lock_guard lock(mutex_);
  const EnvelopeTimingTable::Admit admit = [&] { return inner_.new_senders.try_spend(source, clock_()); };
  return inner_.envelope_info_by_node_id->check_envelope_timing(sender, now, ts, for_this_node, admit);
}

std::optional<EnvelopeTimingError> AddressFilter::refuse_before_signature(const NodeId& sender, Timestamp now,
                                                                          Timestamp ts) {
  std::lock_guard lock(mutex_);
  return inner_.envelope_info_by_node_id->refuse_before_signature(sender, now, ts);
}

bool AddressFilter::datagram_envelope_allowed(const Address& source) {
  std::lock_guard lock(mutex_);
  return inner_.failed_datagram_envelopes.has_budget(source, clock_());
}

void AddressFilter::datagram_envelope_failed(const Address& source) {
  std::lock_guard lock(mutex_);
  inner_.failed_datagram_envelopes.charge(source, clock_());
}

bool AddressFilter::signal_targets_allowed(const std::vector<Address>& targets) {
  std::vector<Address> addresses;
  std::vector<Address> prefixes;
  for (const Address& a : targets) {
    Address c = canonical_address(a);
    Address p = source_prefix_of(c);
    if (std::find(addresses.begin(), addresses.end(), c) == addresses.end()) addresses.push_back(std::move(c));
    if (std::find(prefixes.begin(), prefixes.end(), p) == prefixes.end()) prefixes.push_back(std::move(p));
  }
  std::lock_guard lock(mutex_);
  const Timestamp now = clock_();
  for (const Address& a : addresses) {
    if (!inner_.signal_target_addresses.has_budget(a, now)) return false;
  }
  for (const Address& p : prefixes) {
    if (!inner_.signal_targets.has_budget(p, now)) return false;
  }
  for (const Address& a : addresses) inner_.signal_target_addresses.charge(a, now);
  for (const Address& p : prefixes) inner_.signal_targets.charge(p, now);
  return true;
}

bool AddressFilter::unanswered_dial_target_allowed(const Address& target) {
  std::lock_guard lock(mutex_);
  return inner_.unanswered_dial_targets.try_spend(canonical_address(target), clock_());
}

bool AddressFilter::own_address_target_allowed(const NodeId& asker, const Address& target) {
  std::lock_guard lock(mutex_);
  return inner_.own_address_targets.try_spend(asker, target, clock_());
}

bool AddressFilter::relayed_envelope_allowed(const Address& source, const NodeId& target, bool to_client) {
  std::lock_guard lock(mutex_);
  const Timestamp now = clock_();
  if (!inner_.relayed_by_prefix.has_budget(source, now)) return false;
  AskerTargetBudget& per_target = to_client ? inner_.relayed_by_target : inner_.client_sends_by_target;
  if (!per_target.try_spend(target, Address{}, now)) return false;
  inner_.relayed_by_prefix.charge(source, now);
  return true;
}

void AddressFilter::udp_datagram_received(const NodeId& sender, const Address& source, std::uint64_t bytes) {
  std::lock_guard lock(udp_send_credit_mutex_);
  udp_send_credit_.received(sender, source, bytes, clock_());
}

bool AddressFilter::unanswered_udp_send_allowed(const NodeId& to_node, const Address& to, std::uint64_t bytes) {
  std::lock_guard lock(udp_send_credit_mutex_);
  return udp_send_credit_.try_spend(to_node, to, bytes, clock_());
}

std::uint64_t AddressFilter::unanswered_udp_send_credit(const NodeId& to_node, const Address& to) const {
  std::lock_guard lock(udp_send_credit_mutex_);
  return udp_send_credit_.available(to_node, to, clock_());
}

bool AddressFilter::udp_send_answered(const std::vector<NodeId>& ids, const SocketAddress& to) const {
  if (ids.empty()) return false;
  auto rpc = lookup_component_as<RPCProcessorNetworkAPI>(registry_);
  if (!rpc) return false;
  for (const NodeId& id : ids) {
    if (rpc->has_answered_at(id, to)) return true;
  }
  return false;
}

std::optional<UdpSendPermit> AddressFilter::free_udp_send_permit(const UdpSendFor& send_for, const SocketAddress& to,
                                                                 std::uint64_t bytes) const {
  if (this_host_or_configured(send_for, to.address)) return UdpSendPermit(to, bytes);
  if (!sent_for_itself(send_for) || !udp_free(send_for, to, udp_send_answered(send_for.node_ids, to))) return std::nullopt;
  return UdpSendPermit(to, bytes);
}

bool AddressFilter::udp_free(const UdpSendFor& send_for, const SocketAddress& to, bool answered) const {
  // Its answer came from this very socket, which no other node holds.
  return answered && holds_socket(send_for.node_ids, to, false);
}

bool AddressFilter::this_host_or_configured(const UdpSendFor& send_for, const Address& to) {
  // This host's own sockets reach no third party.
  return address_is_loopback(to) || send_for.configured;
}

bool AddressFilter::sent_for_itself(const UdpSendFor& send_for) {
  // An answer showed the node talks to this node for itself: it frees nothing another party's word
  // sends there, nor a reply for no node.
  return !send_for.reply_to_bytes && !send_for.on_word_of;
}

void AddressFilter::node_answered_at(const std::vector<NodeId>& ids, const PeerAddress& at) {
  if (ids.empty() || address_is_loopback(at.socket_address.address)) return;
  std::lock_guard lock(socket_holders_mutex_);
  (void)socket_holders_.hold(ids, at.socket_address, at.protocol_type != ProtocolType::UDP, clock_());
}

bool AddressFilter::answered_from(const std::vector<NodeId>& ids, const PeerAddress& at) {
  if (ids.empty() || address_is_loopback(at.socket_address.address)) return false;
  // A relay passes other nodes' answers on over its connections as from its socket: over a
  // stream too, only the far end's own reply to a probe takes the host.
  const bool host_wide = at.protocol_type != ProtocolType::UDP;
  std::lock_guard lock(socket_holders_mutex_);
  const Timestamp now = clock_();
  // Only a hold of this very socket is renewed: one of another port of the host frees a stream
  // there already, and taking this socket on it would let a node sharing the host's address (a NAT,
  // a shared host) take a socket that is not its own.
  if (socket_holders_.held_by(ids, at.socket_address, false, now)) {
    (void)socket_holders_.hold(ids, at.socket_address, host_wide, now);
    return false;
  }
  return !socket_holders_.held_for(ids, at.socket_address, host_wide, now);
}

bool AddressFilter::holds_socket(const std::vector<NodeId>& ids, const SocketAddress& to, bool host_wide) const {
  std::lock_guard lock(socket_holders_mutex_);
  return socket_holders_.held_by(ids, to, host_wide, clock_());
}

bool AddressFilter::socket_held_by_another(const std::vector<NodeId>& ids, const SocketAddress& to, bool host_wide) const {
  std::lock_guard lock(socket_holders_mutex_);
  return socket_holders_.held_by_another(ids, to, host_wide, clock_());
}

bool AddressFilter::on_word_road_open(const UdpSendFor& send_for, const SocketAddress& to, bool host_wide) const {
  // A node behind NAT is answered through a relay this node may never have heard from.
  if (send_for.on_word_of->road == OnWordRoad::relay_client) return true;
  std::lock_guard lock(socket_holders_mutex_);
  return socket_holders_.held_for(send_for.node_ids, to, host_wide, clock_());
}

bool AddressFilter::holds_socket_at(const NodeId& node, const PeerAddress& at) const {
  if (address_is_loopback(at.socket_address.address)) return true;
  return holds_socket({node}, at.socket_address, at.protocol_type != ProtocolType::UDP);
}

std::optional<UdpSendPermit> AddressFilter::on_word_udp_send_permit(const UdpSendFor& send_for, const SocketAddress& to,
                                                                    std::uint64_t bytes) {
  const Address host = canonical_address(to.address);
  const std::uint64_t charged = std::max(bytes, kUdpSendGateMinCharge);
  const OnWordRoad road = send_for.on_word_of->road;
  if (road == OnWordRoad::relay_client) {
    // What the node behind the relay sent this node through it is its own word's credit.
    std::lock_guard lock(udp_send_credit_mutex_);
    const Timestamp now = clock_();
    for (const NodeId& id : send_for.node_ids) {
      if (udp_send_credit_.try_spend(id, host, charged, now)) return UdpSendPermit(to, bytes);
    }
  }
  std::lock_guard lock(mutex_);
  SourceBudget& budget = road == OnWordRoad::reply_route ? inner_.reply_route_udp_bytes : inner_.relay_client_udp_bytes;
  if (!budget.try_spend_units(host, charged, clock_())) {
    BRISEL_DEBUG("net", "UDP send gate: {} bytes to {} refused (on others' word, {} bytes spent)", bytes,
                 socket_address_to_string(to), road == OnWordRoad::reply_route ? "reply route" : "relay client");
    return std::nullopt;
  }
  return UdpSendPermit(to, bytes);
}

std::optional<UdpSendPermit> AddressFilter::udp_send_permit(const UdpSendFor& send_for, const SocketAddress& to,
                                                            std::uint64_t bytes) {
  if (this_host_or_configured(send_for, to.address)) return UdpSendPermit(to, bytes);
  if (send_for.reply_to_bytes) {
    // A reply for no node: no larger than the request it answers, which paid for it.
    if (bytes > *send_for.reply_to_bytes) return std::nullopt;
    return UdpSendPermit(to, bytes);
  }
  // Asked once a send: every datagram comes here.
  if (udp_send_answered(send_for.node_ids, to)) {
    if (!send_for.on_word_of && udp_free(send_for, to, true)) return UdpSendPermit(to, bytes);
    // Where the node answered, what goes there on another's word has its road's bytes, if someone's
    // own answer came from that socket; else it is a first contact, below.
    if (send_for.on_word_of) {
      if (on_word_road_open(send_for, to, false)) return on_word_udp_send_permit(send_for, to, bytes);
    } else if (socket_held_by_another(send_for.node_ids, to, false)) {
      // Answered at a socket another node holds, whose answer it passed on: what goes there for it
      // goes into that node, on the bytes its clients share. Where nobody's own answer came from
      // the socket, nothing shows anyone there talks to this node: a first contact, as below.
      return on_word_udp_send_permit(UdpSendFor::on_word(send_for.node_ids, OnWordOf{OnWordRoad::relay_client}), to, bytes);
    }
  }
  // Elsewhere any send is a first contact (the node's own credit, then the host's first-contact bytes).
  const Address host = canonical_address(to.address);
  const std::uint64_t charged = std::max(bytes, kUdpSendGateMinCharge);
  {
    // What the node's own envelopes from there bought, under whichever of its ids signed them.
    std::lock_guard lock(udp_send_credit_mutex_);
    const Timestamp now = clock_();
    for (const NodeId& id : send_for.node_ids) {
      if (udp_send_credit_.try_spend(id, host, charged, now)) return UdpSendPermit(to, bytes);
    }
  }
  std::lock_guard lock(mutex_);
  if (!inner_.first_contact_udp_bytes.try_spend_units(host, charged, clock_())) {
    BRISEL_DEBUG("net", "UDP send gate: {} bytes to {} refused (not answered there, unpaid, first contact spent)",
                 bytes, socket_address_to_string(to));
    return std::nullopt;
  }
  return UdpSendPermit(to, bytes);
}

bool AddressFilter::stream_send_answered(const std::vector<NodeId>& ids, const SocketAddress& to) const {
  if (ids.empty()) return false;
  auto rpc = lookup_component_as<RPCProcessorNetworkAPI>(registry_);
  if (!rpc) return false;
  // Over a stream to that address, or over UDP at any port of its host: a host that answered as the
  // node is the node's (as the unanswered dials hold it), so a retry with ordering ensured, a large
  // write the node's short answer asked for, goes over a new connection there whole.
  for (const NodeId& id : ids) {
    if (rpc->has_answered_over_stream_at(id, to) || rpc->has_answered_at_host(id, to.address)) return true;
  }
  return false;
}

bool AddressFilter::first_contact_bytes_spent(const SocketAddress& to, std::uint64_t bytes) {
  const Address host = canonical_address(to.address);
  std::lock_guard lock(mutex_);
  return inner_.first_contact_udp_bytes.try_spend_units(host, std::max(bytes, kUdpSendGateMinCharge), clock_());
}

std::optional<StreamSendPermit> AddressFilter::free_stream_send_permit(const UdpSendFor& send_for,
                                                                       const StreamSendOver& over,
                                                                       std::uint64_t bytes) const {
  if (this_host_or_configured(send_for, over.remote.address)) return StreamSendPermit(over.remote, bytes);
  // On another party's word: whoever made the connection, and whatever the node said over it, the
  // road's bytes hold it, as a datagram's.
  if (!sent_for_itself(send_for)) return std::nullopt;
  if (!stream_free(send_for, over, stream_send_answered(send_for.node_ids, over.remote))) return std::nullopt;
  return StreamSendPermit(over.remote, bytes);
}

bool AddressFilter::stream_free(const UdpSendFor& send_for, const StreamSendOver& over, bool answered) const {
  // Any port of a host frees a stream there (a dial info it names, an answer over UDP at its host):
  // only for a node holding a socket of the host, and none another node holds.
  return (over.node_spoke_over_it || answered) && holds_socket(send_for.node_ids, over.remote, true);
}

std::optional<StreamSendPermit> AddressFilter::stream_send_permit(const UdpSendFor& send_for, const StreamSendOver& over,
                                                                  std::uint64_t bytes) {
  if (this_host_or_configured(send_for, over.remote.address)) return StreamSendPermit(over.remote, bytes);
  if (send_for.reply_to_bytes) {
    if (bytes > *send_for.reply_to_bytes) return std::nullopt;
    return StreamSendPermit(over.remote, bytes);
  }
  // Asked once a send: every stream message comes here.
  const bool answered = stream_send_answered(send_for.node_ids, over.remote);
  if (!send_for.on_word_of && stream_free(send_for, over, answered)) return StreamSendPermit(over.remote, bytes);
  // As a datagram's: the road's bytes where the node answered and someone's own answer came from
  // that host, one budget a host whatever the transport; elsewhere as where it never answered.
  if (send_for.on_word_of && answered && on_word_road_open(send_for, over.remote, true)) {
    if (!on_word_udp_send_permit(send_for, over.remote, bytes)) return std::nullopt;
    return StreamSendPermit(over.remote, bytes);
  }
  // A node whose envelopes the far end passed on is a client of that relay: what goes to it over
  // the connection goes into the relay, on the bytes all its clients share, datagrams' too.
  // So is one that spoke over it, or answered for itself at a host where another node holds a
  // socket. One answered there only from elsewhere, where no node holds the host, is a first
  // contact, below, as its datagrams are: nothing shows anyone there talks to this node.
  if (over.node_passed_on_over_it || over.node_spoke_over_it ||
      (answered && !send_for.on_word_of && socket_held_by_another(send_for.node_ids, over.remote, true))) {
    const UdpSendFor client = UdpSendFor::on_word(send_for.node_ids, OnWordOf{OnWordRoad::relay_client});
    if (!on_word_udp_send_permit(client, over.remote, bytes)) return std::nullopt;
    return StreamSendPermit(over.remote, bytes);
  }
  // A connection this node made to an address a peer named, before the node answered over it:
  // what goes over it is held as a datagram there would be, in the same bytes of that host.
  if (!first_contact_bytes_spent(over.remote, bytes)) {
    BRISEL_DEBUG("net", "stream send gate: {} bytes to {} refused (no answer over the stream, first contact spent)",
                 bytes, socket_address_to_string(over.remote));
    return std::nullopt;
  }
  // What a node's first words over a stream take is worth seeing: the budget is sized on it.
  BRISEL_DEBUG("net", "stream send gate: {} bytes to {} on the host's first-contact bytes", bytes,
               socket_address_to_string(over.remote));
  return StreamSendPermit(over.remote, bytes);
}

Address AddressFilter::key_of(const Address& address) const {
  return ip_prefix_block(max_connections_per_ip6_prefix_size_, canonical_address(address));
}

// A stream peer's fault is its own: one host's IPv6 /64 (the usual single host or LAN), never the
// admission block that every subscriber of a provider's /56 shares. An IPv4 address is its own key
// (behind a carrier-grade NAT that is still many hosts: only their new connections are refused).
Address AddressFilter::punishment_key_of(const Address& address) const {
  return ip_prefix_block(kPunishedIpv6PrefixBits, canonical_address(address));
}

void AddressFilter::reset_connection_counts() {
  std::lock_guard lock(mutex_);
  inner_.conn_count_by_ip4.clear();
  inner_.conn_count_by_ip6_prefix.clear();
}

void AddressFilter::expire_connection_times(Inner& inner, Timestamp now) const {
  for (TimesMap* table : {&inner.conn_timestamps_by_ip4, &inner.conn_timestamps_by_ip6_prefix}) {
    for (auto it = table->begin(); it != table->end();) {
      auto& times = it->second;
      std::erase_if(times, [&](Timestamp t) { return age(now, t) >= kConnectionTimeWindowUs; });
      it = times.empty() ? table->erase(it) : std::next(it);
    }
  }
}

Result<void, AddressFilterError> AddressFilter::admit_connection(const Address& address) {
  if (is_address_punished(address)) return Err(AddressFilterError::AddressPunished);
  if (auto admitted = admit_counted(address); !admitted) return admitted;
  // The punishment lives under a mutex of its own: one imposed after the check above and before
  // the count was taken would otherwise let its address in once. Checked again now that the count
  // is held, a punishment is either seen here or came after the admission (and the connection's
  // own loop ends on it).
  if (is_address_punished(address)) {
    release_connection(address);
    return Err(AddressFilterError::AddressPunished);
  }
  return {};
}

Result<void, AddressFilterError> AddressFilter::admit_counted(const Address& address) {
  const Address key = key_of(address);
  const bool v4 = key.type == AddressType::IPV4;
  std::lock_guard lock(mutex_);
  const Timestamp now = clock_();
  expire_connection_times(inner_, now);
  AddressMap& counts = v4 ? inner_.conn_count_by_ip4 : inner_.conn_count_by_ip6_prefix;
  TimesMap& times = v4 ? inner_.conn_timestamps_by_ip4 : inner_.conn_timestamps_by_ip6_prefix;
  const std::uint64_t limit = v4 ? max_connections_per_ip4_ : max_connections_per_ip6_prefix_;
  const std::string key_text = key.to_string();

  auto count_it = counts.find(key);
  const std::uint64_t count = count_it == counts.end() ? 0 : count_it->second;
  if (count > limit) BRISEL_ERROR("net", "Address filter count overflow: {}", key_text);
  if (count >= limit) {
    BRISEL_WARN("net", "Address filter count exceeded: {}", key_text);
    return Err(AddressFilterError::CountExceeded);
  }
  auto times_it = times.find(key);
  const std::size_t recent = times_it == times.end() ? 0 : times_it->second.size();
  if (recent > max_connection_frequency_per_min_) BRISEL_ERROR("net", "Address filter rate overflow: {}", key_text);
  if (recent >= max_connection_frequency_per_min_) {
    BRISEL_WARN("net", "Address filter rate exceeded: {}", key_text);
    return Err(AddressFilterError::RateExceeded);
  }
  counts[key] = count + 1;
  times[key].push_back(now);
  return {};
}

bool AddressFilter::release_connection(const Address& address) {
  const Address key = key_of(address);
  const bool v4 = key.type == AddressType::IPV4;
  std::lock_guard lock(mutex_);
  expire_connection_times(inner_, clock_());
  AddressMap& counts = v4 ? inner_.conn_count_by_ip4 : inner_.conn_count_by_ip6_prefix;
  auto it = counts.find(key);
  if (it == counts.end()) return false;
  if (it->second == 0) {
    BRISEL_ERROR("net", "Address filter count underflow: {}", key.to_string());
    counts.erase(it);
    return false;
  }
  if (it->second == 1) {
    counts.erase(it);
  } else {
    --it->second;
  }
  return true;
}

bool AddressFilter::is_address_punished(const Address& address) const {
  const Address key = punishment_key_of(address);
  std::lock_guard lock(punishment_mutex_);
  const PunishMap& punished =
      key.type == AddressType::IPV4 ? punished_.punishments_by_ip4 : punished_.punishments_by_ip6_prefix;
  return punished.contains(key);
}

void AddressFilter::punish_address(const Address& address, PunishmentCause reason) {
  const Address key = punishment_key_of(address);
  std::optional<Address> forgotten;
  {
    std::lock_guard lock(punishment_mutex_);
    PunishMap& punished =
        key.type == AddressType::IPV4 ? punished_.punishments_by_ip4 : punished_.punishments_by_ip6_prefix;
    // Bounded like the node-id table, so a peer cycling through addresses cannot grow it without
    // end; a new abuser takes the place of the oldest punishment rather than going unpunished.
    forgotten = punished.punish(key, Punishment{reason, clock_()});
  }
  if (forgotten) BRISEL_DEBUG("net", "DEBUGWARN: Punishment table full, oldest forgotten: {}", forgotten->to_string());
  BRISEL_DEBUG("net", "DEBUGWARN: Punished: {} for {}", address.to_string(), punishment_cause_name(reason));
}

void AddressFilter::punish_node_id(const NodeId& node_id, PunishmentCause reason) {
  const std::string id_text = typed_key_display(node_id);
  std::optional<NodeId> forgotten;
  {
    std::lock_guard lock(punishment_mutex_);
    forgotten = punished_.punishments_by_node_id.punish(node_id, Punishment{reason, clock_()});
  }
  // The forgotten entry's mark goes with it: no expiry would clear it any more.
  if (forgotten) {
    BRISEL_DEBUG("net", "DEBUGWARN: Punishment table full, oldest forgotten: {}", typed_key_display(*forgotten));
    if (auto node = connection_routing_table(registry_)->lookup_node_ref(*forgotten)) node->set_punishment(std::nullopt);
  }
  if (auto node = connection_routing_table(registry_)->lookup_node_ref(node_id)) node->set_punishment(reason);
  BRISEL_DEBUG("net", "DEBUGWARN: Punished: {} for {}", id_text, punishment_cause_name(reason));
}

bool AddressFilter::is_node_id_punished(const NodeId& node_id) const {
  std::lock_guard lock(punishment_mutex_);
  return punished_.punishments_by_node_id.contains(node_id);
}

// No per-node usage counts are kept beside the address filter's tables: nothing here reads one; a
// routing-table entry's own reference count keeps it while it is in use.
//
// A flood of fresh keys leaves a full table that expires all at once an hour later: only the
// tables' own erasures happen under the punishment mutex; the routing-table marks are cleared, and
// one line logged, after it is let go, so no receive thread waits on a walk of the routing table.
void AddressFilter::address_filter_task_routine() {
  {
    std::lock_guard lock(mutex_);
    expire_connection_times(inner_, clock_());
  }
  Forgiven forgiven;
  {
    std::lock_guard lock(punishment_mutex_);
    forgiven = expire_punishments(punished_, clock_());
  }
  if (forgiven.addresses == 0 && forgiven.node_ids.empty()) return;
  BRISEL_WARN("net", "Forgiving {} punished addresses and {} punished node ids", forgiven.addresses,
              forgiven.node_ids.size());
  auto routing_table = connection_routing_table(registry_);
  for (const NodeId& id : forgiven.node_ids) {
    auto node = routing_table->lookup_node_ref(id);
    // Punished again since the tick let go of the table: that punishment's mark stays.
    if (node && !is_node_id_punished(id)) node->set_punishment(std::nullopt);
  }
}

AddressFilter::Forgiven AddressFilter::expire_punishments(Punishments& punished, Timestamp now) const {
  const TimestampDuration limit = punishment_duration_min_ * 60'000'000ULL;
  Forgiven out;
  for (PunishMap* table : {&punished.punishments_by_ip4, &punished.punishments_by_ip6_prefix}) {
    for (const Address& key : table->expired(now, limit)) out.addresses += table->erase(key) ? 1 : 0;
  }
  out.node_ids = punished.punishments_by_node_id.expired(now, limit);
  for (const NodeId& id : out.node_ids) punished.punishments_by_node_id.erase(id);
  return out;
}

std::uint64_t AddressFilter::connection_count(const Address& address) const {
  const Address key = key_of(address);
  std::lock_guard lock(mutex_);
  const AddressMap& counts = key.type == AddressType::IPV4 ? inner_.conn_count_by_ip4 : inner_.conn_count_by_ip6_prefix;
  auto it = counts.find(key);
  return it == counts.end() ? 0 : it->second;
}

std::size_t AddressFilter::admission_time_count(const Address& address) const {
  const Address key = key_of(address);
  std::lock_guard lock(mutex_);
  const TimesMap& times =
      key.type == AddressType::IPV4 ? inner_.conn_timestamps_by_ip4 : inner_.conn_timestamps_by_ip6_prefix;
  auto it = times.find(key);
  return it == times.end() ? 0 : it->second.size();
}

std::size_t AddressFilter::punished_address_count() const {
  std::lock_guard lock(punishment_mutex_);
  return punished_.punishments_by_ip4.size() + punished_.punishments_by_ip6_prefix.size();
}

std::size_t AddressFilter::punished_node_id_count() const {
  std::lock_guard lock(punishment_mutex_);
  return punished_.punishments_by_node_id.size();
}

}  // namespace brisel
