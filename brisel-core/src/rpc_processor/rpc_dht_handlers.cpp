// The DHT questions and statements this node answers: GetValue, SetValue, WatchValue,
// InspectValue and ValueChanged. Each question is refused over this node's private routes and
// when the node does not offer the DHT; the store is consulted only when the node knows fewer
// than `consensus_width` peers closer to the key. Each source address has a budget of questions
// handled, spent before the store is touched (routed and relayed questions each in budgets of their
// own). A short question over UDP can draw a long answer to
// a forged source: answers to UDP questions that would leave larger than the question came are
// limited per source and overall, and to a source that has not answered this node there none
// leaves larger than three times its question (a long one gives way to a short answer that
// asks for a stream).
#include <fmt/format.h>

#include "brisel-core/src/component_lookup.hpp"
#include "brisel-core/src/crypto/compression.hpp"
#include "brisel-core/src/crypto/crypto.hpp"
#include "brisel-core/src/crypto/envelope/envelope.hpp"
#include "brisel-core/src/logging/duration_recorder.hpp"
#include "brisel-core/src/logging/log_key.hpp"
#include "brisel-core/src/logging/timed_operations.hpp"
#include "brisel-core/src/network_manager/network_manager_statement_api.hpp"
#include "brisel-core/src/rpc_processor/rpc_processor.hpp"
#include "brisel-core/src/storage_manager/storage_manager_rpc_api.hpp"
#include "brisel-core/src/storage_manager/types/value_text.hpp"
#include "brisel-core/src/types/key_text.hpp"

namespace brisel {
namespace {

const Capability kDhtCapability("DHTV");

std::vector<Capability> dht_capabilities() { return {kDhtCapability}; }

bool offers_dht(const PeerInfoPtr& own) {
  if (!own) return false;
  const auto& caps = own->node_info.capabilities;
  return std::find(caps.begin(), caps.end(), kDhtCapability) != caps.end();
}

std::string value_text_part(const std::optional<SignedValueData>& v) { return v ? signed_value_data_text(*v) : std::string(); }

// The block a write is credited to in the store's shares between creators. A write over a safety
// route arrives from a last hop its writer chose (any of the network's nodes, or many addresses of
// one IPv6 block): routed writes all count as one block, so together they hold one block's share.
// No address can be named by it: it is not an address's text.
constexpr std::string_view kRoutedCreatorBlock = "routed";
// Likewise every direct UDP write from a source that has not answered this node there: a source
// is forged at will, and each forged one would otherwise be a block of one, lighter than any real
// block, so the real blocks would always be the heaviest and give up their records first.
constexpr std::string_view kUnverifiedCreatorBlock = "unverified";

bool unverified_udp_source(const RPCProcessor& rpc, const RPCMessageHeaderDetail& detail) {
  const auto* direct = std::get_if<RPCMessageHeaderDetailDirect>(&detail);
  if (!direct || direct->flow.remote.protocol_type != ProtocolType::UDP) return false;
  if (address_is_loopback(direct->flow.remote.socket_address.address)) return false;
  return !rpc.has_answered_at(direct->envelope.sender_id(), direct->flow.remote.socket_address);
}

std::string creator_block(const RPCProcessor& rpc, const RPCMessageHeaderDetail& detail) {
  if (!std::holds_alternative<RPCMessageHeaderDetailDirect>(detail)) return std::string(kRoutedCreatorBlock);
  if (unverified_udp_source(rpc, detail)) return std::string(kUnverifiedCreatorBlock);
  return sender_address_block(detail);
}

// The block a watch holds its record's public places under: its source's address block (a UDP
// source only once it answered this node there, as the watch is refused before), or, over a
// route, the one block of every routed watch, whose last hop is the watcher's choice.
std::string watch_source_block(const RPCMessageHeaderDetail& detail) {
  if (!std::holds_alternative<RPCMessageHeaderDetailDirect>(detail)) return std::string(kRoutedCreatorBlock);
  return sender_address_block(detail);
}

// The node a write (or a transaction's begin) counts under within its block. A direct one: its
// sender. A routed one: not the last hop, which the writer picks (a busy hop, such as the one the
// messenger's routes share, would be the heaviest node of "routed" and give up its records
// first), but the record itself, so that among routed records the least recently used goes.
NodeId creator_node(const RPCMessageHeaderDetail& detail, const OpaqueRecordKey& key) {
  if (std::holds_alternative<RPCMessageHeaderDetailDirect>(detail)) return direct_detail(detail).envelope.sender_id();
  return NodeId{key.kind, BareNodeId(key.value.view())};
}

// The node a transaction's begin counts under within its block. Direct: its sender. Routed: not
// the last hop the asker picked (the groups within "routed" would be hops, and the busiest, such
// as the messenger's, would give up its transactions first), but the signing writer: keys cost
// nothing, so a flood of them makes many groups of one, none heavier than an honest writer's.
NodeId transaction_asker(const RPCMessageHeaderDetail& detail, const MemberId& signer) {
  if (std::holds_alternative<RPCMessageHeaderDetailDirect>(detail)) return direct_detail(detail).envelope.sender_id();
  return NodeId{signer.kind, BareNodeId(signer.value.view())};
}

}  // namespace

// Steps every DHT question takes first: not over one of this node's private routes, and the DHT
// on offer in the message's routing domain. Nothing when the question goes on.
std::optional<NetworkResult<void>> RPCProcessor::dht_question_gate(const RPCMessage& message,
                                                                   std::string_view private_route_text) {
  if (std::holds_alternative<RPCMessageHeaderDetailPrivateRouted>(message.header.detail)) {
    return NetworkResult<void>::invalid_message(std::string(private_route_text));
  }
  auto table = required_component_as<RPCRoutingTableAccess>(registry());
  const RoutingDomain domain = header_routing_domain(message.header);
  if (!offers_dht(table->own_peer_info(domain))) return NetworkResult<void>::service_unavailable("dht is not available");
  // Every question costs record locks, store reads, signature checks and perhaps a commit, whatever
  // its answer's size: each source has a budget of them. The flow's source is not always the
  // asker: a routed question comes from a last hop its sender chose, and whatever this node's
  // relay passes on comes from the relay. Each kind has budgets of its own, so that a hostile
  // sender over a hop or over this node's relay never spends the budget of that node's own
  // questions, and no direct asker spends theirs.
  // Loopback sources are processes of this machine, which the budget cannot keep out anyway (and
  // nodes under test, all on one address).
  const RPCMessageHeaderDetailDirect& direct = direct_detail(message.header.detail);
  const PeerAddress& remote = direct.flow.remote;
  const Address& source = remote.socket_address.address;
  bool allowed = address_is_loopback(source);
  if (!allowed) {
    SourceBudget* budget = &dht_question_budget_;
    if (std::holds_alternative<RPCMessageHeaderDetailSafetyRouted>(message.header.detail)) {
      // A last hop's datagram source is only its claim: a forger could otherwise send its own
      // routes' questions "from" a hop that honest senders' routes end at and spend that hop's
      // budget without the hop passing on anything. Only a hop that answered this node at that
      // address (or a stream's) spends its own; the rest share a table apart.
      budget = source_shown(direct) ? &routed_dht_question_budget_ : &unshown_hop_dht_question_budget_;
    } else if (is_own_relay_flow(registry(), remote)) {
      budget = &relayed_dht_question_budget_;
    } else if (!source_shown(direct)) {
      // Likewise a direct question's datagram source: fresh ids forging an honest node's address
      // would spend that node's budget and have its own questions refused. Only a sender that
      // answered this node there (or a stream's) spends its source's own entry.
      budget = &unshown_dht_question_budget_;
    }
    std::lock_guard lock(dht_question_budget_mutex_);
    allowed = budget->try_spend(source, clock_());
  }
  if (!allowed) {
    BRISEL_DEBUG(kRpcTarget, "dht question dropped from {}: over the question budget of its source",
                 source_prefix_of(source, 32, 64).to_string());
    return NetworkResult<void>::service_unavailable("over the dht question budget");
  }
  return std::nullopt;
}

// The rate guards against reflection: a UDP source can be forged, and a short question drawing a
// long answer would turn this node against the forged address. An answer that leaves no larger
// than its question came reflects nothing, and is never held back: a writer sending values to one
// node faster than the rate (a transaction's Sets) must have every answer.
bool RPCProcessor::dht_answer_allowed(const RPCMessage& request, ByteView answer_body) {
  const auto* direct = std::get_if<RPCMessageHeaderDetailDirect>(&request.header.detail);
  if (!direct || direct->flow.remote.protocol_type != ProtocolType::UDP) return true;
  if (direct->envelope_len != 0) {
    // The bound first; the exact envelope size only when the bound says it might be larger.
    if (ENV0_MIN_ENVELOPE_SIZE + compressed_size_bound(answer_body.size()) <= direct->envelope_len) return true;
    if (ENV0_MIN_ENVELOPE_SIZE + compress_prepend_size(answer_body).size() <= direct->envelope_len) return true;
  }
  const std::string source = direct->flow.remote.socket_address.address.to_string();
  // As for FindNode: sources that are only claims spend a rate apart from the shown askers'.
  RateWindowLimiter& limiter = source_shown(*direct) ? dht_answer_limiter_ : unshown_dht_answer_limiter_;
  if (limiter.allow(source)) return true;
  BRISEL_DEBUG(kRpcTarget, "dht answer dropped for {}: over the answer rate ({} dropped so far)", source,
               limiter.refused());
  return false;
}

bool answer_envelope_fits(ByteView body, std::size_t max_envelope) {
  if (ENV0_MIN_ENVELOPE_SIZE + compressed_size_bound(body.size()) <= max_envelope) return true;
  return ENV0_MIN_ENVELOPE_SIZE + compress_prepend_size(body).size() <= max_envelope;
}

std::optional<std::size_t> RPCProcessor::unverified_answer_bound(const RPCMessage& request) const {
  const auto* direct = std::get_if<RPCMessageHeaderDetailDirect>(&request.header.detail);
  if (!direct || direct->flow.remote.protocol_type != ProtocolType::UDP || direct->envelope_len == 0) return std::nullopt;
  // Loopback sources are processes of this machine (and nodes under test), as for the question budget.
  if (address_is_loopback(direct->flow.remote.socket_address.address)) return std::nullopt;
  // Through a relay the asker names, its answers there show only that it reads there: the relay,
  // which never asked, carries the answer, and the send gate holds it to what the asker sent.
  const bool into_relay = direct->sender_noderef && [&] {
    const PeerInfoPtr info = direct->sender_noderef->peer_info(direct->routing_domain);
    return info && node_info_names_relay_at(info->node_info, direct->flow.remote.socket_address);
  }();
  if (!into_relay && answered_for_itself_at(direct->envelope.sender_id(), direct->flow.remote)) return std::nullopt;
  const std::size_t own = std::size_t{kUnverifiedAnswerFactor} * direct->envelope_len;
  // The send path holds the asker at the address to the same factor of everything it sent from
  // there, this question included, less what already went to it there (a ping of its new entry):
  // the answer is made to fit what it will let go, or it would be counted against it and dropped.
  const auto credit = required_component_as<RPCNetworkAccess>(registry())->unanswered_send_credit(
      direct->envelope.sender_id(), direct->flow.remote);
  return credit ? std::min<std::size_t>(own, *credit) : own;
}

bool RPCProcessor::answered_for_itself_at(const NodeId& node, const PeerAddress& at) const {
  if (!has_answered_at(node, at.socket_address)) return false;
  auto network = lookup_component_as<RPCNetworkAccess>(registry());
  return !network || network->holds_socket_at(node, at);
}

bool RPCProcessor::routed_dht_answer_allowed(const RPCMessage& request) {
  const RPCMessageHeaderDetailDirect* direct = nullptr;
  if (const auto* safety = std::get_if<RPCMessageHeaderDetailSafetyRouted>(&request.header.detail)) {
    direct = &safety->direct;
  } else if (const auto* priv = std::get_if<RPCMessageHeaderDetailPrivateRouted>(&request.header.detail)) {
    direct = &priv->direct;
  }
  // Whatever the last hop came over: the answer goes to the reply route's first hop, which the asker
  // names, so a stream shows only the last hop, not that the first hop asked for anything.
  if (!direct) return true;
  if (address_is_loopback(direct->flow.remote.socket_address.address)) return true;
  // Keyed on the last hop's host (an IPv4 address, an IPv6 /64), as the routed question budget is:
  // every address of a /64 is one host, which would otherwise have a rate at each of them.
  const std::string source = "routed " + source_prefix_of(direct->flow.remote.socket_address.address, 32, 64).to_string();
  // A total of their own, apart from the direct answers': the asker names where a routed answer
  // goes and mints its routes, so forged routed questions must not use up the rate that answered
  // askers' direct answers have. A last hop not shown at its source (a forgeable datagram's claim)
  // spends a table apart from the hops that answered this node there.
  RateWindowLimiter& limiter = source_shown(*direct) ? routed_dht_answer_limiter_ : unshown_hop_dht_answer_limiter_;
  if (limiter.allow(source)) return true;
  BRISEL_DEBUG(kRpcTarget, "routed dht answer dropped for {}: over the answer rate", source);
  return false;
}

bool dht_answer_asks_for_stream(const RPCAnswerDetail& answer) {
  if (const auto* a = std::get_if<RPCOperationGetValueA>(&answer.value)) {
    return !a->accepted && a->peers.empty() && !a->value && !a->descriptor;
  }
  if (const auto* a = std::get_if<RPCOperationSetValueA>(&answer.value)) {
    return !a->accepted && a->peers.empty() && !a->value && !a->need_descriptor;
  }
  if (const auto* a = std::get_if<RPCOperationInspectValueA>(&answer.value)) {
    return !a->accepted && a->peers.empty() && a->seqs.empty() && !a->descriptor;
  }
  if (const auto* a = std::get_if<RPCOperationWatchValueA>(&answer.value)) {
    return !a->accepted && a->peers.empty() && a->duration == 0 && a->watch_id == 0;
  }
  return false;
}

std::optional<RPCAnswer> dht_stream_ask_form(const RPCAnswer& answer) {
  auto wrap = [](auto made) -> std::optional<RPCAnswer> {
    if (!made) return std::nullopt;
    return RPCAnswer{RPCAnswerDetail{std::move(*made)}};
  };
  const auto& detail = answer.detail.value;
  if (std::holds_alternative<RPCOperationGetValueA>(detail)) {
    return wrap(RPCOperationGetValueA::create(false, std::nullopt, {}, std::nullopt));
  }
  if (std::holds_alternative<RPCOperationSetValueA>(detail)) {
    return wrap(RPCOperationSetValueA::create(false, false, std::nullopt, {}));
  }
  if (std::holds_alternative<RPCOperationInspectValueA>(detail)) {
    return wrap(RPCOperationInspectValueA::create(false, {}, {}, std::nullopt));
  }
  if (std::holds_alternative<RPCOperationWatchValueA>(detail)) {
    return wrap(RPCOperationWatchValueA::create(false, 0, {}, 0));
  }
  return std::nullopt;
}

// ---- GetValue ----

boost::asio::awaitable<RPCResult<NetworkResult<void>>> RPCProcessor::process_get_value_q(RPCMessage message) {
  if (auto gate = dht_question_gate(message, "not processing get value request over private route")) co_return *gate;
  const auto* question = std::get_if<RPCQuestion>(&message.operation.kind.value);
  if (!question) co_return Err(RPCError::internal("not a question"));
  const auto* q = std::get_if<RPCOperationGetValueQ>(&question->detail.value);
  if (!q) co_return Err(RPCError::internal("not a getvalue question"));
  const OpaqueRecordKey key = q->key;
  const ValueSubkey subkey = q->subkey;
  const bool want_descriptor = q->want_descriptor;
  const RoutingDomain domain = header_routing_domain(message.header);
  auto table = required_component_as<RPCRoutingTableAccess>(registry());
  auto closer = table->find_closer_peers(domain, as_typed_coordinate(key), dht_capabilities());
  if (!closer.is_value()) co_return closer.template cast<void>();
  const std::string sender = typed_key_display(direct_detail(message.header.detail).envelope.sender_id());
  BRISEL_DEBUG_K(kDhtTarget, log_key(), "IN <=== GetValueQ({} #{}{}) <== {}", typed_key_display(key), subkey,
                 want_descriptor ? " +wantdesc" : "", sender);
  const bool accepted = closer->size() < dht_.consensus_width;
  std::optional<SignedValueData> value;
  std::optional<SignedValueDescriptor> descriptor;
  if (accepted) {
    // A node without a storage manager (or one not started) answers as one not initialized.
    auto storage = lookup_component_as<StorageManagerRPCAPI>(registry());
    auto remote = storage ? storage->remote_record_store() : std::nullopt;
    if (!remote) co_return Err(rpc_error_internal_from_api_error(BriselAPIError::not_initialized()));
    auto got = co_await remote->get_subkey(key, subkey, want_descriptor);
    if (!got) co_return Err(rpc_error_internal_from_api_error(got.error()));
    if (*got) {
      const auto& stored_value = (*got)->value;
      const auto& stored_descriptor = (*got)->descriptor;
      if (stored_value && *stored_value) value = **stored_value;
      if (stored_descriptor && *stored_descriptor) descriptor = **stored_descriptor;
    }
  }
  if (log_enabled(LogLevel::Debug, kDhtTarget)) {
    BRISEL_DEBUG_K(kDhtTarget, log_key(), "IN ===> GetValueA({} #{}{}{}{} peers={}) ==> {}", typed_key_display(key),
                   subkey, value_text_part(value), accepted ? " +accept" : "", descriptor ? " +desc" : "",
                   closer->size(), sender);
  }
  auto a = RPCOperationGetValueA::create(accepted, std::move(value), std::move(*closer), std::move(descriptor));
  if (!a) co_return Err(std::move(a.error()));
  RPCAnswer out{RPCAnswerDetail{std::move(*a)}};
  co_return co_await answer_dht(std::move(message), std::move(out));
}

// ---- SetValue ----

boost::asio::awaitable<RPCResult<NetworkResult<void>>> RPCProcessor::process_set_value_q(RPCMessage message) {
  if (auto gate = dht_question_gate(message, "not processing set value request over private route")) co_return *gate;
  const auto* question = std::get_if<RPCQuestion>(&message.operation.kind.value);
  if (!question) co_return Err(RPCError::internal("not a question"));
  const auto* q = std::get_if<RPCOperationSetValueQ>(&question->detail.value);
  if (!q) co_return Err(RPCError::internal("not a setvalue question"));
  const OpaqueRecordKey key = q->key;
  const ValueSubkey subkey = q->subkey;
  auto value = std::make_shared<const SignedValueData>(q->value);
  std::optional<SignedValueDescriptor> descriptor = q->descriptor;
  auto reply_to = reply_destination(message);
  if (!reply_to.is_value()) co_return reply_to.template cast<void>();
  auto table = required_component_as<RPCRoutingTableAccess>(registry());
  auto target = destination_target(*reply_to, table->route_store().get());
  if (!target) co_return Err(std::move(target.error()));
  const RoutingDomain domain = header_routing_domain(message.header);
  auto closer = table->find_closer_peers(domain, as_typed_coordinate(key), dht_capabilities());
  if (!closer.is_value()) co_return closer.template cast<void>();
  const std::string sender = typed_key_display(direct_detail(message.header.detail).envelope.sender_id());
  BRISEL_DEBUG_K(kDhtTarget, log_key(), "IN <=== SetValueQ({} #{} {}{}) <== {}", typed_key_display(key), subkey,
                 signed_value_data_text(*value), descriptor ? " +desc" : "", sender);
  const bool accepted = closer->size() < dht_.consensus_width;
  bool need_descriptor = false;
  std::optional<SignedValueData> returned;
  if (accepted) {
    // A node without a storage manager (or one not started) answers as one not initialized.
    auto storage = lookup_component_as<StorageManagerRPCAPI>(registry());
    auto remote = storage ? storage->remote_record_store() : std::nullopt;
    if (!remote) co_return Err(rpc_error_internal_from_api_error(BriselAPIError::not_initialized()));
    Target writer_target(std::move(target->value));
    RecordCreator creator{creator_node(message.header.detail, key), creator_block(*this, message.header.detail)};
    auto stored = co_await inbound_set_value(*remote, *crypto(), key, subkey, std::move(value),
                                             std::move(descriptor), std::move(writer_target), std::move(creator));
    if (!stored) co_return Err(rpc_error_internal_from_api_error(stored.error()));
    if (!stored->is_value()) co_return stored->template cast<void>();
    switch ((*stored)->kind) {
      case InboundSetValueResult::Kind::Stored: break;
      case InboundSetValueResult::Kind::CurrentValue: returned = *(*stored)->current_value; break;
      case InboundSetValueResult::Kind::NeedDescriptor: need_descriptor = true; break;
    }
  }
  if (log_enabled(LogLevel::Debug, kDhtTarget)) {
    BRISEL_DEBUG_K(kDhtTarget, log_key(), "IN ===> SetValueA({} #{}{}{}{} peers={}) ==> {}", typed_key_display(key),
                   subkey, accepted ? " +accept" : "", need_descriptor ? " +needdesc" : "",
                   returned ? " " + signed_value_data_text(*returned) : std::string(), closer->size(), sender);
  }
  auto a = RPCOperationSetValueA::create(accepted, need_descriptor, std::move(returned), std::move(*closer));
  if (!a) co_return Err(std::move(a.error()));
  RPCAnswer out{RPCAnswerDetail{std::move(*a)}};
  co_return co_await answer_dht(std::move(message), std::move(out));
}

// ---- WatchValue ----

boost::asio::awaitable<RPCResult<NetworkResult<void>>> RPCProcessor::process_watch_value_q(RPCMessage message) {
  using Out = NetworkResult<void>;
  if (std::holds_alternative<RPCMessageHeaderDetailPrivateRouted>(message.header.detail)) {
    co_return network_result_invalid_message("not processing watch value request over private route");
  }
  {
    auto table = required_component_as<RPCRoutingTableAccess>(registry());
    if (!offers_dht(table->own_peer_info(header_routing_domain(message.header)))) {
      co_return Out::service_unavailable("DHTV capability is not available");
    }
  }
  const auto* question = std::get_if<RPCQuestion>(&message.operation.kind.value);
  if (!question) co_return network_result_invalid_message("not a question");
  const auto* q = std::get_if<RPCOperationWatchValueQ>(&question->detail.value);
  if (!q) co_return network_result_invalid_message("not a watchvalue question");
  if (auto gate = dht_question_gate(message, "not processing watch value request over private route")) co_return *gate;
  const OpaqueRecordKey key = q->key;
  const ValueSubkeyRangeSet subkeys = q->subkeys;
  const TimestampDuration duration = q->duration;
  const std::uint32_t count = q->count;
  const std::optional<std::uint64_t> watch_id = q->watch_id;
  if (!message.opt_signer) co_return network_result_invalid_message("WatchValueQ must be signed");
  auto crypto = this->crypto();
  auto watcher = hash_digest_from_bytes(*crypto, *message.opt_signer);
  if (!watcher) co_return network_result_invalid_message("could not generate member id for watcher public key");
  auto reply_to = reply_destination(message);
  if (!reply_to.is_value()) co_return reply_to.template cast<void>();
  auto table = required_component_as<RPCRoutingTableAccess>(registry());
  auto target = destination_target(*reply_to, table->route_store().get());
  if (!target) co_return Err(std::move(target.error()));
  const std::string sender = typed_key_display(direct_detail(message.header.detail).envelope.sender_id());
  BRISEL_DEBUG_K(kDhtTarget, log_key(), "IN <=== WatchValueQ({}{} {}@{}+{}) <== {} (watcher={})",
                 watch_id ? fmt::format("id={} ", *watch_id) : std::string(), typed_key_display(key),
                 debug_form(subkeys), format_duration(duration), count, sender, typed_key_display(*watcher));
  // A watch has every later change of the record sent where it names, at no further cost to its
  // placer: over UDP it is placed (or renewed) only for an asker that has answered this node at
  // the question's source, as a long answer is sent there only then. Any other asker gets the
  // short answer that asks for a stream, where the source is shown by the connection itself.
  // Routed and stream watches are placed as ever; a cancel places nothing.
  if (count != 0 && unverified_udp_source(*this, message.header.detail)) {
    BRISEL_DEBUG_K(kDhtTarget, log_key(), "WatchValueQ refused: {} has not answered this node at {}", sender,
                   direct_detail(message.header.detail).flow.remote.socket_address.address.to_string());
    BRISEL_DEBUG_K(kDhtTarget, log_key(), "IN ===> WatchValueA(id=0 {} #{} @{} peers=0) ==> {}", typed_key_display(key),
                   debug_form(subkeys), format_duration(0), sender);
    auto refused = RPCOperationWatchValueA::create(false, 0, {}, 0);
    if (!refused) co_return Err(std::move(refused.error()));
    RPCAnswer out{RPCAnswerDetail{std::move(*refused)}};
    co_return co_await answer_dht(std::move(message), std::move(out));
  }
  auto closer = table->find_closer_peers(header_routing_domain(message.header), as_typed_coordinate(key),
                                         dht_capabilities());
  if (!closer.is_value()) co_return closer.template cast<void>();
  // The store ends watches by the monotonic clock; the span is turned into a point on it, and
  // back, so a wall clock set back neither shortens new watches nor cancels renewals.
  Timestamp expiration = 0;
  if (duration != 0) {
    const Timestamp now = get_monotonic_timestamp();
    expiration = now > std::numeric_limits<Timestamp>::max() - duration ? std::numeric_limits<Timestamp>::max()
                                                                         : now + duration;
  }
  bool accepted = false;
  std::uint64_t answer_id = watch_id.value_or(0);
  Timestamp end = 0;
  if (closer->size() >= dht_.consensus_width) {
    BRISEL_DEBUG_K(kRpcTarget, log_key(), "Not close enough for watch value");
  } else {
    accepted = true;
    // A node without a storage manager (or one not started) answers as one not initialized.
    auto storage = lookup_component_as<StorageManagerRPCAPI>(registry());
    auto remote = storage ? storage->remote_record_store() : std::nullopt;
    if (!remote) co_return Err(rpc_error_internal_from_api_error(BriselAPIError::not_initialized()));
    std::optional<Flow> flow;
    if (const auto* direct = std::get_if<RPCMessageHeaderDetailDirect>(&message.header.detail)) flow = direct->flow;
    InboundWatchParameters params{subkeys, expiration, count, *watcher, Target(std::move(target->value)), std::move(flow),
                                  watch_source_block(message.header.detail)};
    auto outcome = co_await inbound_watch_value(*remote, *crypto, key, std::move(params), watch_id);
    if (!outcome) co_return Err(rpc_error_internal_from_api_error(outcome.error()));
    if (!outcome->is_value()) co_return outcome->template cast<void>();
    if (const auto* added = std::get_if<InboundWatchOutcome::Added>(&(*outcome)->value)) {
      answer_id = added->id;
      end = added->expiration;
    } else if (const auto* updated = std::get_if<InboundWatchOutcome::Updated>(&(*outcome)->value)) {
      end = updated->expiration;
    }
  }
  TimestampDuration answer_duration = 0;
  if (end != 0) {
    const Timestamp now = get_monotonic_timestamp();
    answer_duration = end > now ? end - now : 0;
  }
  if (log_enabled(LogLevel::Debug, kDhtTarget)) {
    BRISEL_DEBUG_K(kDhtTarget, log_key(), "IN ===> WatchValueA({}id={} {} #{} @{} peers={}) ==> {}",
                   accepted ? "+accept " : "", answer_id, typed_key_display(key), debug_form(subkeys),
                   format_duration(answer_duration), closer->size(), sender);
  }
  auto a = RPCOperationWatchValueA::create(accepted, answer_duration, std::move(*closer), answer_id);
  if (!a) co_return Err(std::move(a.error()));
  RPCAnswer out{RPCAnswerDetail{std::move(*a)}};
  co_return co_await answer_dht(std::move(message), std::move(out));
}

// ---- InspectValue ----

boost::asio::awaitable<RPCResult<NetworkResult<void>>> RPCProcessor::process_inspect_value_q(RPCMessage message) {
  if (auto gate = dht_question_gate(message, "not processing inspect value request over private route")) co_return *gate;
  const auto* question = std::get_if<RPCQuestion>(&message.operation.kind.value);
  if (!question) co_return Err(RPCError::internal("not a question"));
  const auto* q = std::get_if<RPCOperationInspectValueQ>(&question->detail.value);
  if (!q) co_return Err(RPCError::internal("not an inspectvalue question"));
  const OpaqueRecordKey key = q->key;
  ValueSubkeyRangeSet subkeys = q->subkeys;
  const bool want_descriptor = q->want_descriptor;
  auto table = required_component_as<RPCRoutingTableAccess>(registry());
  auto closer = table->find_closer_peers(header_routing_domain(message.header), as_typed_coordinate(key),
                                         dht_capabilities());
  if (!closer.is_value()) co_return closer.template cast<void>();
  const std::string sender = typed_key_display(direct_detail(message.header.detail).envelope.sender_id());
  BRISEL_DEBUG_K(kDhtTarget, log_key(), "IN <=== InspectValueQ({} {}{}) <== {}", typed_key_display(key),
                 debug_form(subkeys), want_descriptor ? " +wantdesc" : "", sender);
  const bool accepted = closer->size() < dht_.consensus_width;
  ValueSeqNumList seqs;
  std::optional<SignedValueDescriptor> descriptor;
  if (accepted) {
    // A node without a storage manager (or one not started) answers as one not initialized.
    auto storage = lookup_component_as<StorageManagerRPCAPI>(registry());
    auto remote = storage ? storage->remote_record_store() : std::nullopt;
    if (!remote) co_return Err(rpc_error_internal_from_api_error(BriselAPIError::not_initialized()));
    if (subkeys.empty()) subkeys.insert_range(0, ~ValueSubkey{0});
    auto inspected = co_await remote->inspect_record(key, subkeys);
    if (!inspected) co_return Err(rpc_error_internal_from_api_error(inspected.error()));
    if (*inspected && !(*inspected)->subkeys().empty()) {
      seqs = (*inspected)->seqs();
      if (want_descriptor && (*inspected)->opt_descriptor() && *(*inspected)->opt_descriptor()) {
        descriptor = **(*inspected)->opt_descriptor();
      }
    }
  }
  if (log_enabled(LogLevel::Debug, kDhtTarget)) {
    BRISEL_DEBUG_K(kDhtTarget, log_key(), "IN ===> InspectValueA({} {}{} peers={}) ==> {} seqs:{}",
                   typed_key_display(key), accepted ? " +accept" : "", descriptor ? " +desc" : "", closer->size(),
                   sender, format_seq_list(seqs));
  }
  auto a = RPCOperationInspectValueA::create(accepted, std::move(seqs), std::move(*closer), std::move(descriptor));
  if (!a) co_return Err(std::move(a.error()));
  RPCAnswer out{RPCAnswerDetail{std::move(*a)}};
  co_return co_await answer_dht(std::move(message), std::move(out));
}

// ---- ValueChanged ----

boost::asio::awaitable<RPCResult<NetworkResult<void>>> RPCProcessor::process_value_changed(RPCMessage message) {
  using Out = NetworkResult<void>;
  const auto* statement = std::get_if<RPCStatement>(&message.operation.kind.value);
  if (!statement) co_return Out::invalid_message("not a statement");
  const auto* s = std::get_if<RPCOperationValueChanged>(&statement->detail.value);
  if (!s) co_return Out::invalid_message("not a value changed statement");
  NodeId inbound_node_id;
  if (const auto* direct = std::get_if<RPCMessageHeaderDetailDirect>(&message.header.detail)) {
    inbound_node_id = direct->envelope.sender_id();
  } else if (std::holds_alternative<RPCMessageHeaderDetailSafetyRouted>(message.header.detail)) {
    co_return Out::invalid_message("not processing value change over only a safety route");
  } else {
    const auto& routed = std::get<RPCMessageHeaderDetailPrivateRouted>(message.header.detail);
    auto id = hash_digest_from_bytes(*crypto(), routed.remote_safety_route);
    if (!id) co_return Err(rpc_error_internal_from_api_error(id.error()));
    inbound_node_id = NodeId{id->kind, BareNodeId(id->value.view())};
  }
  const std::string sender = typed_key_display(direct_detail(message.header.detail).envelope.sender_id());
  BRISEL_DEBUG_K(kDhtTarget, log_key(), "IN <== ValueChanged(id={} {} #{}+{}{}) from {} <= {}", s->watch_id,
                 typed_key_display(s->key), debug_form(s->subkeys), s->count,
                 s->value ? signed_value_data_text(*s->value) : std::string(), typed_key_display(inbound_node_id),
                 sender);
  auto storage = lookup_component_as<StorageManagerRPCAPI>(registry());
  if (!storage) co_return Err(rpc_error_internal_from_api_error(BriselAPIError::not_initialized()));
  std::shared_ptr<const SignedValueData> value;
  if (s->value) value = std::make_shared<const SignedValueData>(*s->value);
  auto changed = co_await storage->inbound_value_changed(s->key, s->subkeys, s->count, std::move(value),
                                                        inbound_node_id, s->watch_id);
  if (!changed) co_return Err(rpc_error_internal_from_api_error(changed.error()));
  co_return std::move(*changed);
}

}  // namespace brisel

namespace brisel {
namespace {

std::string_view transact_command_kind_text(TransactCommandKind command) {
  return transact_command_text(static_cast<DHTTransactCommand>(static_cast<std::uint16_t>(command)));
}

TimestampDuration remaining_until(Timestamp expiration) {
  const Timestamp now = get_monotonic_timestamp();
  return expiration > now ? expiration - now : 0;
}

std::string transact_value_part(const std::shared_ptr<const SignedValueData>& value) {
  return value ? " " + signed_value_data_text(*value) : std::string();
}

}  // namespace

// ---- TransactBegin ----

boost::asio::awaitable<RPCResult<NetworkResult<void>>> RPCProcessor::process_transact_begin_q(RPCMessage message) {
  using Out = NetworkResult<void>;
  if (auto gate = dht_question_gate(message, "not processing transact value request over private route")) co_return *gate;
  const auto* question = std::get_if<RPCQuestion>(&message.operation.kind.value);
  if (!question) co_return Out::invalid_message("not a question");
  const auto* q = std::get_if<RPCOperationTransactBeginQ>(&question->detail.value);
  if (!q) co_return Out::invalid_message("not a transactbegin question");
  const OpaqueRecordKey key = q->key;
  std::optional<SignedValueDescriptor> offered = q->descriptor;
  const bool want_descriptor = q->want_descriptor;
  if (!message.opt_signer) co_return Out::invalid_message("transact begin requires signer");
  auto signer = hash_digest_from_bytes(*crypto(), *message.opt_signer);
  if (!signer) co_return Out::invalid_message("could not generate member id for signer public key");
  auto table = required_component_as<RPCRoutingTableAccess>(registry());
  auto closer = table->find_closer_peers(header_routing_domain(message.header), as_typed_coordinate(key),
                                         dht_capabilities());
  if (!closer.is_value()) co_return closer.template cast<void>();
  // Named in the log lines: the sending node of a direct question, the remote safety route of a
  // routed one (its last hop is only a relay the asker chose).
  const auto* routed = std::get_if<RPCMessageHeaderDetailSafetyRouted>(&message.header.detail);
  const std::string sender = routed ? typed_key_display(routed->remote_safety_route)
                                    : typed_key_display(direct_detail(message.header.detail).envelope.sender_id());
  if (log_enabled(LogLevel::Debug, kDhtTarget)) {
    BRISEL_DEBUG_K(kDhtTarget, log_key(), "IN <=== TransactBeginQ({}{}{}) <== {} (signer={})", typed_key_display(key),
                   offered ? " +desc" : "", want_descriptor ? " +wantdesc" : "", sender,
                   typed_key_display(*message.opt_signer));
  }
  bool accepted = false;
  bool need_descriptor = false;
  std::optional<SignedValueDescriptor> descriptor;
  std::optional<std::uint64_t> transaction_id;
  TimestampDuration duration = 0;
  ValueSeqNumList seqs;
  if (closer->size() < dht_.consensus_width) {
    accepted = true;
    auto storage = lookup_component_as<StorageManagerRPCAPI>(registry());
    if (!storage) co_return Err(rpc_error_internal_from_api_error(BriselAPIError::not_initialized()));
    // The asker's call waits one question time-out for the answer: a question that waited here
    // longer (in the queue, for the record's lock) opens nothing its asker could still name.
    // A header without its arrival time (0) sets no bound.
    std::optional<Timestamp> answer_by;
    if (const Timestamp arrived = message.header.timestamp; arrived != 0) {
      answer_by = arrived > ~Timestamp{0} - timeout() ? ~Timestamp{0} : arrived + timeout();
    }
    auto begun = co_await with_duration_limit(
        100'000, duration_limit_logger(kRpcTarget, log_key(), "inbound_transact_begin"),
        storage->inbound_transact_begin_from(key, std::move(offered), want_descriptor, *signer,
                                             transaction_asker(message.header.detail, *signer),
                                             creator_block(*this, message.header.detail), answer_by));
    if (!begun) co_return Err(rpc_error_internal_from_api_error(begun.error()));
    if (!begun->is_value()) co_return begun->template cast<void>();
    if (auto* opened = std::get_if<InboundTransactBeginResult::Opened>(&(*begun)->value)) {
      if (opened->descriptor) descriptor = *opened->descriptor;
      transaction_id = opened->transaction_id;
      duration = remaining_until(opened->expiration);
      seqs = std::move(opened->seqs);
    } else if (std::holds_alternative<InboundTransactBeginResult::NeedDescriptor>((*begun)->value)) {
      need_descriptor = true;
    }
  }
  if (log_enabled(LogLevel::Debug, kDhtTarget)) {
    BRISEL_DEBUG_K(kDhtTarget, log_key(), "IN ===> TransactBeginA({}{}{}{} peers={}) ==> {} seqs:{}",
                   typed_key_display(key), accepted ? " +accept" : "", need_descriptor ? " +needdesc" : "",
                   transaction_id ? fmt::format(" xid={}", *transaction_id) : std::string(), closer->size(), sender,
                   format_seq_list(seqs));
  }
  const std::string label = fmt::format("process_transact_begin_q answer ({}xid={}{}{})", accepted ? "+accepted " : "",
                                        transaction_id ? fmt::format("Some({})", *transaction_id) : "None",
                                        need_descriptor ? " +needdesc" : "", descriptor ? " +senddesc" : "");
  auto a = RPCOperationTransactBeginA::create(accepted, need_descriptor, std::move(descriptor), transaction_id, duration,
                                              std::move(seqs), std::move(*closer));
  if (!a) co_return Err(std::move(a.error()));
  RPCAnswer out{RPCAnswerDetail{std::move(*a)}};
  co_return co_await with_duration_limit(200'000, duration_limit_logger(kRpcTarget, log_key(), label),
                                         answer_dht(std::move(message), std::move(out)));
}

// ---- TransactCommand ----

boost::asio::awaitable<RPCResult<NetworkResult<void>>> RPCProcessor::process_transact_command_q(RPCMessage message) {
  using Out = NetworkResult<void>;
  if (auto gate = dht_question_gate(message, "not processing transact command request over private route")) {
    co_return *gate;
  }
  const auto* question = std::get_if<RPCQuestion>(&message.operation.kind.value);
  if (!question) co_return Out::invalid_message("not a question");
  const auto* q = std::get_if<RPCOperationTransactCommandQ>(&question->detail.value);
  if (!q) co_return Out::invalid_message("not a transactcommand question");
  const OpaqueRecordKey key = q->key;
  const std::uint64_t xid = q->transaction_id;
  const auto command = static_cast<TransactCommandKind>(static_cast<std::uint16_t>(q->command));
  std::optional<ValueSeqNumList> seqs = q->seqs;
  const std::optional<ValueSubkey> subkey = q->subkey;
  std::shared_ptr<const SignedValueData> value = q->value;
  // The texts below are put together only for a line that is written: most commands log nothing.
  auto sender = [&message] { return typed_key_display(direct_detail(message.header.detail).envelope.sender_id()); };
  if (log_enabled(LogLevel::Debug, kDhtTarget)) {
    BRISEL_DEBUG_K(kDhtTarget, log_key(), "IN <=== TransactCommandQ({} {} xid={}{}{}) <= {}{}", typed_key_display(key),
                   transact_command_kind_text(command), xid, subkey ? fmt::format(" #{}", *subkey) : std::string(),
                   transact_value_part(value), sender(), seqs ? " seqs:" + format_seq_list(*seqs) : std::string());
  }
  auto storage = lookup_component_as<StorageManagerRPCAPI>(registry());
  if (!storage) co_return Err(rpc_error_internal_from_api_error(BriselAPIError::not_initialized()));
  // Log keys are static or interned texts.
  const std::string_view lk = log_key();
  DurationLogger storage_logger = [lk, command, xid, subkey](std::string_view m) {
    BRISEL_DEBUG_K(kRpcTarget, lk, "inbound_transact_command: {} command={} xid={} opt_subkey={}", m,
                   transact_command_kind_text(command), xid, subkey ? fmt::format("Some({})", *subkey) : "None");
  };
  auto done = co_await with_duration_limit(
      200'000, std::move(storage_logger),
      storage->inbound_transact_command(key, xid, command, subkey, std::move(seqs), std::move(value)));
  if (!done) {
    if (const auto* api = std::get_if<BriselAPIError>(&done.error())) co_return Err(rpc_error_internal_from_api_error(*api));
    co_return Err(std::get<RPCError>(std::move(done.error())));
  }
  if (!done->is_value()) co_return done->template cast<void>();
  if (std::holds_alternative<InboundTransactCommandResult::InvalidArguments>((*done)->value)) {
    co_return Out::invalid_message("not processing transact command request with invalid arguments");
  }
  bool valid = false;
  TimestampDuration duration = 0;
  std::optional<ValueSeqNumList> answer_seqs;
  std::optional<ValueSubkey> answer_subkey;
  std::shared_ptr<const SignedValueData> answer_value;
  if (auto* d = std::get_if<InboundTransactCommandResult::Done>(&(*done)->value)) {
    valid = true;
    duration = remaining_until(d->expiration);
    answer_seqs = std::move(d->seqs);
    answer_subkey = d->subkey;
    answer_value = std::move(d->value);
  }
  if (log_enabled(LogLevel::Debug, kDhtTarget)) {
    BRISEL_DEBUG_K(kDhtTarget, log_key(), "IN ===> TransactCommandA({} xid={} @{}{}{}{}) => {}{}",
                   transact_command_kind_text(command), xid, duration, valid ? " +xvalid" : "",
                   answer_subkey ? fmt::format(" #{}", *answer_subkey) : std::string(), transact_value_part(answer_value),
                   sender(), answer_seqs ? " seqs:" + format_seq_list(*answer_seqs) : std::string());
  }
  auto a = RPCOperationTransactCommandA::create(valid, duration, std::move(answer_seqs), answer_subkey,
                                                std::move(answer_value));
  if (!a) co_return Err(std::move(a.error()));
  RPCAnswer out{RPCAnswerDetail{std::move(*a)}};
  DurationLogger answer_logger = [lk, command, xid](std::string_view m) {
    BRISEL_DEBUG_K(kRpcTarget, lk, "process_transact_command_q answer ({} xid={}): {}", transact_command_kind_text(command),
                   xid, m);
  };
  co_return co_await with_duration_limit(200'000, std::move(answer_logger), answer_dht(std::move(message), std::move(out)));
}

}  // namespace brisel
