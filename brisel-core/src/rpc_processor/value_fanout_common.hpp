#pragma once
// What the GetValue, SetValue and InspectValue fanouts share: the components they run on, the
// fanout call they build over a record key, the record's known nodes that may join it, the
// checks of returned descriptors and values, and the outcome in node ids.
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "brisel-core/src/crypto/crypto.hpp"
#include "brisel-core/src/rpc_processor/fanout/fanout_call.hpp"
#include "brisel-core/src/rpc_processor/rpc_node_services.hpp"
#include "brisel-core/src/rpc_processor/rpc_processor.hpp"
#include "brisel-core/src/rpc_processor/rpc_value_fanouts.hpp"
#include "brisel-core/src/types/dht/dht_schema.hpp"

namespace brisel::value_fanout {

inline constexpr std::string_view kStorTarget = "stor";

struct Env {
  std::shared_ptr<RPCProcessor> processor;
  std::shared_ptr<RPCRoutingTableAccess> table;
  std::shared_ptr<Crypto> crypto;
  std::string log_key;
};
// The processor, the routing table and the crypto component of the node; a missing one is a
// broken invariant (logged, Internal).
APIResult<Env> env_of(const BriselComponentRegistry& registry);

// The counts and time-out of one fanout.
struct Counts {
  std::uint64_t node_count = 0;
  std::uint64_t fanout = 1;
  std::uint64_t consensus_count = 0;
  std::uint64_t consensus_width = 0;
  std::uint32_t timeout_ms = 0;
};
Counts get_counts(const BriselConfigInternalDHT& dht);
Counts set_counts(const BriselConfigInternalDHT& dht);

// A fanout call over the record key with the DHT capability filter; the caller sets the routine
// and the done check.
std::shared_ptr<FanoutCall> new_call(const Env& env, std::string_view operation, const OpaqueRecordKey& key,
                                     const Counts& counts);

// Whether a question's log text is read: only the debug lines of the exchange and of a lost
// question print it, so it is not built for every question of a fanout when they are off.
bool question_text_wanted();

// The known nodes that may join: found in the routing table, usable now, offering the DHT in the
// public internet.
std::vector<RPCNodeRefPtr> known_node_refs(const Env& env, const std::vector<NodeId>& ids);

// The node's destination: direct, public internet only, every protocol and address type.
Destination node_destination(const RPCNodeRefPtr& node, const SafetySelection& safety);

ValueFanoutResult to_value_result(const FanoutResult& result, const CryptoKind& kind);
ValueFanoutKind to_value_kind(FanoutResultKind kind);

// The start of every outbound value call: the processor's start-up guard ("not started up: Not
// started"), BRS0 only (Internal "Generic: invalid crypto kind"), and the target's node id of the
// key's kind ("No node id for crypto kind").
RPCResult<std::pair<StartupLockEnterGuard, NodeId>> call_prologue(RPCProcessor& processor, const Destination& dest,
                                                                  const OpaqueRecordKey& key,
                                                                  std::string_view private_route_text);
// The answer's peers no farther from the key than the node asked: nothing when they pass, else the
// InvalidMessage result.
std::optional<NetworkResult<void>> check_answer_peers(const Env& env, const NodeId& target, const OpaqueRecordKey& key,
                                                      const PeerInfoList& peers);

// A returned descriptor: signed by its owner and hashing, with its schema, to the record key; its
// schema then. The error names what failed.
boost::asio::awaitable<APIResult<DHTSchema>> checked_descriptor_schema(const Env& env,
                                                                       const SignedValueDescriptor& descriptor,
                                                                       const OpaqueRecordKey& key);
// A returned value against the schema's subkey rules. Its signature is not checked again here: the
// processor checked it against the question's descriptor before it handed the answer over.
APIResult<void> value_fits_subkey(const Env& env, const DHTSchema& schema, const SignedValueDescriptor& descriptor,
                                  ValueSubkey subkey, const SignedValueData& value);

// Optional sequence numbers: an absent one ranks below every present one.
inline bool seq_less(std::optional<ValueSeqNum> a, std::optional<ValueSeqNum> b) {
  if (!a) return b.has_value();
  if (!b) return false;
  return *a < *b;
}
std::optional<ValueSeqNum> seq_of(const SignedValueData& value);
std::string seq_text(std::optional<ValueSeqNum> seq);

// The requested subkeys the schema has, at most the lowest 1024.
ValueSubkeyRangeSet bound_to_schema(const DHTSchema& schema, const ValueSubkeyRangeSet& requested);

// A node call's error that is about the node (its send, its reply) rather than this node: a
// verdict. Only a processor that is not started ends the fanout.
bool error_ends_fanout(const RPCError& error);

}  // namespace brisel::value_fanout
