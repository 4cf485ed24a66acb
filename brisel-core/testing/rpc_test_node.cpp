/*
 * Each reference pairs its own ids, filter and best domain with a shared entry, whose mutex guards
 * the peer infos, scripted flags and counters that the processor reads or reports through it. Most
 * reporting methods only bump a counter or append to a list under that lock, so a test can read
 * afterwards what happened. The gate turns the closing of a queue into a one-time signal for
 * waiting tasks. The test node builds a registry around one processor, and tears it down in a
 * fixed order while its runtime still runs.
 */
#include "brisel-core/testing/rpc_test_node.hpp"

#include "brisel-core/src/routing_table/bucket_entry/entry_flows.hpp"
#include "brisel-core/src/routing_table/types/node_debug.hpp"
#include "brisel-tools/src/debug_form.hpp"
#include "brisel-tools/src/spawn.hpp"

namespace brisel::testing {

std::string FakeRPCNodeRef::debug_string(bool alternate) const {
  return DebugStruct("FilteredNodeRef", alternate)
      .field_debug("node_ids", *ids_)
      .field_debug("routing_domain_set", domains_)
      .field_debug("sequencing", sequencing_)
      .finish();
}

// The best domain counts only while the filter admits it: a copy filtered to the other domain
// keeps the same best domain but reports none.
std::optional<RoutingDomain> FakeRPCNodeRef::best_routing_domain() const {
  if (!best_ || !domains_.contains(*best_)) return std::nullopt;
  return best_;
}

std::optional<Timestamp> FakeRPCNodeRef::set_seen_our_node_info_ts(RoutingDomain domain, Timestamp ts) const {
  std::lock_guard lock(entry_->mutex);
  // The domain's enum value indexes a two-element array here and in the other per-domain methods,
  // so it must be 0 or 1.
  Timestamp& seen = entry_->seen_our_node_info_ts[static_cast<int>(domain)];
  const Timestamp previous = seen;
  seen = ts;
  // Only a change yields the earlier value. From the initial 0, setting 5 returns 0, and setting 5
  // again returns nothing.
  if (previous == ts) return std::nullopt;
  return previous;
}

void FakeRPCNodeRef::stats_question_rcvd(Timestamp, std::uint64_t, RPCTransportType transport) const {
  std::lock_guard lock(entry_->mutex);
  ++entry_->questions_rcvd;
  entry_->question_transports.push_back(transport);
}

int FakeRPCNodeRef::questions_rcvd() const {
  std::lock_guard lock(entry_->mutex);
  return entry_->questions_rcvd;
}

// The new filter replaces the current one rather than being intersected with it. The entry is
// shared, so statistics reported through the copy show up in the original, while a later set_best
// on either does not reach the other.
RPCNodeRefPtr FakeRPCNodeRef::with_filter(RoutingDomainSet domains, ProtocolTypeSet protocols,
                                          AddressTypeSet addresses, Sequencing sequencing) const {
  return std::make_shared<FakeRPCNodeRef>(ids_, domains, best_, sequencing, entry_, protocols, addresses);
}

std::optional<NodeId> FakeRPCNodeRef::best_node_id() const {
  if (ids_->items.empty()) return std::nullopt;
  return ids_->items.front();
}

PeerInfoPtr FakeRPCNodeRef::peer_info(RoutingDomain domain) const {
  std::lock_guard lock(entry_->mutex);
  return entry_->peer_infos[static_cast<int>(domain)];
}

// The table's own key reading, over an entry that holds this node's peer info.
std::optional<PublicKey> FakeRPCNodeRef::public_key_for_routing_domain(RoutingDomain domain) const {
  BucketEntryLiveState st;
  // peer_info takes the entry's mutex itself, so this method must not hold it: the mutex is not
  // recursive.
  st.domain(domain).peer_info = peer_info(domain);
  return brisel::public_key_for_routing_domain(st, domain);
}

void FakeRPCNodeRef::set_peer_info(RoutingDomain domain, PeerInfoPtr pi) const {
  std::lock_guard lock(entry_->mutex);
  entry_->peer_infos[static_cast<int>(domain)] = std::move(pi);
}

Timestamp FakeRPCNodeRef::seen_our_node_info_ts(RoutingDomain domain) const {
  std::lock_guard lock(entry_->mutex);
  return entry_->seen_our_node_info_ts[static_cast<int>(domain)];
}

bool FakeRPCNodeRef::is_usable(Timestamp) const {
  std::lock_guard lock(entry_->mutex);
  return entry_->usable;
}

bool FakeRPCNodeRef::is_alive(Timestamp) const {
  std::lock_guard lock(entry_->mutex);
  return entry_->alive.value_or(entry_->usable);
}

bool FakeRPCNodeRef::is_reliable(Timestamp) const {
  std::lock_guard lock(entry_->mutex);
  // An explicit value wins, then the next weaker judgement. With usable true and alive false, an
  // unset reliable gives false, but reliable set to true gives true even then.
  return entry_->reliable.value_or(entry_->alive.value_or(entry_->usable));
}

void FakeRPCNodeRef::update_node_status(RoutingDomain domain) const {
  std::lock_guard lock(entry_->mutex);
  entry_->node_status[static_cast<int>(domain)] = true;
}

std::optional<SocketAddress> FakeRPCNodeRef::report_sender_info(RoutingDomain domain, AddressType address_type,
                                                                ProtocolType protocol_type,
                                                                const SocketAddress& address) const {
  std::lock_guard lock(entry_->mutex);
  auto& slot = entry_->last_sender_info[{domain, address_type, protocol_type}];
  std::optional<SocketAddress> previous;
  // Port 0 marks a slot with no earlier report. Reporting A, A, then B under one key returns
  // nothing, nothing, then A.
  if (slot.port != 0 && !(slot == address)) previous = slot;
  slot = address;
  return previous;
}

void FakeRPCNodeRef::stats_failed_to_send(Timestamp send_ts, RPCTransportType, bool question) const {
  std::lock_guard lock(entry_->mutex);
  ++entry_->failed_to_send;
  // The unreachable count therefore covers only the reports since the last failed send.
  entry_->unreachable = 0;
  if (question) entry_->last_question_ts = send_ts;
}

void FakeRPCNodeRef::stats_unreachable() const {
  std::lock_guard lock(entry_->mutex);
  ++entry_->unreachable;
}

void FakeRPCNodeRef::clear_last_flows(bool all) const {
  std::lock_guard lock(entry_->mutex);
  ++(all ? entry_->all_flow_clears : entry_->last_flow_clears);
}

void FakeRPCNodeRef::clear_last_flow(RPCTransportType transport) const {
  std::lock_guard lock(entry_->mutex);
  entry_->transport_flow_clears.push_back(transport);
}

void FakeRPCNodeRef::stats_message_sent(Timestamp, std::uint64_t, bool, RPCTransportType) const {
  std::lock_guard lock(entry_->mutex);
  ++entry_->messages_sent;
}

void FakeRPCNodeRef::stats_answer_sent(std::uint64_t, RPCTransportType) const {
  std::lock_guard lock(entry_->mutex);
  ++entry_->answers_sent;
}

void FakeRPCNodeRef::stats_answer_rcvd(Timestamp, Timestamp, std::uint64_t, RPCTransportType) const {
  std::lock_guard lock(entry_->mutex);
  ++entry_->answers_rcvd;
}

void FakeRPCNodeRef::stats_question_lost(Timestamp, std::optional<RPCTransportType>) const {
  std::lock_guard lock(entry_->mutex);
  ++entry_->questions_lost;
}

void FakeRPCNodeRef::record_route_answer(const PublicKey& route, Timestamp, Timestamp, std::uint64_t bytes) const {
  std::lock_guard lock(entry_->mutex);
  entry_->route_answers.emplace_back(route, bytes);
}

NodeId rpc_test_node_id(std::uint8_t fill) { return NodeId{CRYPTO_KIND_BRS0, BareNodeId(Bytes(32, fill))}; }

RPCNodeRefPtr rpc_test_node_ref(std::uint8_t fill, RoutingDomain domain) {
  NodeIdGroup ids;
  ids.items.push_back(rpc_test_node_id(fill));
  // Each call makes a fresh entry, so two references with the same fill have equal ids but share
  // no statistics or peer infos.
  return std::make_shared<FakeRPCNodeRef>(std::move(ids), RoutingDomainSet::from_bits(RoutingDomainSet::bit(domain)),
                                          domain);
}

EnvelopeENV0 rpc_test_envelope(std::uint8_t from, std::uint8_t to) {
  EnvelopeENV0 e;
  e.crypto_kind = CRYPTO_KIND_BRS0;
  e.timestamp = 1;
  e.nonce = Nonce(Bytes(24, 0));
  e.bare_sender_id = BareNodeId(Bytes(32, from));
  e.bare_recipient_id = BareNodeId(Bytes(32, to));
  return e;
}

RpcGate::RpcGate() {
  // No value is ever sent through this queue; whether its sender still exists is the gate's whole
  // state.
  auto [s, r] = RPCQueue<int>::make(1);
  sender_.emplace(std::move(s));
  receiver_.emplace(std::move(r));
}

boost::asio::awaitable<void> RpcGate::wait() {
  // Each waiter receives on its own copy. The copy is made when the task first runs, so the gate
  // must still exist then.
  RPCQueue<int>::Receiver r = *receiver_;
  // Closed (no sender left) once opened: every waiter passes.
  while (co_await r.recv()) {
  }
}

// Opening again does nothing, and a wait begun after opening returns at once.
void RpcGate::open() { sender_.reset(); }

// The processor is only registered and looked up here; start_rpc starts it, so a test can set up
// its doubles first.
RpcTestNode::RpcTestNode(RPCProcessorOptions options, std::size_t threads,
                         std::function<void(BriselComponentRegistry&)> extra)
    : runtime(threads) {
  auto config = std::make_shared<BriselConfig>(new_default_config("rpc-test", "", "", "/nonexistent/rpc-test"));
  registry.emplace(BriselStartupOptions{UpdateCallback{}, config});
  if (extra) extra(*registry);
  registry->register_with<RPCProcessor>(std::move(options));
  rpc = registry->lookup<RPCProcessor>();
}

RpcTestNode::~RpcTestNode() {
  // The shutdown is itself a task, so it has to finish before the runtime stops. A processor that
  // was never started skips it.
  if (rpc && rpc->is_started()) runtime.block_on(rpc->shutdown());
  // This node's own reference goes before the registry releases its components, and the runtime
  // stops last, so it is still there for whatever they do on release.
  rpc.reset();
  registry->release_components();
  runtime.shutdown();
}

}  // namespace brisel::testing
