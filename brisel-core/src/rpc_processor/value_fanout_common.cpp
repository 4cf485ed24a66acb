// The pieces every value fanout shares; see value_fanout_common.hpp.
#include "brisel-core/src/rpc_processor/value_fanout_common.hpp"

#include <algorithm>

#include <fmt/format.h>

#include "brisel-core/src/component_lookup.hpp"
#include "brisel-core/src/crypto/core_context_crypto.hpp"
#include "brisel-core/src/logging/log_key.hpp"
#include "brisel-core/src/routing_table/types/node_orderings.hpp"
#include "brisel-core/src/routing_table/types/hash_coordinate.hpp"
#include "brisel-core/src/storage_manager/signed_value_validation.hpp"
#include "brisel-core/src/storage_manager/types/value_subkey_check.hpp"
#include "brisel-core/src/types/key_text.hpp"
#include "brisel-tools/src/log_unwrap.hpp"

namespace brisel {

namespace {

constexpr std::size_t kResultsPerLine = 32;
constexpr std::uint64_t kMaxInspectedSubkeys = 1024;
const Capability kValueFanoutCapability("DHTV");

char kind_letter(ValueFanoutKind kind) {
  switch (kind) {
    case ValueFanoutKind::Incomplete: return 'I';
    case ValueFanoutKind::Timeout: return 'T';
    case ValueFanoutKind::Consensus: return 'C';
    case ValueFanoutKind::Exhausted: return 'E';
  }
  return '?';
}

}  // namespace

std::string fanout_result_short(const ValueFanoutResult& result) {
  return fmt::format("{}:{}", kind_letter(result.kind), result.consensus_nodes.size());
}

std::string fanout_result_long(const ValueFanoutResult& result) {
  std::string out = fanout_result_short(result) + "[";
  for (std::size_t i = 0; i < result.consensus_nodes.size(); ++i) {
    if (i) out += ",";
    out += typed_key_display(result.consensus_nodes[i]);
  }
  return out + "]";
}

std::string fanout_result_text(const std::vector<ValueFanoutResult>& results) {
  std::string out;
  for (std::size_t i = 0; i < results.size(); ++i) {
    if (i % kResultsPerLine == 0) {
      if (i) out += "\n";
      out += "    ";
    }
    out += fanout_result_short(results[i]) + ",";
  }
  return out;
}

namespace value_fanout {

APIResult<Env> env_of(const BriselComponentRegistry& registry) {
  Env env;
  env.processor = registry.lookup<RPCProcessor>();
  env.table = lookup_component_as<RPCRoutingTableAccess>(registry);
  env.crypto = registry.lookup<Crypto>();
  env.log_key = std::string(registry.log_key());
  if (!env.processor || !env.table || !env.crypto) {
    BRISEL_ERROR_K(kStorTarget, env.log_key, "{}", kOptionUnwrapMessage);
    return Err(BriselAPIError::internal(std::string(kOptionUnwrapMessage)));
  }
  return env;
}

Counts get_counts(const BriselConfigInternalDHT& dht) {
  return Counts{dht.max_find_node_count, dht.get_value_fanout, dht.get_value_count, dht.consensus_width,
                dht.get_value_timeout_ms};
}

Counts set_counts(const BriselConfigInternalDHT& dht) {
  return Counts{dht.max_find_node_count, dht.set_value_fanout, dht.set_value_count, dht.consensus_width,
                dht.set_value_timeout_ms};
}

std::shared_ptr<FanoutCall> new_call(const Env& env, std::string_view operation, const OpaqueRecordKey& key,
                                     const Counts& counts) {
  auto call = std::make_shared<FanoutCall>();
  call->name = fmt::format("{}({})", operation, get_unique_timestamp());
  call->routing_table = env.table;
  call->hash_coordinate = as_typed_coordinate(key);
  call->node_info_filter = [](const PeerInfoPtr& pi) {
    return pi && node_info_has_capability(pi->node_info, kValueFanoutCapability);
  };
  call->node_count = counts.node_count;
  call->fanout = counts.fanout;
  call->consensus_count = counts.consensus_count;
  call->consensus_width = counts.consensus_width;
  call->timeout_us = std::uint64_t{counts.timeout_ms} * 1000;
  call->rpc_timeout_ms = static_cast<std::uint32_t>(std::min<TimestampDuration>(env.processor->timeout() / 1000, 0xffffffffu));
  call->routing_domain = RoutingDomain::PublicInternet;
  call->log_key = env.log_key;
  call->clock = env.processor->fanout_clock();
  call->wind_down = env.processor->fanout_wind_down();
  return call;
}

bool question_text_wanted() {
  return log_enabled(LogLevel::Debug, kDhtTarget) || log_enabled(LogLevel::Debug, kRpcTarget);
}

std::vector<RPCNodeRefPtr> known_node_refs(const Env& env, const std::vector<NodeId>& ids) {
  std::vector<RPCNodeRefPtr> out;
  const Timestamp now = get_monotonic_timestamp();
  for (const auto& id : ids) {
    auto found = env.table->lookup_node_ref(id);
    if (!found || !*found) continue;
    const RPCNodeRefPtr& node = *found;
    if (!node->is_usable(now)) continue;
    auto pi = node->peer_info(RoutingDomain::PublicInternet);
    if (!pi || !node_info_has_capability(pi->node_info, kValueFanoutCapability)) continue;
    out.push_back(node);
  }
  return out;
}

Destination node_destination(const RPCNodeRefPtr& node, const SafetySelection& safety) {
  auto filtered = node->with_filter(RoutingDomainSet::from_bits(RoutingDomainSet::bit(RoutingDomain::PublicInternet)),
                                    ProtocolTypeSet::all(), AddressTypeSet::all(), Sequencing::PreferUnordered);
  return Destination::direct(std::move(filtered), safety);
}

ValueFanoutKind to_value_kind(FanoutResultKind kind) {
  switch (kind) {
    case FanoutResultKind::Incomplete: return ValueFanoutKind::Incomplete;
    case FanoutResultKind::Timeout: return ValueFanoutKind::Timeout;
    case FanoutResultKind::Consensus: return ValueFanoutKind::Consensus;
    case FanoutResultKind::Exhausted: return ValueFanoutKind::Exhausted;
  }
  return ValueFanoutKind::Incomplete;
}

ValueFanoutResult to_value_result(const FanoutResult& result, const CryptoKind& kind) {
  ValueFanoutResult out;
  out.kind = to_value_kind(result.kind);
  auto ids = [&](const std::vector<RPCNodeRefPtr>& nodes) {
    std::vector<NodeId> v;
    for (const auto& n : nodes) {
      if (!n) continue;
      if (auto id = node_id_of_kind(*n, kind)) v.push_back(*id);
    }
    return v;
  };
  out.consensus_nodes = ids(result.consensus_nodes);
  out.value_nodes = ids(result.value_nodes);
  return out;
}

RPCResult<std::pair<StartupLockEnterGuard, NodeId>> call_prologue(RPCProcessor& processor, const Destination& dest,
                                                                  const OpaqueRecordKey& key,
                                                                  std::string_view private_route_text) {
  auto entered = processor.enter();
  if (!entered) return Err(std::move(entered.error()));
  auto ids = destination_node_ids(dest);
  if (!ids || std::holds_alternative<DestinationPrivateRoute>(dest.value)) {
    return Err(RPCError::internal(std::string(private_route_text)));
  }
  if (key.kind != CRYPTO_KIND_BRS0) {
    return Err(RPCError::internal(BriselAPIError::generic("invalid crypto kind").to_string()));
  }
  auto id = typed_key_group_get(*ids, key.kind);
  if (!id) return Err(RPCError::internal("No node id for crypto kind"));
  return std::make_pair(std::move(*entered), std::move(*id));
}

std::optional<NetworkResult<void>> check_answer_peers(const Env& env, const NodeId& target, const OpaqueRecordKey& key,
                                                      const PeerInfoList& peers) {
  if (log_enabled(LogLevel::Debug, kDhtTarget)) {
    BRISEL_DEBUG_K(kDhtTarget, env.log_key, "Peers: {}", peer_ids_pretty_list(peers, key.kind));
  }
  auto checked = env.table->check_closer_peers(as_typed_coordinate(target), as_typed_coordinate(key), peers);
  if (!checked) {
    return NetworkResult<void>::invalid_message(fmt::format("missing cryptosystem in peers node ids: {}", checked.error()));
  }
  if (!*checked) return NetworkResult<void>::invalid_message("non-closer peers returned");
  return std::nullopt;
}

boost::asio::awaitable<APIResult<DHTSchema>> checked_descriptor_schema(const Env& env,
                                                                       const SignedValueDescriptor& descriptor,
                                                                       const OpaqueRecordKey& key) {
  auto system = env.crypto->get(key.kind);
  if (!system) co_return Err(BriselAPIError::generic("unsupported cryptosystem"));
  if (auto valid = co_await validate_signed_value_descriptor(descriptor, system, key); !valid) {
    co_return Err(std::move(valid.error()));
  }
  co_return decode_dht_schema(descriptor.schema_data);
}

APIResult<void> value_fits_subkey(const Env& env, const DHTSchema& schema, const SignedValueDescriptor& descriptor,
                                  ValueSubkey subkey, const SignedValueData& value) {
  const Crypto& crypto = *env.crypto;
  const MemberIdDerivation member_id_of = [&crypto](const PublicKey& k) { return hash_digest_from_bytes(crypto, k); };
  return check_value_for_subkey(member_id_of, schema, descriptor.owner, subkey, value.value_data);
}

std::optional<ValueSeqNum> seq_of(const SignedValueData& value) {
  const ValueSeqNum s = value.value_data.seq();
  return s == kInvalidValueSeqNum ? std::nullopt : std::optional<ValueSeqNum>(s);
}

std::string seq_text(std::optional<ValueSeqNum> seq) { return seq ? std::to_string(*seq) : std::string("-"); }

ValueSubkeyRangeSet bound_to_schema(const DHTSchema& schema, const ValueSubkeyRangeSet& requested) {
  ValueSubkeyRangeSet out;
  const std::uint64_t count = dht_schema_subkey_count(schema);
  if (count == 0) return out;
  std::uint64_t left = kMaxInspectedSubkeys;
  const ValueSubkeyRangeSet asked = requested.empty() ? subkey_range_set_full() : requested;
  for (auto [first, last] : asked.ranges()) {
    if (left == 0 || first >= count) break;
    const std::uint64_t end = std::min<std::uint64_t>({std::uint64_t{last}, count - 1, first + left - 1});
    out.insert_range(first, static_cast<ValueSubkey>(end));
    left -= end - first + 1;
  }
  return out;
}

bool error_ends_fanout(const RPCError& error) { return error.kind() == RPCError::Kind::TryAgain; }

}  // namespace value_fanout
}  // namespace brisel
