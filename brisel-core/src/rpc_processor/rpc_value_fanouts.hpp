#pragma once
// The network half of the storage manager's value operations: one fanout of GetValue, SetValue or
// InspectValue questions over the nodes closest to a record key, each node's answer judged and
// folded into the fanout's shared state, and the outcome as node ids the storage manager records.
// The storage manager keeps the locks, the local store and the node lists; it reaches this through
// the registry it shares with the RPC processor.
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "brisel-core/src/component.hpp"
#include "brisel-core/src/rpc_processor/rpc_error.hpp"
#include "brisel-core/src/rpc_processor/rpc_node_ref.hpp"
#include "brisel-core/src/storage_manager/types/signed_value_data.hpp"
#include "brisel-core/src/types/api_error.hpp"
#include "brisel-core/src/types/dht/value_subkey_range_set.hpp"
#include "brisel-core/src/types/record_key.hpp"
#include "brisel-core/src/types/safety.hpp"
#include "brisel-core/src/types/typed_keys.hpp"
#include "brisel-tools/src/stop_token.hpp"

namespace brisel {

// How a value fanout ended, in this order; the same meaning as the fanout engine's kinds.
enum class ValueFanoutKind : std::uint8_t { Incomplete = 0, Timeout = 1, Consensus = 2, Exhausted = 3 };

// A fanout's outcome as the storage manager keeps it: the accepting nodes among the consensus
// width, and every node that held a value (accepted or stale), closest to the key first.
struct ValueFanoutResult {
  ValueFanoutKind kind = ValueFanoutKind::Incomplete;
  std::vector<NodeId> consensus_nodes;
  std::vector<NodeId> value_nodes;
  friend bool operator==(const ValueFanoutResult&, const ValueFanoutResult&) = default;
};

// "C:3" (the kind's letter I, T, C or E, a colon, the consensus node count).
std::string fanout_result_short(const ValueFanoutResult& result);
// The short form and the consensus nodes' ids in brackets, comma separated: "C:2[BRS0:..,BRS0:..]".
std::string fanout_result_long(const ValueFanoutResult& result);
// One short form per result, each followed by a comma; every line starts with four blanks and
// holds at most 32 results.
std::string fanout_result_text(const std::vector<ValueFanoutResult>& results);

// What every value fanout starts from.
struct ValueFanoutStart {
  OpaqueRecordKey key;
  SafetySelection safety_selection;
  // The nodes the record's node list names, in order; those the routing table cannot find, or
  // whose public-internet peer info lacks the DHT capability, are left out.
  std::vector<NodeId> known_nodes;
  // The storage manager's shutdown token: it cancels the run ("fanout cancelled").
  StopToken stop;
};

struct OutboundGetValueRequest {
  ValueFanoutStart start;
  ValueSubkey subkey = 0;
  std::shared_ptr<const SignedValueData> local_value;
  std::shared_ptr<const SignedValueDescriptor> local_descriptor;
};
struct OutboundGetValueOutcome {
  ValueFanoutResult fanout;
  // The newest value any node returned, else the local one; the descriptor known at the end.
  std::shared_ptr<const SignedValueData> value;
  std::shared_ptr<const SignedValueDescriptor> descriptor;
};

struct OutboundSetValueRequest {
  ValueFanoutStart start;
  ValueSubkey subkey = 0;
  std::shared_ptr<const SignedValueData> value;
  std::shared_ptr<const SignedValueDescriptor> descriptor;
  // The storage manager's descriptor cache: whether the node holds the record's descriptor (a hit
  // marks it most recently used), and the note that it accepted a value with it.
  std::function<bool(const NodeId&)> descriptor_known;
  std::function<void(const NodeId&)> descriptor_sent;
};
struct OutboundSetValueOutcome {
  ValueFanoutResult fanout;
  // The value the fanout ended with: the one written, or a newer or winning one a node returned.
  std::shared_ptr<const SignedValueData> value;
};

// A local inspection to start an inspect fanout from (may be empty).
struct ValueSeqInspection {
  ValueSubkeyRangeSet subkeys;
  std::vector<std::optional<ValueSeqNum>> seqs;
  std::shared_ptr<const SignedValueDescriptor> descriptor;
};
struct OutboundInspectValueRequest {
  ValueFanoutStart start;
  // The requested subkeys (the whole range for none).
  ValueSubkeyRangeSet subkeys;
  ValueSeqInspection local;
  // The set value counts, lanes and time-out in place of the get value ones.
  bool use_set_parameters = false;
};
struct OutboundInspectValueOutcome {
  // One result per reported subkey, ascending.
  std::vector<ValueFanoutResult> subkey_results;
  // What the network reported: the subkeys the schema has among those asked (at most 1024), the
  // highest sequence number per subkey, and the descriptor.
  ValueSeqInspection inspection;
  // The nodes that answered as among the closest to the key, whatever they held: none, and the
  // fanout learned nothing (a missing descriptor is then no sign that the record is missing).
  std::size_t answered_nodes = 0;
};

// The tallies of an inspect fanout's answers, one per subkey: the highest sequence number reported,
// the nodes that reported it (up to the consensus count), and every node that answered for it.
// Each answer is kept once with its node; a subkey keeps only its number and two counts, so folding
// an answer costs a comparison per subkey and nothing is allocated per subkey.
class InspectSeqTallies {
 public:
  // The local numbers seed the tallies, with no node behind them.
  void seed_local(const std::vector<std::optional<ValueSeqNum>>& seqs);
  // Folds one node's numbers in: the first answer seeds the tallies (its absent entries too, with
  // the node behind them); later ones raise or join each subkey's tally until it has
  // `consensus_count` nodes. False, nothing changed, when the list's length differs from the
  // tallies'.
  bool fold(std::vector<std::optional<ValueSeqNum>> seqs, const RPCNodeRefPtr& node, std::uint64_t consensus_count);

  bool empty() const { return subkeys_.empty(); }
  std::size_t size() const { return subkeys_.size(); }
  std::optional<ValueSeqNum> seq(std::size_t subkey) const { return subkeys_[subkey].seq; }
  std::size_t consensus_count(std::size_t subkey) const { return subkeys_[subkey].consensus; }
  // In answer order.
  std::vector<RPCNodeRefPtr> consensus_nodes(std::size_t subkey) const;
  std::vector<RPCNodeRefPtr> value_nodes(std::size_t subkey) const;
  // Every subkey has `consensus_count` nodes.
  bool complete(std::uint64_t consensus_count) const;

 private:
  struct SubkeySeqTally {
    std::optional<ValueSeqNum> seq;
    // Nodes behind `seq`; answers counted for the subkey (a prefix of the answers: a subkey stops
    // counting at its consensus, and nothing resumes it).
    std::uint32_t consensus = 0;
    std::uint32_t counted = 0;
  };
  struct Answer {
    RPCNodeRefPtr node;
    std::vector<std::optional<ValueSeqNum>> seqs;
  };
  std::vector<SubkeySeqTally> subkeys_;
  std::vector<Answer> answers_;
  // The first answer seeded the tallies: its node backs even an absent number.
  bool seeded_by_answer_ = false;
};

// Each runs one fanout on the node whose registry holds the RPC processor and the routing table.
// A node that does not answer, answers late, or answers wrongly is a verdict on that node; only
// the caller's own faults (no processor, a private route, an unsupported crypto kind) and a
// shutdown end a fanout with an error.
boost::asio::awaitable<APIResult<OutboundGetValueOutcome>> outbound_get_value(const BriselComponentRegistry& registry,
                                                                             OutboundGetValueRequest request);
boost::asio::awaitable<APIResult<OutboundSetValueOutcome>> outbound_set_value(const BriselComponentRegistry& registry,
                                                                             OutboundSetValueRequest request);
boost::asio::awaitable<APIResult<OutboundInspectValueOutcome>> outbound_inspect_value(
    const BriselComponentRegistry& registry, OutboundInspectValueRequest request);

// ---- watches ----

// A node that placed (or kept) a watch: its id, the local time it ends, and the private route its
// value-change statements are expected on, if the question asked for its reply over one.
struct AcceptedWatch {
  RPCNodeRefPtr node_ref;
  std::uint64_t watch_id = 0;
  Timestamp expiration_ts = 0;
  std::optional<RouteId> opt_value_changed_route;
};

// What a watch fanout or a set of per-node watch calls came to, each list in completion order:
// nodes that hold the watch, nodes that answered without holding one, nodes without a usable
// answer.
struct OutboundWatchValueResult {
  std::vector<AcceptedWatch> accepted;
  std::vector<RPCNodeRefPtr> rejected;
  std::vector<RPCNodeRefPtr> ignored;
  // Appends the other's lists to these, in its order.
  void merge(OutboundWatchValueResult other);
};

// One watch question's parameters: the subkeys, the local end time (0: the node's longest), the
// notification count (0 cancels), signed by the watcher.
struct WatchQuestionParams {
  ValueSubkeyRangeSet subkeys;
  Timestamp expiration = 0;
  std::uint32_t count = 0;
  KeyPair watcher;
  SafetySelection safety_selection;
};

struct OutboundWatchValueRequest {
  // The record's full key: only its opaque part is sent or logged.
  RecordKey record_key;
  std::vector<NodeId> known_nodes;
  WatchQuestionParams params;
  // The watch id each node already holds for the record; other nodes are asked for a new watch.
  std::map<NodeId, std::uint64_t> watch_ids;
  StopToken stop;
};
struct OutboundWatchValueOutcome {
  ValueFanoutResult fanout;
  OutboundWatchValueResult result;
};

// Places or refreshes a watch on the nodes closest to the record key. Node failures are verdicts;
// the outcome carries whatever the nodes answered whatever kind the fanout ended with.
boost::asio::awaitable<APIResult<OutboundWatchValueOutcome>> outbound_watch_value(const BriselComponentRegistry& registry,
                                                                                 OutboundWatchValueRequest request);
// Renews or changes the watch `watch_id` at one node (count above 0): accepted (expiration 0 when
// the node ended it) or rejected; no usable answer is an error.
boost::asio::awaitable<APIResult<OutboundWatchValueResult>> outbound_watch_value_change(
    const BriselComponentRegistry& registry, OpaqueRecordKey key, WatchQuestionParams params, RPCNodeRefPtr node,
    std::uint64_t watch_id);
// Cancels the watch `watch_id` at one node: true when the node cancelled it, false when it did not
// know the id.
boost::asio::awaitable<APIResult<bool>> outbound_watch_value_cancel(const BriselComponentRegistry& registry,
                                                                   OpaqueRecordKey key, SafetySelection safety,
                                                                   KeyPair watcher, std::uint64_t watch_id,
                                                                   RPCNodeRefPtr node);

}  // namespace brisel
