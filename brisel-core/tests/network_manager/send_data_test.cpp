// The send path over a scripted host: which flow a send may use, the existing-flow and direct
// sends, the contact-method dispatch, the envelope send with its counting and its one retry, and
// the signalled methods (reverse connection, hole punch) with their receipts.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <future>
#include <map>
#include <mutex>
#include <set>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <fmt/format.h>

#include "brisel-core/src/config/brisel_config.hpp"
#include "brisel-core/src/logging/duration_recorder.hpp"
#include "brisel-core/src/network_manager/address_filter.hpp"
#include "brisel-core/src/network_manager/bootstrap/direct_bootstrap.hpp"
#include "brisel-core/src/network_manager/native/platform_network.hpp"
#include "brisel-core/src/network_manager/send_data/send_data.hpp"
#include "brisel-core/testing/log_capture.hpp"
#include "brisel-core/testing/nm_doubles.hpp"
#include "brisel-tools/src/one_shot_notifier.hpp"
#include "brisel-tools/src/runtime.hpp"

namespace brisel {
namespace {

namespace asio = boost::asio;
using testing::nm_flow;

Address sd_pub4(std::uint8_t last) { return Address::ipv4({11, 0, 0, last}); }
Address sd_v6(std::uint8_t last) {
  std::array<std::uint8_t, 16> o{0x3f, 0xff, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, last};
  return Address::ipv6(o);
}
Bytes sd_bytes(std::string_view s) { return Bytes(s.begin(), s.end()); }
// A node id of its own for each name.
NodeId sd_node_id(std::string_view name) {
  Bytes id(32, 0);
  for (std::size_t i = 0; i < name.size(); ++i) id[i % id.size()] ^= static_cast<std::uint8_t>(name[i] + i);
  return NodeId{CRYPTO_KIND_BRS0, BareNodeId(std::move(id))};
}

// A routing-table entry with its last flows.
class SdNodeRef final : public NetNodeRef {
 public:
  explicit SdNodeRef(std::string name) : name_(std::move(name)) {}
  NodeId best_node_id() const override { return sd_node_id(name_); }
  std::vector<NodeId> node_ids() const override { return {sd_node_id(name_)}; }
  bool supports_envelope_version(const FourCC&) const override { return true; }
  void add_envelope_version(const FourCC&) override {}
  void set_last_flow(const Flow& flow, Timestamp ts) override {
    std::lock_guard lock(mutex_);
    flows_[key(flow)] = {flow, ts};
  }
  bool has_peer_info(RoutingDomain) const override { return true; }
  bool relays_through_this_node(RoutingDomain) const override { return false; }
  std::vector<DialInfo> dial_info(RoutingDomain) const override { return {}; }
  std::string to_string() const override { return name_; }
  std::string debug_string() const override { return "Node(" + name_ + ")"; }
  std::vector<std::pair<Flow, Timestamp>> last_flow_records() const override {
    std::lock_guard lock(mutex_);
    std::vector<std::pair<Flow, Timestamp>> out;
    for (const auto& [k, v] : flows_) out.push_back(v);
    return out;
  }
  void clear_last_flow(const Flow& flow) override {
    std::lock_guard lock(mutex_);
    flows_.erase(key(flow));
  }
  std::optional<std::pair<Flow, Timestamp>> flow_of(ProtocolType p, AddressType a) const {
    std::lock_guard lock(mutex_);
    auto it = flows_.find({p, a});
    if (it == flows_.end()) return std::nullopt;
    return it->second;
  }

 private:
  static std::pair<ProtocolType, AddressType> key(const Flow& f) {
    return {f.remote.protocol_type, f.remote.socket_address.address.type};
  }
  std::string name_;
  mutable std::mutex mutex_;
  std::map<std::pair<ProtocolType, AddressType>, std::pair<Flow, Timestamp>> flows_;
};

// The host, scripted: every call is logged in order.
class SdHost final : public SendDataHost {
 public:
  std::string_view log_key() const override { return "sd"; }

  asio::awaitable<Result<ExistingFlowSendResult, std::string>> send_data_to_existing_flow(NetNodeRefPtr node, Flow flow,
                                                                                        Bytes data) override {
    if (flow.remote.protocol_type == ProtocolType::UDP && !gate(node, flow.remote.socket_address, data.size())) {
      note("refused existing " + flow_to_string(flow));
      co_return ExistingFlowSendResult::refused(std::move(data));
    }
    note("existing " + flow_to_string(flow));
    if (existing) co_return existing(flow, std::move(data));
    co_return ExistingFlowSendResult::sent(UniqueFlow{flow, std::nullopt});
  }
  std::optional<Result<ExistingFlowSendResult, std::string>> try_send_data_to_existing_flow_now(
      const NetNodeRefPtr& node, const Flow& flow, Bytes& data) override {
    // Only what the gate passes for nothing goes at once (the platform's rule).
    if (flow.remote.protocol_type == ProtocolType::UDP && target_filter && !address_is_loopback(flow.remote.socket_address.address) &&
        !answered_at(node, flow.remote.socket_address)) {
      return std::nullopt;
    }
    note("existing now " + flow_to_string(flow));
    if (!existing_now) return std::nullopt;
    return existing_now(flow, data);
  }
  asio::awaitable<Result<NetworkResult<UniqueFlow>, std::string>> send_data_to_dial_info(NetNodeRefPtr node,
                                                                                       DialInfo dial_info,
                                                                                       Bytes data) override {
    if (dial_info_protocol_type(dial_info) == ProtocolType::UDP &&
        !gate(node, dial_info_socket_address(dial_info), data.size())) {
      note("refused dial " + dial_info_to_string(dial_info));
      co_return NetworkResult<UniqueFlow>::no_connection(IoError::other(std::string(kUdpSendGateRefusedText)));
    }
    note("dial " + dial_info_to_string(dial_info));
    {
      std::lock_guard lock(mutex);
      dialled_bytes.push_back(data);
    }
    if (dial) co_return dial(dial_info);
    const PeerAddress remote{dial_info_socket_address(dial_info), dial_info_protocol_type(dial_info)};
    co_return NetworkResult<UniqueFlow>::value(UniqueFlow{Flow{remote, std::nullopt}, 7});
  }
  asio::awaitable<Result<NetworkResult<Flow>, std::string>> send_hole_punch_to_dial_info(NetNodeRefPtr node,
                                                                                      DialInfo dial_info) override {
    if (!gate(node, dial_info_socket_address(dial_info), 0)) {
      note("refused punch " + dial_info_to_string(dial_info));
      co_return NetworkResult<Flow>::no_connection(IoError::other(std::string(kUdpSendGateRefusedText)));
    }
    note("punch " + dial_info_to_string(dial_info));
    if (punch) co_return punch(dial_info);
    const PeerAddress remote{dial_info_socket_address(dial_info), dial_info_protocol_type(dial_info)};
    co_return NetworkResult<Flow>::value(Flow{remote, std::nullopt});
  }
  std::optional<RoutingDomain> routing_domain_for_flow(const Flow& flow) const override {
    const Address& a = flow.remote.socket_address.address;
    if (a.type == AddressType::IPV4 && a.to_string().starts_with("10.")) return RoutingDomain::LocalNetwork;
    if (a.type == AddressType::IPV4 && a.to_string().starts_with("192.")) return std::nullopt;
    return RoutingDomain::PublicInternet;
  }
  bool stream_flow_is_live(const Flow& flow) const override {
    std::lock_guard lock(mutex);
    return live_streams.contains(flow_to_string(flow));
  }
  Timestamp now() const override { return clock; }
  void set_last_flow(const NetNodeRefPtr& node, const Flow& flow, Timestamp ts) override {
    note("set_last_flow " + flow_to_string(flow));
    node->set_last_flow(flow, ts);
  }
  Result<NodeContactMethodResult, std::string> get_contact_method(const NetFilteredNodeRef&) override {
    note("get_contact_method");
    if (contact_method_error) return Err(*contact_method_error);
    return contact_method;
  }
  bool answered_at(const NetNodeRefPtr& node, const SocketAddress& at) const override {
    std::lock_guard lock(mutex);
    return !target_filter || answered.contains(fmt::format("{} {}:{}", node->to_string(), at.address.to_string(), at.port));
  }
  bool answered_at_host(const NetNodeRefPtr& node, const Address& at) const override {
    std::lock_guard lock(mutex);
    return !target_filter || answered_hosts.contains(node->to_string() + " " + at.to_string());
  }
  bool answered_over_stream_at(const NetNodeRefPtr& node, const SocketAddress& at) const override {
    std::lock_guard lock(mutex);
    return !target_filter ||
           answered_streams.contains(fmt::format("{} {}:{}", node->to_string(), at.address.to_string(), at.port));
  }
  bool stream_connection_open_to(const PeerAddress& to) const override {
    std::lock_guard lock(mutex);
    return live_streams.contains(flow_to_string(Flow{to, std::nullopt}));
  }
  bool unanswered_dial_allowed(const PeerAddress& to) override {
    return !target_filter || target_filter->unanswered_dial_target_allowed(to.socket_address.address);
  }
  // The platform's UDP send gate, as the node's makes it: with the real address filter, where
  // `answered` stands for the RPC processor's record.
  bool gate(const NetNodeRefPtr& node, const SocketAddress& to, std::uint64_t bytes) {
    if (!target_filter || address_is_loopback(to.address) || answered_at(node, to)) return true;
    return target_filter->udp_send_permit(UdpSendFor::node(node->node_ids()), to, bytes).has_value();
  }
  void record_contact_method_result(const NetFilteredNodeRef&, const NodeContactMethodResult& method,
                                    bool succeeded) override {
    std::lock_guard lock(mutex);
    outcomes.push_back(contact_method_text(method) + (succeeded ? " ok" : " failed"));
  }
  std::optional<StopToken> stop_token() override {
    std::lock_guard lock(mutex);
    if (!stop_source) return std::nullopt;
    return stop_source->token();
  }
  asio::awaitable<Result<Receipt, std::string>> generate_single_shot_receipt(TimestampDuration lifetime_us,
                                                                             Bytes extra, NetNodeRefPtr,
                                                                             std::optional<Address>) override {
    note(fmt::format("receipt {} {}", lifetime_us, extra.size()));
    if (receipt_error) co_return Err(*receipt_error);
    OneShotCompletion completion;
    ReceiptWaiter waiter = completion.waiter();
    {
      std::lock_guard lock(mutex);
      completions.push_back(std::move(completion));
    }
    co_return Receipt{sd_bytes("RCP0-receipt"), std::move(waiter)};
  }
  PeerInfoPtr published_peer_info(RoutingDomain) const override { return published; }
  asio::awaitable<Result<NetworkResult<void>, std::string>> rpc_call_signal(NetNodeRefPtr target, DialInfo relay_di,
                                                                           NetworkSignal signal) override {
    note(fmt::format("signal {} via {} to {}{}", signal.kind == NetworkSignal::Kind::HolePunch ? "HolePunch" : "ReverseConnect",
                     dial_info_to_string(relay_di), target->to_string(),
                     signal.opt_dial_info ? " back to " + dial_info_to_string(*signal.opt_dial_info) : std::string()));
    if (on_signal) co_return on_signal(signal);
    co_return NetworkResult<void>::value();
  }
  asio::awaitable<void> pause(std::uint32_t ms) override {
    note(fmt::format("pause {}", ms));
    co_return;
  }
  // Answers (or not) once `ping_answer` fires; at once when none is set.
  asio::awaitable<bool> ping_node(NetNodeRefPtr node) override {
    note("ping " + node->to_string());
    std::shared_ptr<OneShotNotifier> answer;
    {
      std::lock_guard lock(mutex);
      answer = ping_answer;
    }
    if (answer) co_await answer->wait();
    std::lock_guard lock(mutex);
    co_return ping_answers;
  }
  // Waits (10 s at most) for a call the predicate picks.
  template <class Pred>
  bool wait_for_call(Pred pred) {
    std::unique_lock lock(mutex);
    return changed.wait_for(lock, std::chrono::seconds(10),
                            [&] { return std::any_of(calls.begin(), calls.end(), pred); });
  }

  // Completes the latest receipt's wait.
  void deliver(ReceiptOutcome outcome) {
    std::lock_guard lock(mutex);
    completions.back().complete(std::move(outcome));
  }
  void note(std::string call) {
    std::lock_guard lock(mutex);
    calls.push_back(std::move(call));
    changed.notify_all();
  }
  std::vector<std::string> call_log() const {
    std::lock_guard lock(mutex);
    return calls;
  }

  mutable std::mutex mutex;
  std::condition_variable changed;
  std::vector<std::string> calls;
  std::vector<std::string> outcomes;
  std::vector<Bytes> dialled_bytes;
  std::set<std::string> live_streams;
  Timestamp clock = 100'000'000'000;
  std::function<Result<ExistingFlowSendResult, std::string>(const Flow&, Bytes)> existing;
  // Unset: every send made at once would have to wait.
  std::function<std::optional<Result<ExistingFlowSendResult, std::string>>(const Flow&, Bytes&)> existing_now;
  std::function<Result<NetworkResult<UniqueFlow>, std::string>(const DialInfo&)> dial;
  std::function<Result<NetworkResult<Flow>, std::string>(const DialInfo&)> punch;
  std::function<Result<NetworkResult<void>, std::string>(const NetworkSignal&)> on_signal;
  NodeContactMethodResult contact_method = NodeContactMethodResult::refused(NodeContactMethodResultKind::NoPeerInfo);
  std::optional<std::string> contact_method_error;
  std::optional<StopSource> stop_source{StopSource{}};
  std::optional<std::string> receipt_error;
  std::vector<OneShotCompletion> completions;
  PeerInfoPtr published = std::make_shared<const PeerInfo>();
  // Set: the real address filter's budget of unanswered dials, and only the nodes and addresses
  // below count as answered at ("node address:port" over UDP; "node address", the host).
  std::shared_ptr<AddressFilter> target_filter;
  std::shared_ptr<OneShotNotifier> ping_answer;
  bool ping_answers = false;
  std::set<std::string> answered;
  std::set<std::string> answered_hosts;
  // "node address:port": answered over a stream connection to that address.
  std::set<std::string> answered_streams;
};

std::string sd_net_text(const NetworkResult<UniqueFlow>& r) {
  switch (r.kind()) {
    case NetworkResultKind::Timeout: return "Timeout";
    case NetworkResultKind::ServiceUnavailable: return "ServiceUnavailable: " + std::string(r.text());
    case NetworkResultKind::NoConnection: return "NoConnection: " + r.io_error()->message;
    case NetworkResultKind::AlreadyExists: return "AlreadyExists: " + r.io_error()->message;
    case NetworkResultKind::InvalidMessage: return "InvalidMessage: " + std::string(r.text());
    case NetworkResultKind::Value: return "Value " + flow_to_string((*r).flow);
  }
  return "?";
}

std::string sd_result_text(const Result<NetworkResult<UniqueFlow>, std::string>& r) {
  return r ? sd_net_text(*r) : "error: " + r.error();
}

using SdPromise = std::promise<Result<NetworkResult<UniqueFlow>, std::string>>;

asio::awaitable<void> sd_reverse_into(SendData* sender, DialInfo relay, NetNodeRefPtr target,
                                      std::shared_ptr<SdPromise> out) {
  auto r = co_await sender->do_reverse_connect(std::move(relay), std::move(target), Bytes(1, 1));
  out->set_value(std::move(r));
}

asio::awaitable<void> sd_over_flow_into(SendData* sender, NetFilteredNodeRef target, Flow flow, Bytes data,
                                        std::shared_ptr<std::promise<Result<SendDataResult, std::string>>> out) {
  auto r = co_await sender->send_data_over_flow(std::move(target), std::move(flow), OverFlowSend::Notification,
                                               std::move(data));
  out->set_value(std::move(r));
}

// The same, noting "done <target>" in the host's calls once the send ended.
asio::awaitable<void> sd_over_flow_noting(SendData* sender, SdHost* host, NetFilteredNodeRef target, Flow flow, Bytes data,
                                          std::shared_ptr<std::promise<Result<SendDataResult, std::string>>> out) {
  const std::string name = target.node->to_string();
  auto r = co_await sender->send_data_over_flow(std::move(target), std::move(flow), OverFlowSend::Notification,
                                               std::move(data));
  // Noted before the promise is kept: the test may end, and its host go, as soon as it is.
  host->note("done " + name);
  out->set_value(std::move(r));
}

class SendDataTest : public ::testing::Test {
 public:
  template <class T>
  T run(asio::awaitable<T> op) {
    return runtime.block_on(std::move(op));
  }
  NetFilteredNodeRef target_ref() const { return NetFilteredNodeRef{node}; }
  // A flow the node used `age_s` seconds ago.
  void used(const Flow& flow, std::uint64_t age_s = 1) { node->set_last_flow(flow, host->clock - age_s * 1'000'000); }
  void live(const Flow& flow) { host->live_streams.insert(flow_to_string(flow)); }

  Runtime runtime{1};
  std::shared_ptr<SdHost> host = std::make_shared<SdHost>();
  std::shared_ptr<SdNodeRef> node = std::make_shared<SdNodeRef>("ZZZ0:target");
  SendData sender{host};
  testing::LogCapture logs;
};

// ---- which flow a send may use ----

TEST_F(SendDataTest, LastFlowKeepsLiveFlowsThatPassTheFilter) {
  const Flow udp_old = nm_flow(ProtocolType::UDP, sd_pub4(1));
  const Flow tcp_live = nm_flow(ProtocolType::TCP, sd_pub4(2));
  const Flow ws_closed = nm_flow(ProtocolType::WS, sd_pub4(3));
  const Flow udp6 = nm_flow(ProtocolType::UDP, sd_v6(4));
  used(udp_old, 16);  // past the 15 s a UDP mapping is trusted
  used(tcp_live, 30);
  used(ws_closed, 2);
  used(udp6, 5);
  live(tcp_live);
  const auto flows = node_last_flows(*host, target_ref(), true);
  ASSERT_EQ(flows.size(), 2u);
  EXPECT_EQ(flows[0].first, udp6);  // newest first
  EXPECT_EQ(flows[1].first, tcp_live);
  EXPECT_EQ(node_last_flows(*host, target_ref(), false).size(), 4u);

  NetFilteredNodeRef v4_only = target_ref();
  v4_only.address_type_set = AddressTypeSet::from_bits(AddressTypeSet::bit(AddressType::IPV4));
  EXPECT_EQ(last_flow(*host, v4_only), tcp_live);
  NetFilteredNodeRef local_only = target_ref();
  local_only.routing_domain_set = RoutingDomainSet::from_bits(RoutingDomainSet::bit(RoutingDomain::LocalNetwork));
  EXPECT_EQ(last_flow(*host, local_only), std::nullopt);
}

TEST_F(SendDataTest, LastFlowUdpAtExactlyFifteenSecondsIsStillLive) {
  const Flow udp = nm_flow(ProtocolType::UDP, sd_pub4(1));
  node->set_last_flow(udp, host->clock - 15'000'000);
  EXPECT_EQ(last_flow(*host, target_ref()), udp);
  node->set_last_flow(udp, host->clock - 15'000'001);
  EXPECT_EQ(last_flow(*host, target_ref()), std::nullopt);
}

TEST_F(SendDataTest, LastFlowSequencingPrefersOrEnsuresStreams) {
  const Flow udp = nm_flow(ProtocolType::UDP, sd_pub4(1));
  const Flow tcp = nm_flow(ProtocolType::TCP, sd_pub4(2));
  used(udp, 1);
  used(tcp, 10);
  live(tcp);
  NetFilteredNodeRef ref = target_ref();
  EXPECT_EQ(last_flow(*host, ref), udp);
  ref.sequencing = Sequencing::PreferOrdered;
  EXPECT_EQ(last_flow(*host, ref), tcp);  // an older TCP flow beats a newer UDP one
  node->clear_last_flow(tcp);
  EXPECT_EQ(last_flow(*host, ref), udp);
  ref.sequencing = Sequencing::EnsureOrdered;
  EXPECT_EQ(last_flow(*host, ref), std::nullopt);  // UDP never satisfies EnsureOrdered
}

TEST_F(SendDataTest, UnfilteredWithSequencingKeepsUnorderedOnlyWhenUdpIsAdmitted) {
  struct Case {
    std::uint8_t protocols;
    Sequencing sequencing;
    Sequencing expected;
  };
  const std::uint8_t udp = ProtocolTypeSet::bit(ProtocolType::UDP);
  const std::uint8_t tcp = ProtocolTypeSet::bit(ProtocolType::TCP);
  for (const Case& c : {Case{udp, Sequencing::PreferUnordered, Sequencing::PreferUnordered},
                        Case{static_cast<std::uint8_t>(udp | tcp), Sequencing::PreferOrdered, Sequencing::PreferUnordered},
                        Case{udp, Sequencing::EnsureOrdered, Sequencing::EnsureOrdered},
                        Case{tcp, Sequencing::PreferUnordered, Sequencing::EnsureOrdered}}) {
    NetFilteredNodeRef ref = target_ref();
    ref.protocol_type_set = ProtocolTypeSet::from_bits(c.protocols);
    ref.address_type_set = AddressTypeSet::from_bits(AddressTypeSet::bit(AddressType::IPV6));
    ref.sequencing = c.sequencing;
    const auto out = unfiltered_with_sequencing(ref);
    EXPECT_EQ(out.sequencing, c.expected) << static_cast<int>(c.protocols);
    EXPECT_EQ(out.protocol_type_set, ProtocolTypeSet::all());
    EXPECT_EQ(out.address_type_set, AddressTypeSet::all());
  }
}

// ---- over an existing flow ----

TEST_F(SendDataTest, ExistingWithoutAFlowNamesTheNodeAndItsSequencing) {
  const Flow udp = nm_flow(ProtocolType::UDP, sd_pub4(1));
  used(udp);
  auto r = run(sender.send_data_cm_existing(node, Sequencing::EnsureOrdered, sd_bytes("m")));
  EXPECT_EQ(sd_result_text(r),
            "NoConnection: should have found an existing connection for ZZZ0:target using sequencing "
            "ZZZ0:target+EnsureOrdered");
  EXPECT_TRUE(host->call_log().empty());  // the platform network is never asked
}

TEST_F(SendDataTest, ExistingOutcomesOfThePlatformSend) {
  const Flow tcp = nm_flow(ProtocolType::TCP, sd_pub4(2));
  used(tcp, 3);
  live(tcp);
  const Timestamp before = node->flow_of(ProtocolType::TCP, AddressType::IPV4)->second;

  host->existing = [](const Flow&, Bytes data) -> Result<ExistingFlowSendResult, std::string> {
    return ExistingFlowSendResult::not_sent(std::move(data));
  };
  auto refused = run(sender.send_data_cm_existing(node, Sequencing::PreferOrdered, sd_bytes("m")));
  EXPECT_EQ(sd_result_text(refused), "NoConnection: failed to send to existing flow");
  EXPECT_EQ(node->flow_of(ProtocolType::TCP, AddressType::IPV4)->second, before);  // left as it was

  host->existing = [](const Flow&, Bytes) -> Result<ExistingFlowSendResult, std::string> {
    return Err(std::string("socket failure"));
  };
  auto failed = run(sender.send_data_cm_existing(node, Sequencing::PreferOrdered, sd_bytes("m")));
  EXPECT_EQ(sd_result_text(failed), "error: socket failure");

  host->existing = [](const Flow& f, Bytes) -> Result<ExistingFlowSendResult, std::string> {
    return ExistingFlowSendResult::sent(UniqueFlow{f, 9});
  };
  auto sent = run(sender.send_data_cm_existing(node, Sequencing::PreferOrdered, sd_bytes("m")));
  ASSERT_EQ(sd_result_text(sent), "Value " + flow_to_string(tcp));
  EXPECT_EQ((**sent).connection_id, 9u);
  EXPECT_EQ(node->flow_of(ProtocolType::TCP, AddressType::IPV4)->second, host->clock);
}

// ---- over a given flow ----

// An answer goes back over the flow its question came in on: a datagram forged in the asker's
// name from another address moves the asker's newest flow there, never the answer. Awaited and at
// once alike; a stream flow whose connection has closed gives way to the node's own contact method.
TEST_F(SendDataTest, ASendOverAGivenFlowTakesThatFlowWhateverTheNodesNewestOne) {
  const Flow asked = nm_flow(ProtocolType::UDP, sd_pub4(2), 5150);
  const Flow forged = nm_flow(ProtocolType::UDP, sd_pub4(9), 5150);
  struct Case {
    std::string name;
    bool at_once;
  };
  for (const Case& c : {Case{"awaited", false}, Case{"at once", true}}) {
    SCOPED_TRACE(c.name);
    host = std::make_shared<SdHost>();
    node = std::make_shared<SdNodeRef>("ZZZ0:target");
    SendData over{host};
    used(asked, 2);
    used(forged, 1);  // the newest: a send to the node itself takes it
    ASSERT_EQ(last_flow(*host, target_ref()), forged);
    host->existing_now = [](const Flow& f, Bytes& data) -> std::optional<Result<ExistingFlowSendResult, std::string>> {
      data.clear();
      return Result<ExistingFlowSendResult, std::string>(ExistingFlowSendResult::sent(UniqueFlow{f, std::nullopt}));
    };
    Bytes data = sd_bytes("answer");
    Result<SendDataResult, std::string> r = Err(std::string("not sent"));
    if (c.at_once) {
      auto now = over.try_send_data_over_flow_at_once(target_ref(), asked, data);
      ASSERT_TRUE(now.has_value());
      r = std::move(*now);
    } else {
      r = run(over.send_data_over_flow(target_ref(), asked, OverFlowSend::Answer, std::move(data)));
    }
    ASSERT_TRUE(r) << r.error();
    EXPECT_EQ(sd_net_text(r->network_result), "Value " + flow_to_string(asked));
    const std::string platform = c.at_once ? "existing now " : "existing ";
    EXPECT_EQ(host->call_log(),
              (std::vector<std::string>{platform + flow_to_string(asked), "set_last_flow " + flow_to_string(asked)}));
    EXPECT_TRUE(host->outcomes.empty());  // no contact method was chosen, so none is counted
  }

  // A stream flow: taken while its connection lives, and nothing is made at once. Once closed, an
  // answer takes only another live stream of the node to the same host, else it is dropped; a
  // notification first pings the watcher its own way and follows only its answer, over its newest
  // flow, dialling nothing (its own way, a TCP dial info here, may be anyone's address).
  const Flow stream = nm_flow(ProtocolType::TCP, sd_pub4(2), 6000);
  const Flow same_host = nm_flow(ProtocolType::TCP, sd_pub4(2), 6001);
  const Flow other_host = nm_flow(ProtocolType::TCP, sd_pub4(3), 6000);
  const DialInfo tcp_di = DialInfoTCP{SocketAddress{sd_pub4(2), 5150}};
  struct StreamCase {
    std::string name;
    bool open;
    OverFlowSend kind;
    std::optional<Flow> other;  // another live stream of the node
    std::string result;
    std::string platform_call;  // a call the send must make; none made to the dial info unless it is one
    bool ping_answers = false;
  };
  const std::string dial = "dial tcp|11.0.0.2:5150";
  const std::string dropped = "NoConnection: the answer's stream has closed";
  const std::vector<StreamCase> cases = {
      {"open, answer", true, OverFlowSend::Answer, std::nullopt, "Value " + flow_to_string(stream),
       "existing " + flow_to_string(stream)},
      {"open, notification", true, OverFlowSend::Notification, std::nullopt, "Value " + flow_to_string(stream),
       "existing " + flow_to_string(stream)},
      {"closed, answer", false, OverFlowSend::Answer, std::nullopt, dropped, ""},
      {"closed, answer, another stream to its host", false, OverFlowSend::Answer, same_host,
       "Value " + flow_to_string(same_host), "existing " + flow_to_string(same_host)},
      {"closed, answer, a stream to another host", false, OverFlowSend::Answer, other_host, dropped, ""},
      {"closed, notification, its ping unanswered", false, OverFlowSend::Notification, std::nullopt,
       "NoConnection: " + std::string(kUdpSendGateRefusedText), "ping ZZZ0:target"},
      {"closed, notification, its ping answered", false, OverFlowSend::Notification, same_host,
       "Value " + flow_to_string(same_host), "existing " + flow_to_string(same_host), true},
  };
  for (const StreamCase& c : cases) {
    SCOPED_TRACE(c.name);
    host = std::make_shared<SdHost>();
    node = std::make_shared<SdNodeRef>("ZZZ0:target");
    SendData over{host};
    if (c.open) live(stream);
    if (c.other) {
      used(*c.other);
      live(*c.other);
    }
    host->contact_method = NodeContactMethodResult::resolved(ContactMethodDirect{tcp_di});
    host->ping_answers = c.ping_answers;
    Bytes data = sd_bytes("answer");
    auto now = over.try_send_data_over_flow_at_once(target_ref(), stream, data);
    EXPECT_FALSE(now.has_value());  // the stand-in platform makes nothing at once
    auto r = run(over.send_data_over_flow(target_ref(), stream, c.kind, std::move(data)));
    ASSERT_TRUE(r) << r.error();
    EXPECT_EQ(sd_net_text(r->network_result), c.result);
    const auto& calls = host->call_log();
    if (!c.platform_call.empty()) {
      EXPECT_TRUE(std::find(calls.begin(), calls.end(), c.platform_call) != calls.end()) << c.platform_call;
    }
    if (c.platform_call != dial) {
      EXPECT_TRUE(std::find(calls.begin(), calls.end(), dial) == calls.end());
    }
  }
}

// ---- to a dial info ----

// Existing flow (none, Sent, NotSent) × dial-info outcome: the result, the calls in order and the
// node's TCP flow afterwards.
TEST_F(SendDataTest, DirectTable) {
  const Flow open = nm_flow(ProtocolType::TCP, sd_pub4(2), 6000);
  const DialInfo di = DialInfoTCP{SocketAddress{sd_pub4(2), 5150}};
  const Flow dialled{PeerAddress{SocketAddress{sd_pub4(2), 5150}, ProtocolType::TCP}, std::nullopt};
  enum class Existing { None, Sent, NotSent, Error };
  struct Case {
    Existing existing;
    NetworkResultKind dial;
    std::string result;
    std::vector<std::string> calls;
    std::optional<Flow> tcp_flow_after;
  };
  const std::string set_open = "set_last_flow " + flow_to_string(open);
  const std::string set_dialled = "set_last_flow " + flow_to_string(dialled);
  const std::string ex = "existing " + flow_to_string(open);
  const std::string dl = "dial tcp|11.0.0.2:5150";
  const std::vector<Case> cases = {
      {Existing::None, NetworkResultKind::Value, "Value " + flow_to_string(dialled), {dl, set_dialled}, dialled},
      {Existing::None, NetworkResultKind::Timeout, "Timeout", {dl}, std::nullopt},
      {Existing::Sent, NetworkResultKind::Value, "Value " + flow_to_string(open), {ex, set_open}, open},
      {Existing::NotSent, NetworkResultKind::Value, "Value " + flow_to_string(dialled), {ex, dl, set_dialled}, dialled},
      {Existing::NotSent, NetworkResultKind::Timeout, "Timeout", {ex, dl}, std::nullopt},
      {Existing::NotSent, NetworkResultKind::ServiceUnavailable, "ServiceUnavailable: busy", {ex, dl}, std::nullopt},
      {Existing::Error, NetworkResultKind::Value, "error: broken", {ex}, open},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.result + " " + std::to_string(static_cast<int>(c.existing)));
    host = std::make_shared<SdHost>();
    node = std::make_shared<SdNodeRef>("ZZZ0:target");
    SendData direct{host};
    if (c.existing != Existing::None) {
      used(open);
      live(open);
    }
    // A UDP flow never serves a TCP dial info.
    used(nm_flow(ProtocolType::UDP, sd_pub4(2)));
    host->existing = [&c](const Flow& f, Bytes data) -> Result<ExistingFlowSendResult, std::string> {
      if (c.existing == Existing::Error) return Err(std::string("broken"));
      if (c.existing == Existing::NotSent) return ExistingFlowSendResult::not_sent(std::move(data));
      return ExistingFlowSendResult::sent(UniqueFlow{f, 1});
    };
    host->dial = [&c, dialled](const DialInfo&) -> Result<NetworkResult<UniqueFlow>, std::string> {
      switch (c.dial) {
        case NetworkResultKind::Timeout: return NetworkResult<UniqueFlow>::timeout();
        case NetworkResultKind::ServiceUnavailable: return NetworkResult<UniqueFlow>::service_unavailable("busy");
        default: return NetworkResult<UniqueFlow>::value(UniqueFlow{dialled, 2});
      }
    };
    auto r = run(direct.send_data_cm_direct(node, di, sd_bytes("envelope")));
    EXPECT_EQ(sd_result_text(r), c.result);
    EXPECT_EQ(host->call_log(), c.calls);
    const auto after = node->flow_of(ProtocolType::TCP, AddressType::IPV4);
    EXPECT_EQ(after ? std::optional<Flow>(after->first) : std::nullopt, c.tcp_flow_after);
    // The bytes refused by the flow are the bytes that went to the dial info.
    for (const auto& b : host->dialled_bytes) EXPECT_EQ(b, sd_bytes("envelope"));
  }
}

// Fresh ids each naming one victim's UDP and TCP dial infos (and its address as their hole punch
// address) as their own: what this node sends the victim on their word stays within the victim
// address's first-contact bytes at the UDP send gate, and its budget of unanswered stream dials,
// which leaves the Signals' budget for the victim whole. An honest new node at its own address is
// reached all along; once it answered over UDP its datagrams, and its stream dial infos at that
// host, are free.
class UnansweredDials : public SendDataTest {
 protected:
  // About a validating ping with its sender's peer info.
  static constexpr std::size_t kPing = 1'000;
  UnansweredDials() {
    registry.emplace(BriselStartupOptions{UpdateCallback{}, std::make_shared<const BriselConfig>()});
    host->target_filter = std::make_shared<AddressFilter>(*registry, [h = host.get()] { return h->clock; });
  }
  // Sends over the direct method to `di`, as a ping of a new entry does.
  NetworkResultKind send_as(const std::shared_ptr<SdNodeRef>& ref, const DialInfo& di, std::size_t bytes = kPing) {
    host->contact_method = NodeContactMethodResult::resolved(ContactMethodDirect{di});
    auto r = run(sender.send_data(NetFilteredNodeRef{ref}, std::nullopt, Bytes(bytes, 1)));
    EXPECT_TRUE(r) << r.error();
    return r ? r->network_result.kind() : NetworkResultKind::ServiceUnavailable;
  }
  // Datagrams, new connections and punches the platform made to `address` (refusals not counted).
  std::size_t calls_to(const std::string& address, std::string_view prefix = "") const {
    std::size_t n = 0;
    for (const auto& c : host->call_log()) {
      const bool made = c.starts_with("dial ") || c.starts_with("punch ") || c.starts_with("existing ");
      const bool to_it = c.find("|" + address + ":") != std::string::npos || c.find(":" + address + ":") != std::string::npos;
      if (made && c.starts_with(prefix) && to_it) ++n;
    }
    return n;
  }

  std::optional<BriselComponentRegistry> registry;
  const Address victim = sd_pub4(9);
  const DialInfo victim_udp = DialInfoUDP{SocketAddress{victim, 5150}};
  const DialInfo victim_tcp = DialInfoTCP{SocketAddress{victim, 5151}};
};

TEST_F(UnansweredDials, FreshIdsNamingAVictimDrawItsFirstContactBytesOnlyAndAnHonestNewNodeIsStillReached) {
  constexpr std::size_t kFresh = 64;
  std::vector<std::shared_ptr<SdNodeRef>> fresh;
  for (std::size_t i = 0; i < kFresh; ++i) {
    fresh.push_back(std::make_shared<SdNodeRef>(fmt::format("ZZZ{}:fresh", i)));
    for (const DialInfo& di : {victim_udp, victim_udp, victim_tcp}) send_as(fresh.back(), di);
  }
  // The hole punches toward the victim that pings of entries claiming to need one would make. A
  // punch made is never answered: its receipt expires.
  host->on_signal = [h = host.get()](const NetworkSignal&) -> Result<NetworkResult<void>, std::string> {
    h->completions.back().complete(ReceiptOutcome{ReceiptOutcomeKind::Expired, nullptr, std::nullopt, std::nullopt});
    return NetworkResult<void>::value();
  };
  for (const auto& f : fresh) {
    SendData punching{host};
    auto r = run(punching.do_hole_punch(DialInfoUDP{SocketAddress{sd_pub4(30), 5150}}, victim_udp,
                                        DialInfoUDP{SocketAddress{sd_pub4(1), 5150}}, f, sd_bytes("m")));
    ASSERT_TRUE(r);
  }
  // The victim address's first-contact bytes, however many ids name it: six pings, then a punch
  // charged as a small datagram; and the burst of its stream dials.
  const std::size_t udp = calls_to("11.0.0.9", "dial udp");
  const std::size_t punches = calls_to("11.0.0.9", "punch ");
  EXPECT_EQ(udp, kFirstContactUdpBytesBurstPerAddress / kPing);
  EXPECT_LE(udp * kPing + punches * kUdpSendGateMinCharge, kFirstContactUdpBytesBurstPerAddress);
  EXPECT_EQ(calls_to("11.0.0.9", "dial tcp"), kUnansweredDialTargetsBurstPerAddress);
  for (const auto& c : host->call_log()) EXPECT_NE(c, "set_last_flow udp|11.0.0.9:5150");
  // The Signals aimed at the victim have their own budget, untouched.
  EXPECT_TRUE(host->target_filter->signal_targets_allowed({victim}));
  // Then a second's bytes.
  host->clock += 1'000'000;
  for (const auto& f : fresh) send_as(f, victim_udp);
  EXPECT_EQ(calls_to("11.0.0.9", "dial udp"), udp + kFirstContactUdpBytesPerAddressPerS / kPing);

  // An honest new node at its own address, pinged over both orderings while the victim's budget is
  // spent: reached, on its own address's budgets.
  auto honest = std::make_shared<SdNodeRef>("ZZZ2:honest");
  const DialInfo honest_udp = DialInfoUDP{SocketAddress{sd_pub4(20), 5150}};
  const DialInfo honest_tcp = DialInfoTCP{SocketAddress{sd_pub4(20), 5151}};
  EXPECT_EQ(send_as(honest, honest_udp), NetworkResultKind::Value);
  EXPECT_EQ(send_as(honest, honest_tcp), NetworkResultKind::Value);
  // A large send before it answered is refused: more than a first contact.
  EXPECT_EQ(send_as(honest, honest_udp, 30'000), NetworkResultKind::NoConnection);
  // It answered over UDP: however many sends follow at the same instant, large datagrams to its UDP
  // address and new connections to its host's stream port, none is refused or spends anything.
  host->answered.insert("ZZZ2:honest 11.0.0.20:5150");
  host->answered_hosts.insert("ZZZ2:honest 11.0.0.20");
  const std::size_t before = calls_to("11.0.0.20");
  for (int i = 0; i < 16; ++i) {
    EXPECT_EQ(send_as(honest, honest_udp, 30'000), NetworkResultKind::Value);
    EXPECT_EQ(send_as(honest, honest_tcp), NetworkResultKind::Value);
  }
  EXPECT_EQ(calls_to("11.0.0.20") - before, 2u * 16u);
  EXPECT_TRUE(host->target_filter->unanswered_dial_target_allowed(sd_pub4(20)));
  // Its answer at that host frees neither another id naming the host nor another host it names.
  host->clock += 10'000'000;
  auto impostor = std::make_shared<SdNodeRef>("ZZZ3:fresh");
  const std::size_t honest_before = calls_to("11.0.0.20");
  const std::size_t victim_before = calls_to("11.0.0.9");
  for (int i = 0; i < 8; ++i) send_as(impostor, honest_tcp);
  for (int i = 0; i < 8; ++i) send_as(honest, victim_tcp);
  EXPECT_EQ(calls_to("11.0.0.20") - honest_before, kUnansweredDialTargetsBurstPerAddress);
  EXPECT_EQ(calls_to("11.0.0.9") - victim_before, kUnansweredDialTargetsBurstPerAddress);
}

// A connection this node makes to a stream dial info where the node has not answered is charged
// once to the unanswered dials and is not the node's flow: kept as one, every later send for the
// node would take it as the node's own (and the gate would be asked on a connection the node was
// never seen on). While it stays open, sends for the node reuse it without a new charge; once the
// node answered over a stream to that address, the connection is its flow and dials there are
// not charged.
TEST_F(UnansweredDials, AChargedConnectionIsNotTheNodesFlowBeforeItAnsweredOverIt) {
  auto fresh = std::make_shared<SdNodeRef>("ZZZ4:fresh");
  const Flow dialled{PeerAddress{SocketAddress{victim, 5151}, ProtocolType::TCP}, std::nullopt};
  const std::string kept = "set_last_flow " + flow_to_string(dialled);
  auto sets = [&] {
    const auto log = host->call_log();
    return std::count(log.begin(), log.end(), kept);
  };
  EXPECT_EQ(send_as(fresh, victim_tcp), NetworkResultKind::Value);
  EXPECT_EQ(calls_to("11.0.0.9", "dial tcp"), 1u);
  EXPECT_EQ(sets(), 0);
  EXPECT_TRUE(fresh->last_flow_records().empty());
  // The connection stays open: sends for the node go to it without spending a dial each.
  live(dialled);
  for (std::uint32_t i = 0; i < 2 * kUnansweredDialTargetsBurstPerAddress; ++i) {
    EXPECT_EQ(send_as(fresh, victim_tcp), NetworkResultKind::Value);
  }
  EXPECT_EQ(sets(), 0);
  for (std::uint32_t i = 1; i < kUnansweredDialTargetsBurstPerAddress; ++i) {
    EXPECT_TRUE(host->target_filter->unanswered_dial_target_allowed(victim)) << i;
  }
  // The node answered over a stream to that address: its connection there is its flow, and a dial
  // there spends nothing (the budget above is spent).
  host->answered_streams.insert("ZZZ4:fresh 11.0.0.9:5151");
  EXPECT_EQ(send_as(fresh, victim_tcp), NetworkResultKind::Value);
  EXPECT_EQ(sets(), 1);
  // Another id naming that address is charged as before.
  auto other = std::make_shared<SdNodeRef>("ZZZ5:fresh");
  host->live_streams.clear();
  EXPECT_EQ(send_as(other, victim_tcp), NetworkResultKind::NoConnection);
}

// What is never charged: a node on this host, a send over a live stream. A send through a relay is
// held as any datagram, keyed on the target and the relay's address: some other node's answer
// there frees nothing (a relay is often another node than the one whose peer info names it, and
// any peer info can name an honest node's address as its relay); the target's own answer through
// that relay does.
TEST_F(UnansweredDials, LoopbackAndLiveStreamsSpendNothingAndARelayIsFreeOnlyOnceTheTargetAnsweredThroughIt) {
  auto fresh = std::make_shared<SdNodeRef>("ZZZ4:fresh");
  for (int i = 0; i < 16; ++i) {
    EXPECT_EQ(send_as(fresh, DialInfoTCP{SocketAddress{Address::ipv4({127, 0, 0, 1}), 5152}}), NetworkResultKind::Value);
    EXPECT_EQ(send_as(fresh, DialInfoUDP{SocketAddress{Address::ipv4({127, 0, 0, 1}), 5152}}, 30'000),
              NetworkResultKind::Value);
  }
  // A live connection to the victim's stream dial info is taken as it is.
  const Flow open = nm_flow(ProtocolType::TCP, victim, 5151);
  fresh->set_last_flow(open, host->clock);
  live(open);
  for (int i = 0; i < 16; ++i) EXPECT_EQ(send_as(fresh, victim_tcp), NetworkResultKind::Value);
  EXPECT_EQ(calls_to("11.0.0.9", "dial"), 0u);
  for (std::uint32_t i = 0; i < kUnansweredDialTargetsBurstPerAddress; ++i) {
    EXPECT_TRUE(host->target_filter->unanswered_dial_target_allowed(Address::ipv4({127, 0, 0, 1})));
  }
  // Through a relay at the victim's address where some node (the relay) answered this node: held.
  host->answered.insert("ZZZ8:relay 11.0.0.9:5150");
  std::size_t sent = 0;
  for (int i = 0; i < 4; ++i) {
    auto named = std::make_shared<SdNodeRef>(fmt::format("ZZZ{}:named-relay", i));
    for (int j = 0; j < 4; ++j) {
      auto r = run(sender.send_data_cm_direct(named, victim_udp, Bytes(kPing, 1), true));
      ASSERT_TRUE(r) << r.error();
      sent += r->is_value();
    }
  }
  EXPECT_EQ(sent, kFirstContactUdpBytesBurstPerAddress / kPing);
  EXPECT_EQ(calls_to("11.0.0.9", "dial udp"), sent);
  // Once the target answers this node through that relay, its relayed sends go whole.
  auto behind = std::make_shared<SdNodeRef>("ZZZ9:behind-relay");
  host->answered.insert("ZZZ9:behind-relay 11.0.0.9:5150");
  for (int i = 0; i < 4; ++i) {
    auto r = run(sender.send_data_cm_direct(behind, victim_udp, Bytes(30'000, 1), true));
    ASSERT_TRUE(r) << r.error();
    EXPECT_TRUE(r->is_value()) << sd_net_text(*r);
  }
}

// What leaves over a UDP flow toward an address whose node has not answered this node there stays
// within three times what came from that address, forged datagrams included, plus that address's
// first-contact bytes, whichever send takes the flow: an answer over its question's flow, a send
// over the node's existing flow, a ping over its newest flow. Past that each is refused, and
// tries no other road. An answered address, this host and a stream are not held; this node's own
// relay's flow is, for any other id than the relay's.
TEST_F(UnansweredDials, SendsOverAFlowOfAnAddressThatHasNotAnsweredStayWithinThreeTimesWhatCameFromItAndAFirstContact) {
  auto asker = std::make_shared<SdNodeRef>("ZZZ5:asker");
  const Flow forged = nm_flow(ProtocolType::UDP, victim, 5150);
  const Flow own = nm_flow(ProtocolType::UDP, sd_pub4(20), 5150);
  host->existing_now = [](const Flow& f, Bytes& data) -> std::optional<Result<ExistingFlowSendResult, std::string>> {
    data.clear();
    return Result<ExistingFlowSendResult, std::string>(ExistingFlowSendResult::sent(UniqueFlow{f, std::nullopt}));
  };
  auto over = [&](const Flow& flow, std::size_t bytes) {
    auto r = run(sender.send_data_over_flow(NetFilteredNodeRef{asker}, flow, OverFlowSend::Answer, Bytes(bytes, 1)));
    EXPECT_TRUE(r) << r.error();
    return r ? sd_net_text(r->network_result) : std::string("error");
  };
  const std::string refused = "NoConnection: " + std::string(kUdpSendGateRefusedText);
  // A datagram of 100 bytes in the asker's name from the victim's address buys it 300.
  host->target_filter->udp_datagram_received(asker->best_node_id(), victim, 100);
  Bytes data(1, 1);
  EXPECT_FALSE(sender.try_send_data_over_flow_at_once(NetFilteredNodeRef{asker}, forged, data).has_value());
  EXPECT_EQ(over(forged, 300), "Value " + flow_to_string(forged));
  EXPECT_EQ(host->target_filter->unanswered_udp_send_credit(asker->best_node_id(), victim), 0u);
  // Then the address's first-contact bytes, for any id, and no more.
  EXPECT_EQ(over(forged, kFirstContactUdpBytesBurstPerAddress + 1), refused);
  EXPECT_EQ(over(forged, kFirstContactUdpBytesBurstPerAddress), "Value " + flow_to_string(forged));
  EXPECT_EQ(over(forged, 1), refused);
  // The node's existing flow, now the forged one: refused, and nothing else tried.
  asker->set_last_flow(forged, host->clock);
  auto existing = run(sender.send_data_cm_existing(asker, Sequencing::PreferUnordered, Bytes(10, 1)));
  EXPECT_EQ(sd_result_text(existing), refused);
  host->contact_method = NodeContactMethodResult::resolved(ContactMethodDirect{victim_udp});
  auto ping = run(sender.send_data(NetFilteredNodeRef{asker}, std::nullopt, Bytes(10, 1)));
  ASSERT_TRUE(ping) << ping.error();
  EXPECT_EQ(sd_net_text(ping->network_result), refused);
  EXPECT_EQ(calls_to("11.0.0.9"), 2u);  // the paid answers, no more

  // The asker's own question of 400 bytes: its answer of three times that fits, to the byte.
  host->target_filter->udp_datagram_received(asker->best_node_id(), sd_pub4(20), 400);
  EXPECT_EQ(over(own, 3 * 400), "Value " + flow_to_string(own));

  // Not held: where the asker answered this node, this host, a stream.
  host->answered.insert("ZZZ5:asker 11.0.0.20:5150");
  const Flow loopback = nm_flow(ProtocolType::UDP, Address::ipv4({127, 0, 0, 1}), 5150);
  const Flow stream = nm_flow(ProtocolType::TCP, victim, 5151);
  live(stream);
  for (const Flow& free_flow : {own, loopback, stream}) {
    SCOPED_TRACE(flow_to_string(free_flow));
    for (int i = 0; i < 4; ++i) EXPECT_EQ(over(free_flow, 10'000), "Value " + flow_to_string(free_flow));
    Bytes now(10'000, 1);
    auto at_once = sender.try_send_data_over_flow_at_once(NetFilteredNodeRef{asker}, free_flow, now);
    EXPECT_TRUE(at_once.has_value());
  }
  // This node's relay's flow, spent for the asker (a datagram forged from the relay's address in
  // its name made it its flow): held like any other.
  const Flow relay = nm_flow(ProtocolType::UDP, sd_pub4(30), 5150);
  host->answered.insert("ZZZ8:relay 11.0.0.30:5150");
  EXPECT_EQ(over(relay, 10'000), refused);
  // The victim's answer at another port of its host does not free the forged flow: an answer
  // frees the address and port it came from, for the node that gave it.
  host->answered.insert("ZZZ5:asker 11.0.0.9:6000");
  EXPECT_EQ(over(forged, 1), refused);
}

// An answer (or a watch's notification) whose stream has closed before it leaves gives way to the
// asker's own contact method. The stream's address was the asker's own; what the contact method
// takes need not be: a relay its peer info names, at any address, is sent to with no budget and no
// credit. Nothing of the stream's answer, which no bound shrank, may reach that address.
TEST_F(UnansweredDials, AnAnswerWhoseStreamClosedSendsNothingToARelayAddressItsAskerNamed) {
  auto asker = std::make_shared<SdNodeRef>("ZZZ5:asker");
  const Flow closed = nm_flow(ProtocolType::TCP, sd_pub4(20), 40000);  // the asker's own stream, now closed
  host->contact_method = NodeContactMethodResult::resolved(ContactMethodInboundRelay{victim_udp});
  auto r = run(sender.send_data_over_flow(NetFilteredNodeRef{asker}, closed, OverFlowSend::Answer, Bytes(30'000, 1)));
  ASSERT_TRUE(r) << r.error();
  EXPECT_EQ(calls_to(victim.to_string()), 0u) << sd_net_text(r->network_result);
}

// What an address's datagrams buy is for the node that signed them: a node that answered this node
// at that address (its own sends are never held) would build it up to 1 MiB, and another id, with
// one datagram forged in its name from that address, would have this node send there from it (its
// pings, envelopes relayed to it, this node's questions to it, a closed stream's answer).
TEST_F(UnansweredDials, WhatAnAnsweredNodesDatagramsBoughtIsNotAnotherIdsToSpend) {
  auto asker = std::make_shared<SdNodeRef>("ZZZ5:asker");
  const Flow forged = nm_flow(ProtocolType::UDP, victim, 5150);
  host->answered.insert("ZZZ6:honest 11.0.0.9:5150");
  host->target_filter->udp_datagram_received(sd_node_id("ZZZ6:honest"), victim, 20'000);  // the honest node's own traffic
  host->target_filter->udp_datagram_received(asker->best_node_id(), victim, 100);  // one forged in the asker's name
  asker->set_last_flow(forged, host->clock);
  std::size_t at_victim = 0;
  host->existing = [&](const Flow& f, Bytes data) -> Result<ExistingFlowSendResult, std::string> {
    if (f.remote.socket_address.address == victim) at_victim += data.size();
    return ExistingFlowSendResult::sent(UniqueFlow{f, std::nullopt});
  };
  for (int i = 0; i < 2; ++i) (void)run(sender.send_data_cm_existing(asker, Sequencing::PreferUnordered, Bytes(30'000, 1)));
  // At most what the asker's own datagram from there bought, three times its 100 bytes.
  EXPECT_LE(at_victim, 300u);
}

// A UDP watch is placed only for a watcher that answered this node at the watch's source, but its
// notifications leave for the watch's whole life (up to 10 minutes), and an answered address is
// kept 10 minutes after the latest answer: once that lapses, a notification over the watch's flow
// passes the gate on what the watcher's keepalives bought and the first-contact bytes. One the
// gate refuses goes nowhere else (not the watcher's own contact method, whose address it named):
// the watcher is pinged, and the notification goes once, after it answered, the newest of those
// that came meanwhile; a watcher that never answers costs that one ping and nothing more.
TEST_F(UnansweredDials, ANotificationTheGateRefusesWaitsForItsWatchersAnswerToAPing) {
  host->contact_method = NodeContactMethodResult::resolved(ContactMethodDirect{DialInfoUDP{SocketAddress{sd_pub4(30), 5150}}});
  std::vector<std::size_t> sent;
  host->existing = [&](const Flow& f, Bytes data) -> Result<ExistingFlowSendResult, std::string> {
    sent.push_back(data.size());
    return ExistingFlowSendResult::sent(UniqueFlow{f, std::nullopt});
  };
  auto watching = [&](const std::string& name, const Address& at) {
    auto watcher = std::make_shared<SdNodeRef>(name);
    // Its last datagram, a 300-byte keepalive, bought 900 bytes.
    host->target_filter->udp_datagram_received(watcher->best_node_id(), at, 300);
    watcher->set_last_flow(nm_flow(ProtocolType::UDP, at, 5150), host->clock);
    return watcher;
  };
  auto notify = [&](const std::shared_ptr<SdNodeRef>& watcher, const Address& at, std::size_t bytes) {
    auto r = run(sender.send_data_over_flow(NetFilteredNodeRef{watcher}, nm_flow(ProtocolType::UDP, at, 5150),
                                            OverFlowSend::Notification, Bytes(bytes, 1)));
    EXPECT_TRUE(r) << r.error();
    return r && r->network_result.is_value();
  };
  // The first, refused, waits for the ping's answer in its own task; the others come meanwhile.
  // Any call naming the watcher's own contact method's address, a send refused there too.
  auto named_elsewhere = [&] {
    const auto log = host->call_log();
    return std::count_if(log.begin(), log.end(), [](const std::string& c) { return c.find("11.0.0.30") != std::string::npos; });
  };
  auto refused_then = [&](const std::shared_ptr<SdNodeRef>& watcher, const Address& at, bool answers) {
    const std::size_t before = calls_to(at.to_string());
    auto ping = OneShotNotifier::create();
    {
      std::lock_guard lock(host->mutex);
      host->ping_answer = ping;
      host->ping_answers = answers;
    }
    auto first = std::make_shared<std::promise<Result<SendDataResult, std::string>>>();
    auto done = first->get_future();
    asio::co_spawn(runtime.executor(),
                   sd_over_flow_into(&sender, NetFilteredNodeRef{watcher}, nm_flow(ProtocolType::UDP, at, 5150),
                                     Bytes(30'000, 1), first),
                   asio::detached);
    const std::string pinged = "ping " + watcher->to_string();
    EXPECT_TRUE(host->wait_for_call([&](const std::string& c) { return c == pinged; }));
    EXPECT_FALSE(notify(watcher, at, 31'000));
    EXPECT_FALSE(notify(watcher, at, 32'000));
    // Nothing went anywhere else while the ping waits.
    EXPECT_EQ(calls_to(at.to_string()), before);
    EXPECT_EQ(named_elsewhere(), 0);
    EXPECT_EQ(sender.notifications_awaiting_ping(), 1u);
    if (answers) host->answered.insert(fmt::format("{} {}:5150", watcher->to_string(), at.to_string()));
    ping->fire();
    EXPECT_EQ(done.wait_for(std::chrono::seconds(10)), std::future_status::ready);
    auto r = done.get();
    EXPECT_TRUE(r) << r.error();
    return r && r->network_result.is_value();
  };

  const Address at = sd_pub4(21);
  auto watcher = watching("ZZZ7:watcher", at);
  EXPECT_TRUE(notify(watcher, at, 5'000));  // within the keepalive's credit and the first-contact bytes
  EXPECT_TRUE(refused_then(watcher, at, true));
  // The newest went, once, over the watch's flow, where the watcher now answered.
  EXPECT_EQ(sent, (std::vector<std::size_t>{5'000, 32'000}));
  EXPECT_EQ(calls_to(at.to_string()), 2u);
  EXPECT_EQ(sender.notifications_awaiting_ping(), 0u);

  const Address silent_at = sd_pub4(22);
  auto silent = watching("ZZZ8:silent", silent_at);
  EXPECT_FALSE(refused_then(silent, silent_at, false));
  EXPECT_EQ(calls_to(silent_at.to_string()), 0u);
  EXPECT_EQ(named_elsewhere(), 0);
  std::size_t pings = 0;
  for (const auto& c : host->call_log()) pings += c.starts_with("ping ") ? 1 : 0;
  EXPECT_EQ(pings, 2u);  // one a watcher
  EXPECT_EQ(sender.notifications_awaiting_ping(), 0u);
}

// Past the 16 answered addresses a block keeps, fresh ids of one block whose watches' notifications
// the gate refuses would hold every place of those waiting for a ping. The places are shared by the
// watch's source block: a watcher of another block takes the place of the oldest of the block
// holding the most, is pinged and has its notification after its answer; the one that gave way has
// its notification dropped when its ping ends, and a block never takes a place from itself. Blocks
// taking places from each other in turn never have more pings under way than twice the places.
TEST_F(UnansweredDials, NotificationsWaitingForAPingAreSharedByTheirWatchesSourceBlocks) {
  std::vector<std::pair<std::string, std::size_t>> sent;
  host->existing = [&](const Flow& f, Bytes data) -> Result<ExistingFlowSendResult, std::string> {
    sent.emplace_back(f.remote.socket_address.address.to_string(), data.size());
    return ExistingFlowSendResult::sent(UniqueFlow{f, std::nullopt});
  };
  auto ping = OneShotNotifier::create();
  {
    std::lock_guard lock(host->mutex);
    host->ping_answer = ping;
    host->ping_answers = true;
  }
  using Done = std::future<Result<SendDataResult, std::string>>;
  std::vector<Done> all_done;
  // A 30,000-byte notification over a watch's flow from `at` (more than the first-contact bytes):
  // whether its watcher was pinged (true) or the notification dropped at once (false).
  auto refused_notification = [&](const std::shared_ptr<SdNodeRef>& watcher, const Address& at, std::uint16_t port) {
    auto promise = std::make_shared<std::promise<Result<SendDataResult, std::string>>>();
    all_done.push_back(promise->get_future());
    asio::co_spawn(runtime.executor(),
                   sd_over_flow_noting(&sender, host.get(), NetFilteredNodeRef{watcher}, nm_flow(ProtocolType::UDP, at, port),
                                       Bytes(30'000, 1), promise),
                   asio::detached);
    const std::string pinged = "ping " + watcher->to_string();
    const std::string done = "done " + watcher->to_string();
    EXPECT_TRUE(host->wait_for_call([&](const std::string& c) { return c == pinged || c == done; }));
    const auto log = host->call_log();
    return std::find(log.begin(), log.end(), pinged) != log.end();
  };
  const Address block = sd_pub4(40);
  for (std::size_t i = 0; i < kMaxNotificationsAwaitingPing; ++i) {
    auto fresh = std::make_shared<SdNodeRef>(fmt::format("ZZZ{}:block-fresh", i));
    ASSERT_TRUE(refused_notification(fresh, block, static_cast<std::uint16_t>(6000 + i))) << i;
  }
  EXPECT_EQ(sender.notifications_awaiting_ping(), kMaxNotificationsAwaitingPing);
  // One more of the same block: the places are full, and its own block holds the most.
  EXPECT_FALSE(refused_notification(std::make_shared<SdNodeRef>("ZZZ9:block-one-more"), block, 7000));
  // A watcher of another block takes the oldest one's place.
  auto honest = std::make_shared<SdNodeRef>("ZZZ7:other-block");
  ASSERT_TRUE(refused_notification(honest, sd_pub4(41), 5150));
  EXPECT_EQ(sender.notifications_awaiting_ping(), kMaxNotificationsAwaitingPing);
  // Watchers of sixteen more blocks, each block's until one is refused, take places from the
  // heaviest blocks in turn: the pings under way stay within twice the places.
  std::size_t taken = 0;
  for (std::uint8_t b = 0; b < 16; ++b) {
    for (std::uint16_t i = 0;; ++i) {
      ASSERT_LT(i, kMaxNotificationsAwaitingPing);
      auto w = std::make_shared<SdNodeRef>(fmt::format("ZZZ{}-{}:turn", b, i));
      if (!refused_notification(w, Address::ipv4({11, 1, 0, b}), static_cast<std::uint16_t>(6000 + i))) break;
      ++taken;
    }
  }
  EXPECT_GT(taken, 16u);
  std::size_t pings = 0;
  for (const auto& c : host->call_log()) pings += c.starts_with("ping ") ? 1 : 0;
  EXPECT_LE(pings, 2 * kMaxNotificationsAwaitingPing);
  EXPECT_EQ(sender.notifications_awaiting_ping(), kMaxNotificationsAwaitingPing);

  // The pings are answered; only the honest watcher answered at its address, and still has its place.
  host->answered.insert("ZZZ7:other-block 11.0.0.41:5150");
  ping->fire();
  for (std::size_t i = 0; i < all_done.size(); ++i) {
    ASSERT_EQ(all_done[i].wait_for(std::chrono::seconds(10)), std::future_status::ready) << i;
  }
  // The honest notification went, once, to its watcher; the oldest fresh one's was never tried.
  EXPECT_EQ(std::count(sent.begin(), sent.end(), std::make_pair(std::string("11.0.0.41"), std::size_t{30'000})), 1);
  for (const auto& c : host->call_log()) EXPECT_NE(c, "refused existing udp|11.0.0.40:6000") << "the place it gave up";
  EXPECT_EQ(sender.notifications_awaiting_ping(), 0u);
}

// The first-contact budget is one host's: every address of an IPv6 /64 reaches the same host or
// LAN, so fresh ids naming 64 addresses of one victim's /64 draw one burst there, not 64 (keyed on
// the exact address they drew 393,216 bytes at once, and 4,096 addresses 24 MiB). Another /64 has
// bytes of its own.
TEST_F(UnansweredDials, FirstContactBytesAreSharedByTheAddressesOfOneIpv6Host) {
  std::uint64_t permitted = 0;
  for (std::uint8_t i = 1; i <= 64; ++i) {
    auto fresh = std::make_shared<SdNodeRef>(fmt::format("ZZZ{}:v6-fresh", i));
    const SocketAddress at{sd_v6(i), 5150};  // 3fff:0:0:0::i, one /64
    if (host->target_filter->udp_send_permit(UdpSendFor::node(fresh->node_ids()), at,
                                             kFirstContactUdpBytesBurstPerAddress)) {
      permitted += kFirstContactUdpBytesBurstPerAddress;
    }
  }
  EXPECT_EQ(permitted, kFirstContactUdpBytesBurstPerAddress);
  auto fresh = std::make_shared<SdNodeRef>("ZZZ0:v6-other-host");
  const SocketAddress other_host{Address::ipv6({0x3f, 0xff, 0, 0, 0, 0, 0, 1, 0, 0, 0, 0, 0, 0, 0, 1}), 5150};
  EXPECT_TRUE(host->target_filter->udp_send_permit(UdpSendFor::node(fresh->node_ids()), other_host,
                                                   kFirstContactUdpBytesBurstPerAddress));
}

// This node's own bootstrap request over UDP is padded to 16,384 bytes, more than a first
// contact's bytes: to a host the configuration names (or a DNS name it gives) it is its own kind,
// no peer's word, and goes whole. A send for no node on a peer's word still gets the first-contact
// bytes alone.
TEST_F(UnansweredDials, ThisNodesOwnPaddedBootstrapRequestToAConfiguredHostGoesWhole) {
  const SocketAddress bootstrap{sd_pub4(40), 5150};
  EXPECT_TRUE(host->target_filter->udp_send_permit(UdpSendFor::configured_address(), bootstrap, kBootUdpRequestLen));
  EXPECT_FALSE(host->target_filter->udp_send_permit(UdpSendFor::no_node(), SocketAddress{sd_pub4(41), 5150},
                                                    kBootUdpRequestLen));
}

TEST_F(SendDataTest, DirectNeverReusesAFlowOfTheOtherAddressType) {
  const Flow tcp6 = nm_flow(ProtocolType::TCP, sd_v6(2));
  used(tcp6);
  live(tcp6);
  auto r = run(sender.send_data_cm_direct(node, DialInfoTCP{SocketAddress{sd_pub4(2), 5150}}, sd_bytes("m")));
  EXPECT_TRUE(r && r->is_value());
  ASSERT_FALSE(host->call_log().empty());
  EXPECT_EQ(host->call_log().front(), "dial tcp|11.0.0.2:5150");
  NetFilteredNodeRef narrowed{node};
  narrowed.protocol_type_set = ProtocolTypeSet::from_bits(ProtocolTypeSet::bit(ProtocolType::TCP));
  narrowed.address_type_set = AddressTypeSet::from_bits(AddressTypeSet::bit(AddressType::IPV4));
  EXPECT_TRUE(logs.contains("contact_method",
                            "No last flow in direct send to tcp|11.0.0.2:5150 for " + narrowed.debug_string()));
}

// A relayed send goes to its relay: a recorded flow of the target's is taken only when it leads to
// that relay. The target's flows include the one to the relay it was reached through before, which
// after the relay stopped (or was replaced) would swallow the envelope.
TEST_F(SendDataTest, ARelayedSendTakesOnlyAFlowToThatRelay) {
  const DialInfo relay_di = DialInfoUDP{SocketAddress{sd_pub4(9), 5150}};
  const Flow former_relay = nm_flow(ProtocolType::UDP, sd_pub4(8));
  const Flow to_relay = nm_flow(ProtocolType::UDP, sd_pub4(9));
  const Flow to_target = nm_flow(ProtocolType::UDP, sd_pub4(2));
  struct Case {
    const char* name;
    NodeContactMethodResult method;
    std::optional<Flow> recorded;
    std::vector<std::string> calls;
  };
  const std::string dial = "dial udp|11.0.0.9:5150";
  const std::string set = "set_last_flow " + flow_to_string(to_relay);
  const std::vector<Case> cases = {
      {"inbound, a flow to the former relay", NodeContactMethodResult::resolved(ContactMethodInboundRelay{relay_di}),
       former_relay, {dial, set}},
      {"inbound, a flow to the target itself", NodeContactMethodResult::resolved(ContactMethodInboundRelay{relay_di}),
       to_target, {dial, set}},
      {"inbound, a flow to this relay", NodeContactMethodResult::resolved(ContactMethodInboundRelay{relay_di}), to_relay,
       {"existing " + flow_to_string(to_relay), set}},
      {"outbound, a flow to the former relay", NodeContactMethodResult::resolved(ContactMethodOutboundRelay{relay_di}),
       former_relay, {dial, set}},
      {"outbound, a flow to this relay", NodeContactMethodResult::resolved(ContactMethodOutboundRelay{relay_di}), to_relay,
       {"existing " + flow_to_string(to_relay), set}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    host = std::make_shared<SdHost>();
    node = std::make_shared<SdNodeRef>("ZZZ0:target");
    SendData dispatch{host};
    if (c.recorded) used(*c.recorded);
    auto r = run(dispatch.send_data_via_contact_method(target_ref(), c.method, sd_bytes("m")));
    ASSERT_TRUE(r) << r.error();
    EXPECT_EQ(sd_net_text(r->network_result), "Value " + flow_to_string(to_relay));
    EXPECT_EQ(host->call_log(), c.calls);
  }
  // A direct send still takes the target's own recorded flow of the same kind.
  host = std::make_shared<SdHost>();
  node = std::make_shared<SdNodeRef>("ZZZ0:target");
  SendData direct{host};
  const Flow other_address = nm_flow(ProtocolType::UDP, sd_pub4(3));
  used(other_address);
  auto r = run(direct.send_data_cm_direct(node, DialInfoUDP{SocketAddress{sd_pub4(2), 5150}}, sd_bytes("m")));
  ASSERT_TRUE(r && r->is_value());
  EXPECT_EQ(host->call_log().front(), "existing " + flow_to_string(other_address));
}

// ---- the dispatch ----

TEST_F(SendDataTest, DispatchTable) {
  const DialInfo target_di = DialInfoUDP{SocketAddress{sd_pub4(2), 5150}};
  const DialInfo relay_di = DialInfoUDP{SocketAddress{sd_pub4(9), 5150}};
  struct Case {
    NodeContactMethodResult method;
    bool with_flow;
    std::string text;
    std::string result;
    std::vector<std::string> calls;
  };
  const Flow udp = nm_flow(ProtocolType::UDP, sd_pub4(2));
  const std::string ex = "existing " + flow_to_string(udp);
  const std::string set_udp = "set_last_flow " + flow_to_string(udp);
  const Flow to_relay{PeerAddress{SocketAddress{sd_pub4(9), 5150}, ProtocolType::UDP}, std::nullopt};
  using K = NodeContactMethodResultKind;
  const std::vector<Case> cases = {
      {NodeContactMethodResult::refused(K::Punished), true, "Punished", "NoConnection: node was punished", {}},
      {NodeContactMethodResult::refused(K::NoPeerInfo), true, "NoPeerInfo", "Value " + flow_to_string(udp), {ex, set_udp}},
      {NodeContactMethodResult::refused(K::NoContactMethod), false, "NoContactMethod",
       "NoConnection: node was unreachable: ZZZ0:target+PreferUnordered", {}},
      {NodeContactMethodResult::refused(K::NoRoutingDomain), false, "NoRoutingDomain",
       "NoConnection: node was unreachable: ZZZ0:target+PreferUnordered", {}},
      {NodeContactMethodResult::resolved(ContactMethodExisting{}), true, "Existing", "Value " + flow_to_string(udp),
       {ex, set_udp}},
      {NodeContactMethodResult::resolved(ContactMethodDirect{target_di}), false, "Direct(udp|11.0.0.2:5150)",
       "Value " + flow_to_string(udp), {"dial udp|11.0.0.2:5150", set_udp}},
      {NodeContactMethodResult::resolved(ContactMethodInboundRelay{relay_di}), false, "InboundRelay(relay=udp|11.0.0.9:5150)",
       "Value " + flow_to_string(to_relay), {"dial udp|11.0.0.9:5150", "set_last_flow " + flow_to_string(to_relay)}},
      {NodeContactMethodResult::resolved(ContactMethodOutboundRelay{relay_di}), false,
       "OutboundRelay(relay=udp|11.0.0.9:5150)", "Value " + flow_to_string(to_relay),
       {"dial udp|11.0.0.9:5150", "set_last_flow " + flow_to_string(to_relay)}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    host = std::make_shared<SdHost>();
    node = std::make_shared<SdNodeRef>("ZZZ0:target");
    logs.clear();
    SendData dispatch{host};
    if (c.with_flow) used(udp);
    auto r = run(dispatch.send_data_via_contact_method(target_ref(), c.method, sd_bytes("m")));
    ASSERT_TRUE(r) << r.error();
    EXPECT_EQ(r->contact_method, c.text);
    EXPECT_EQ(r->node_contact_method_result, c.method.kind);
    EXPECT_EQ(sd_net_text(r->network_result), c.result);
    EXPECT_EQ(host->call_log(), c.calls);
    EXPECT_TRUE(logs.contains("contact_method", "ContactMethod: " + c.text + " for " + target_ref().debug_string()));
    EXPECT_TRUE(host->outcomes.empty());  // the dispatch counts nothing
  }
}

// ---- the send made at once ----

// A send over a flow that takes the bytes at once ends as the awaited send of the same method
// would (its result, what it records, its log), and one that would have to wait, or takes another
// way, leaves everything as it was for the awaited send.
TEST_F(SendDataTest, AnAtOnceSendEndsAsTheAwaitedSendOrLeavesEverythingToIt) {
  const DialInfo target_di = DialInfoUDP{SocketAddress{sd_pub4(2), 5150}};
  const DialInfo relay_di = DialInfoUDP{SocketAddress{sd_pub4(9), 5150}};
  const Flow udp = nm_flow(ProtocolType::UDP, sd_pub4(2), 5150);
  const Flow to_relay = nm_flow(ProtocolType::UDP, sd_pub4(9), 5150);
  enum class Now { Sent, NotSent, Error, MustWait };
  struct Case {
    std::string name;
    NodeContactMethodResult method;
    std::vector<Flow> flows;
    Now now;
    bool at_once;
  };
  using K = NodeContactMethodResultKind;
  const auto existing = NodeContactMethodResult::resolved(ContactMethodExisting{});
  const auto direct = NodeContactMethodResult::resolved(ContactMethodDirect{target_di});
  const std::vector<Case> cases = {
      {"existing, sent", existing, {udp}, Now::Sent, true},
      {"existing, refused by the flow", existing, {udp}, Now::NotSent, true},
      {"existing, socket error", existing, {udp}, Now::Error, true},
      {"existing, must wait", existing, {udp}, Now::MustWait, false},
      {"existing without a flow", existing, {}, Now::Sent, false},
      {"direct over its flow, sent", direct, {udp}, Now::Sent, true},
      {"direct over its flow, must wait", direct, {udp}, Now::MustWait, false},
      // The flow is gone: the awaited send forgets it and dials.
      {"direct over its flow, refused", direct, {udp}, Now::NotSent, false},
      {"direct without a flow (a dial)", direct, {}, Now::Sent, false},
      {"relay", NodeContactMethodResult::resolved(ContactMethodInboundRelay{relay_di}), {to_relay}, Now::Sent, false},
      {"punished", NodeContactMethodResult::refused(K::Punished), {udp}, Now::Sent, false},
      {"no peer info", NodeContactMethodResult::refused(K::NoPeerInfo), {udp}, Now::Sent, false},
  };
  auto script = [](SdHost& h, Now now) {
    h.existing = [now](const Flow& f, Bytes data) -> Result<ExistingFlowSendResult, std::string> {
      if (now == Now::Error) return Err(std::string("socket failure"));
      if (now == Now::NotSent) return ExistingFlowSendResult::not_sent(std::move(data));
      return ExistingFlowSendResult::sent(UniqueFlow{f, std::nullopt});
    };
    h.existing_now = [now](const Flow& f, Bytes& data) -> std::optional<Result<ExistingFlowSendResult, std::string>> {
      if (now == Now::MustWait) return std::nullopt;
      if (now == Now::Error) return Result<ExistingFlowSendResult, std::string>(Err(std::string("socket failure")));
      Bytes taken = std::move(data);
      if (now == Now::NotSent) return Result<ExistingFlowSendResult, std::string>(ExistingFlowSendResult::not_sent(std::move(taken)));
      return Result<ExistingFlowSendResult, std::string>(ExistingFlowSendResult::sent(UniqueFlow{f, std::nullopt}));
    };
  };
  // What a host went through, beside the platform's own calls (which differ by design).
  auto effects = [](const SdHost& h) {
    std::vector<std::string> out;
    for (const auto& call : h.call_log()) {
      if (call.starts_with("set_last_flow") || call.starts_with("dial")) out.push_back(call);
    }
    for (const auto& o : h.outcomes) out.push_back(o);
    return out;
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The awaited send, on a node and host of its own.
    auto awaited_host = std::make_shared<SdHost>();
    auto awaited_node = std::make_shared<SdNodeRef>("ZZZ0:target");
    for (const auto& f : c.flows) awaited_node->set_last_flow(f, awaited_host->clock - 1'000'000);
    awaited_host->contact_method = c.method;
    script(*awaited_host, c.now);
    SendData awaited_sender{awaited_host};
    logs.clear();
    auto awaited = run(awaited_sender.send_data(NetFilteredNodeRef{awaited_node}, std::nullopt, sd_bytes("envelope")));
    const bool awaited_logged = logs.contains("contact_method", "ContactMethod: " + contact_method_text(c.method) +
                                                                    " for " + NetFilteredNodeRef{awaited_node}.debug_string());

    host = std::make_shared<SdHost>();
    node = std::make_shared<SdNodeRef>("ZZZ0:target");
    for (const auto& f : c.flows) used(f);
    host->contact_method = c.method;
    script(*host, c.now);
    SendData at_once_sender{host};
    logs.clear();
    Bytes data = sd_bytes("envelope");
    auto now = at_once_sender.try_send_data_at_once(target_ref(), std::nullopt, data);
    ASSERT_EQ(now.has_value(), c.at_once);
    if (!c.at_once) {
      EXPECT_EQ(data, sd_bytes("envelope"));
      EXPECT_TRUE(effects(*host).empty());
      EXPECT_TRUE(logs.messages("contact_method").empty());
      EXPECT_EQ(node->last_flow_records().size(), c.flows.size());
      continue;
    }
    EXPECT_TRUE(data.empty() || c.now == Now::Error);
    EXPECT_TRUE(awaited_logged);
    EXPECT_TRUE(logs.contains("contact_method", "ContactMethod: " + contact_method_text(c.method) + " for " +
                                                    target_ref().debug_string()));
    ASSERT_EQ(now->has_value(), awaited.has_value());
    EXPECT_EQ(effects(*host), effects(*awaited_host));
    if (!awaited) {
      EXPECT_EQ(now->error(), awaited.error());
      continue;
    }
    const SendDataResult& a = *awaited;
    const SendDataResult& b = **now;
    EXPECT_EQ(sd_net_text(b.network_result), sd_net_text(a.network_result));
    EXPECT_EQ(b.node_contact_method_result, a.node_contact_method_result);
    EXPECT_EQ(b.contact_method, a.contact_method);
    EXPECT_EQ(b.contact_dial_info, a.contact_dial_info);
    EXPECT_EQ(b.direct_contact, a.direct_contact);
  }
}

TEST_F(SendDataTest, ASendToAGivenDialInfoIsNeverMadeAtOnce) {
  const Flow udp = nm_flow(ProtocolType::UDP, sd_pub4(2), 5150);
  used(udp);
  host->contact_method = NodeContactMethodResult::resolved(ContactMethodExisting{});
  host->existing_now = [](const Flow& f, Bytes& data) -> std::optional<Result<ExistingFlowSendResult, std::string>> {
    data.clear();
    return Result<ExistingFlowSendResult, std::string>(ExistingFlowSendResult::sent(UniqueFlow{f, std::nullopt}));
  };
  Bytes data = sd_bytes("envelope");
  EXPECT_FALSE(sender.try_send_data_at_once(target_ref(), DialInfoUDP{SocketAddress{sd_pub4(9), 5150}}, data));
  EXPECT_EQ(data, sd_bytes("envelope"));
  EXPECT_TRUE(host->call_log().empty());
}

// The dial info a send took its bytes to comes back with the outcome, whether it went out or not:
// the RPC layer charges a failed send to its transport (and, over a safety route, to that
// ordering), and takes what a status answer says of this node's address only from a target it
// reached at the target's own dial info, never through a relay.
TEST_F(SendDataTest, TheOutcomeNamesTheDialInfoItTriedAndWhetherItWasTheTargets) {
  const DialInfo tcp_di = DialInfoTCP{SocketAddress{sd_pub4(2), 5150}};
  const DialInfo relay_di = DialInfoUDP{SocketAddress{sd_pub4(9), 5150}};
  struct Case {
    std::string name;
    NodeContactMethodResult method;
    std::optional<DialInfo> tried;
    bool direct;
  };
  using K = NodeContactMethodResultKind;
  const std::vector<Case> cases = {
      {"direct", NodeContactMethodResult::resolved(ContactMethodDirect{tcp_di}), tcp_di, true},
      {"inbound relay", NodeContactMethodResult::resolved(ContactMethodInboundRelay{relay_di}), relay_di, false},
      {"outbound relay", NodeContactMethodResult::resolved(ContactMethodOutboundRelay{relay_di}), relay_di, false},
      {"existing", NodeContactMethodResult::resolved(ContactMethodExisting{}), std::nullopt, false},
      {"no contact method", NodeContactMethodResult::refused(K::NoContactMethod), std::nullopt, false},
      {"punished", NodeContactMethodResult::refused(K::Punished), std::nullopt, false},
  };
  const auto refuse = [](const DialInfo&) -> Result<NetworkResult<UniqueFlow>, std::string> {
    return NetworkResult<UniqueFlow>::no_connection(IoError::other("refused"));
  };
  for (const bool delivered : {false, true}) {
    for (const auto& c : cases) {
      SCOPED_TRACE(c.name + (delivered ? ", delivered" : ", refused"));
      host = std::make_shared<SdHost>();
      node = std::make_shared<SdNodeRef>("ZZZ0:target");
      if (!delivered) host->dial = refuse;
      SendData dispatch{host};
      auto r = run(dispatch.send_data_via_contact_method(target_ref(), c.method, sd_bytes("m")));
      ASSERT_TRUE(r) << r.error();
      EXPECT_EQ(r->network_result.is_value(), delivered && c.tried.has_value());
      EXPECT_EQ(r->contact_dial_info, c.tried);
      EXPECT_EQ(r->direct_contact, c.direct);
    }
    // An envelope sent to a given dial info (a relay's) names that one, and not as the target's.
    host = std::make_shared<SdHost>();
    node = std::make_shared<SdNodeRef>("ZZZ0:target");
    if (!delivered) host->dial = refuse;
    SendData envelope{host};
    auto given = run(envelope.send_data(target_ref(), std::optional<DialInfo>(relay_di), sd_bytes("m")));
    ASSERT_TRUE(given);
    EXPECT_EQ(given->network_result.is_value(), delivered);
    EXPECT_EQ(given->contact_dial_info, std::optional<DialInfo>(relay_di));
    EXPECT_FALSE(given->direct_contact);
  }
}

TEST_F(SendDataTest, DispatchUnreachableWithAFlowThatRefusesTriesNothingElse) {
  used(nm_flow(ProtocolType::UDP, sd_pub4(2)));
  host->existing = [](const Flow&, Bytes data) -> Result<ExistingFlowSendResult, std::string> {
    return ExistingFlowSendResult::not_sent(std::move(data));
  };
  auto r = run(sender.send_data_via_contact_method(target_ref(), NodeContactMethodResult::refused(NodeContactMethodResultKind::NoRoutingDomain),
                                sd_bytes("m")));
  ASSERT_TRUE(r);
  EXPECT_EQ(sd_net_text(r->network_result), "NoConnection: failed to send to existing flow");
  EXPECT_EQ(host->call_log().size(), 1u);
}

// ---- the envelope send ----

TEST_F(SendDataTest, EnvelopeToAGivenDialInfoIsDirectAndUncounted) {
  const DialInfo di = DialInfoUDP{SocketAddress{sd_pub4(2), 5150}};
  auto ok = run(sender.send_data(target_ref(), std::optional<DialInfo>(di), sd_bytes("m")));
  ASSERT_TRUE(ok);
  EXPECT_EQ(ok->contact_method, "Direct(udp|11.0.0.2:5150)");
  // The dial info is a relay's (a Signal's): the flow this node's own send made there is not
  // recorded as the target's, so no later send to the target takes it.
  EXPECT_FALSE(node->flow_of(ProtocolType::UDP, AddressType::IPV4).has_value());
  host->dial = [](const DialInfo&) -> Result<NetworkResult<UniqueFlow>, std::string> {
    return NetworkResult<UniqueFlow>::no_connection(IoError::other("refused"));
  };
  auto failed = run(sender.send_data(target_ref(), std::optional<DialInfo>(di), sd_bytes("m")));
  ASSERT_TRUE(failed);
  EXPECT_EQ(failed->contact_method, "Direct(udp|11.0.0.2:5150)");
  EXPECT_EQ(failed->network_result.kind(), NetworkResultKind::NoConnection);
  EXPECT_TRUE(host->outcomes.empty());
  for (const auto& c : host->call_log()) EXPECT_NE(c, "get_contact_method");
}

TEST_F(SendDataTest, EnvelopeCountsEachOutcomeAndRetriesATimedOutSignalOnceThroughItsRelay) {
  const DialInfo relay_di = DialInfoUDP{SocketAddress{sd_pub4(9), 5150}};
  const DialInfo punch_di = DialInfoUDP{SocketAddress{sd_pub4(2), 5150}};
  const DialInfo back_di = DialInfoUDP{SocketAddress{sd_pub4(1), 5150}};
  struct Case {
    NodeContactMethodResult method;
    std::vector<std::string> outcomes;
    std::string final_method;
  };
  const std::vector<Case> cases = {
      {NodeContactMethodResult::resolved(ContactMethodSignalReverse{relay_di}),
       {"SignalReverse(relay=udp|11.0.0.9:5150) failed", "InboundRelay(relay=udp|11.0.0.9:5150) ok"},
       "InboundRelay(relay=udp|11.0.0.9:5150)"},
      {NodeContactMethodResult::resolved(ContactMethodSignalHolePunch{relay_di, punch_di, back_di}),
       {"SignalHolePunch(relay=udp|11.0.0.9:5150, hole_punch=udp|11.0.0.2:5150, reverse_hole_punch=udp|11.0.0.1:5150) failed",
        "InboundRelay(relay=udp|11.0.0.9:5150) ok"},
       "InboundRelay(relay=udp|11.0.0.9:5150)"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.outcomes.front());
    host = std::make_shared<SdHost>();
    node = std::make_shared<SdNodeRef>("ZZZ0:target");
    SendData envelope{host};
    host->contact_method = c.method;
    // The target never comes back: the receipt expires.
    host->on_signal = [h = host.get()](const NetworkSignal&) -> Result<NetworkResult<void>, std::string> {
      h->completions.back().complete(ReceiptOutcome{ReceiptOutcomeKind::Expired, nullptr, std::nullopt, std::nullopt});
      return NetworkResult<void>::value();
    };
    auto r = run(envelope.send_data(target_ref(), std::nullopt, sd_bytes("sealed")));
    ASSERT_TRUE(r) << r.error();
    EXPECT_EQ(r->contact_method, c.final_method);
    EXPECT_TRUE(r->network_result.is_value());
    EXPECT_EQ(host->outcomes, c.outcomes);
    // The retry resends the same bytes to the relay's dial info, never to the punch dial infos.
    ASSERT_EQ(host->dialled_bytes.size(), 1u);
    EXPECT_EQ(host->dialled_bytes[0], sd_bytes("sealed"));
    EXPECT_EQ(std::count(host->calls.begin(), host->calls.end(), "dial udp|11.0.0.9:5150"), 1);
  }
}

// The target replaced its relay while the signal's receipt was awaited (its former relay stopped,
// and its new peer info arrived meanwhile): the retry goes through the relay it names now, and no
// flow to the former relay is recorded for it.
TEST_F(SendDataTest, ATimedOutSignalIsRetriedThroughTheRelayTheTargetNamesNow) {
  const DialInfo former = DialInfoUDP{SocketAddress{sd_pub4(9), 5150}};
  const DialInfo current = DialInfoUDP{SocketAddress{sd_pub4(8), 5150}};
  struct Case {
    const char* name;
    NodeContactMethodResult first;
    NodeContactMethodResult now;
  };
  const std::vector<Case> cases = {
      {"signal, then a signal through the new relay", NodeContactMethodResult::resolved(ContactMethodSignalReverse{former}),
       NodeContactMethodResult::resolved(ContactMethodSignalReverse{current})},
      {"punch, then a signal through the new relay",
       NodeContactMethodResult::resolved(ContactMethodSignalHolePunch{former, DialInfoUDP{SocketAddress{sd_pub4(2), 5150}},
                                                                      DialInfoUDP{SocketAddress{sd_pub4(1), 5150}}}),
       NodeContactMethodResult::resolved(ContactMethodSignalReverse{current})},
      {"signal, then the new relay alone", NodeContactMethodResult::resolved(ContactMethodSignalReverse{former}),
       NodeContactMethodResult::resolved(ContactMethodInboundRelay{current})},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    host = std::make_shared<SdHost>();
    node = std::make_shared<SdNodeRef>("ZZZ0:target");
    SendData envelope{host};
    host->contact_method = c.first;
    // The new peer info comes in while the receipt is awaited; the receipt expires.
    host->on_signal = [h = host.get(), now = c.now](const NetworkSignal&) -> Result<NetworkResult<void>, std::string> {
      h->contact_method = now;
      h->completions.back().complete(ReceiptOutcome{ReceiptOutcomeKind::Expired, nullptr, std::nullopt, std::nullopt});
      return NetworkResult<void>::value();
    };
    auto r = run(envelope.send_data(target_ref(), std::nullopt, sd_bytes("sealed")));
    ASSERT_TRUE(r) << r.error();
    EXPECT_EQ(r->contact_method, "InboundRelay(relay=udp|11.0.0.8:5150)");
    EXPECT_TRUE(r->network_result.is_value());
    EXPECT_EQ(std::count(host->calls.begin(), host->calls.end(), "dial udp|11.0.0.9:5150"), 0);
    EXPECT_EQ(std::count(host->calls.begin(), host->calls.end(), "dial udp|11.0.0.8:5150"), 1);
    for (const auto& [flow, ts] : node->last_flow_records()) {
      EXPECT_NE(flow.remote.socket_address.address, sd_pub4(9)) << "a flow to the former relay was recorded";
    }
  }
}

// The target took this very node as its new relay while the signal's receipt was awaited (its
// former relay stopped): it reaches us over its own flow now, and the retry goes over that flow.
// Through the former relay it would be refused, and nothing else would reach the target.
TEST_F(SendDataTest, ATimedOutSignalIsRetriedOverTheTargetsFlowWhenItNowRelaysThroughUs) {
  const DialInfo former = DialInfoTCP{SocketAddress{sd_pub4(9), 5150}};
  // The target's own connection to us through its NAT, opened while the receipt is awaited.
  const Flow from_target = nm_flow(ProtocolType::TCP, sd_pub4(7));
  host->contact_method = NodeContactMethodResult::resolved(ContactMethodSignalReverse{former});
  host->on_signal = [this, h = host.get(), from_target](const NetworkSignal&) -> Result<NetworkResult<void>, std::string> {
    used(from_target);
    live(from_target);
    h->contact_method = NodeContactMethodResult::resolved(ContactMethodExisting{});
    h->completions.back().complete(ReceiptOutcome{ReceiptOutcomeKind::Expired, nullptr, std::nullopt, std::nullopt});
    return NetworkResult<void>::value();
  };
  // The former relay refuses: it stopped.
  host->dial = [](const DialInfo&) -> Result<NetworkResult<UniqueFlow>, std::string> {
    return NetworkResult<UniqueFlow>::no_connection(IoError::other("refused"));
  };
  auto r = run(sender.send_data(target_ref(), std::nullopt, sd_bytes("sealed")));
  ASSERT_TRUE(r) << r.error();
  EXPECT_EQ(r->contact_method, "Existing");
  EXPECT_TRUE(r->network_result.is_value()) << sd_net_text(r->network_result);
  const auto calls = host->call_log();
  EXPECT_EQ(std::count(calls.begin(), calls.end(), "dial tcp|11.0.0.9:5150"), 0);
  EXPECT_EQ(std::count(calls.begin(), calls.end(), "existing " + flow_to_string(from_target)), 1);
  EXPECT_EQ(host->outcomes, (std::vector<std::string>{"SignalReverse(relay=tcp|11.0.0.9:5150) failed", "Existing ok"}));
  EXPECT_TRUE(node->flow_of(ProtocolType::TCP, AddressType::IPV4).has_value());
}

TEST_F(SendDataTest, EnvelopeRetriesNothingElse) {
  const DialInfo relay_di = DialInfoUDP{SocketAddress{sd_pub4(9), 5150}};
  // A direct send that times out, and an inbound relay that times out: counted once, returned.
  for (const auto& method : {NodeContactMethodResult::resolved(ContactMethodDirect{relay_di}),
                             NodeContactMethodResult::resolved(ContactMethodInboundRelay{relay_di})}) {
    host = std::make_shared<SdHost>();
    SendData envelope{host};
    host->contact_method = method;
    host->dial = [](const DialInfo&) -> Result<NetworkResult<UniqueFlow>, std::string> {
      return NetworkResult<UniqueFlow>::timeout();
    };
    auto r = run(envelope.send_data(target_ref(), std::nullopt, sd_bytes("m")));
    ASSERT_TRUE(r);
    EXPECT_EQ(r->network_result.kind(), NetworkResultKind::Timeout);
    EXPECT_EQ(host->outcomes, std::vector<std::string>{contact_method_text(method) + " failed"});
  }
  // A punished node still goes through the dispatch and is counted under Punished.
  host = std::make_shared<SdHost>();
  SendData envelope{host};
  host->contact_method = NodeContactMethodResult::refused(NodeContactMethodResultKind::Punished);
  auto punished = run(envelope.send_data(target_ref(), std::nullopt, sd_bytes("m")));
  ASSERT_TRUE(punished);
  EXPECT_EQ(host->outcomes, std::vector<std::string>{"Punished failed"});
  // A failing choice sends nothing.
  host->contact_method_error = "no routing domain computation";
  auto refused = run(envelope.send_data(target_ref(), std::nullopt, sd_bytes("m")));
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error(), "no routing domain computation");
}

// ---- the signalled methods ----

class SignalledContactTest : public SendDataTest {
 public:
  NetNodeRefPtr other = std::make_shared<SdNodeRef>("ZZZ0:other");
  const DialInfo relay_di = DialInfoUDP{SocketAddress{sd_pub4(9), 5150}};
  const DialInfo punch_di = DialInfoUDP{SocketAddress{sd_pub4(2), 5150}};
  const DialInfo back_di = DialInfoUDP{SocketAddress{sd_pub4(1), 5150}};
  // The flow the target opened back to us.
  const Flow back_flow = nm_flow(ProtocolType::TCP, sd_pub4(2), 40123);
  std::optional<DialInfo> relay_override;
  void set_relay(DialInfo d) { relay_override = std::move(d); }

  Result<NetworkResult<UniqueFlow>, std::string> reverse() {
    return run(sender.do_reverse_connect(relay_di, node, sd_bytes("m")));
  }
  Result<NetworkResult<UniqueFlow>, std::string> hole_punch() {
    return run(sender.do_hole_punch(relay_di, punch_di, back_di, node, sd_bytes("m")));
  }
  // On the signal, the receipt comes back as `outcome` (the target arrives over back_flow first).
  void answer_with(ReceiptOutcome outcome, bool flow_arrives = true) {
    host->on_signal = [this, outcome, flow_arrives](const NetworkSignal&) -> Result<NetworkResult<void>, std::string> {
      if (flow_arrives) {
        node->set_last_flow(back_flow, host->clock);
        live(back_flow);
      }
      host->completions.back().complete(outcome);
      return NetworkResult<void>::value();
    };
  }
};

TEST_F(SignalledContactTest, TextsOfEveryEnding) {
  struct Case {
    std::string name;
    std::function<void(SignalledContactTest&)> setup;
    std::string reverse;
    std::string punch;
  };
  auto outcome = [](ReceiptOutcomeKind k) { return ReceiptOutcome{k, nullptr, std::nullopt, std::nullopt}; };
  const std::vector<Case> cases = {
      {"not started", [](SignalledContactTest& t) { t.host->stop_source.reset(); },
       "ServiceUnavailable: network is stopping", "ServiceUnavailable: network is stopping"},
      {"receipt failed", [](SignalledContactTest& t) { t.host->receipt_error = "failed to generate signed receipt"; },
       "error: failed to generate signed receipt", "error: failed to generate signed receipt"},
      {"relay outside every domain",
       [](SignalledContactTest& t) {
         t.set_relay(DialInfoUDP{SocketAddress{Address::ipv4({192, 0, 2, 1}), 5150}});
       },
       "NoConnection: No routing domain for relay for reverse connect",
       "NoConnection: No routing domain for relay for hole punch"},
      {"nothing published", [](SignalledContactTest& t) { t.host->published = nullptr; },
       "NoConnection: Network class not yet valid for reverse connect",
       "NoConnection: Network class not yet valid for hole punch"},
      {"signal failed",
       [](SignalledContactTest& t) {
         t.host->on_signal = [](const NetworkSignal&) -> Result<NetworkResult<void>, std::string> {
           return Err(std::string("rpc refused"));
         };
       },
       "error: failed to send signal: rpc refused", "error: failed to send signal: rpc refused"},
      {"signal timed out",
       [](SignalledContactTest& t) {
         t.host->on_signal = [](const NetworkSignal&) -> Result<NetworkResult<void>, std::string> {
           return NetworkResult<void>::timeout();
         };
       },
       "Timeout", "Timeout"},
      {"out of band", [&](SignalledContactTest& t) { t.answer_with(outcome(ReceiptOutcomeKind::OutOfBand)); },
       "InvalidMessage: reverse connect receipt should be returned in-band",
       "InvalidMessage: hole punch receipt should be returned in-band"},
      {"private route",
       [&](SignalledContactTest& t) {
         t.answer_with(ReceiptOutcome{ReceiptOutcomeKind::Private, nullptr, RouteId{}, std::nullopt});
       },
       "InvalidMessage: reverse connect receipt should be returned in-band",
       "InvalidMessage: hole punch receipt should be returned in-band"},
      {"expired", [&](SignalledContactTest& t) { t.answer_with(outcome(ReceiptOutcomeKind::Expired), false); },
       "Timeout", "Timeout"},
      {"cancelled", [&](SignalledContactTest& t) { t.answer_with(outcome(ReceiptOutcomeKind::Cancelled), false); },
       "NoConnection: reverse connect receipt cancelled from ZZZ0:target",
       "NoConnection: hole punch receipt cancelled from ZZZ0:target"},
      {"another node", [](SignalledContactTest& t) { t.answer_with(ReceiptOutcome::in_band(t.other)); },
       "error: unexpected noderef mismatch on reverse connect",
       "error: unexpected noderef mismatch on hole punch ZZZ0:other+PreferUnordered, expected ZZZ0:target"},
      {"no flow left", [](SignalledContactTest& t) { t.answer_with(ReceiptOutcome::in_band(t.node), false); },
       "NoConnection: reverse connection dropped from ZZZ0:target", "NoConnection: hole punch dropped from ZZZ0:target"},
      {"flow refuses",
       [](SignalledContactTest& t) {
         t.answer_with(ReceiptOutcome::in_band(t.node));
         t.host->existing = [](const Flow&, Bytes data) -> Result<ExistingFlowSendResult, std::string> {
           return ExistingFlowSendResult::not_sent(std::move(data));
         };
       },
       "NoConnection: unable to send over reverse connection", "NoConnection: unable to send over hole punch"},
  };
  for (const auto& c : cases) {
    for (bool punch : {false, true}) {
      SCOPED_TRACE(c.name + (punch ? " (hole punch)" : " (reverse)"));
      host = std::make_shared<SdHost>();
      node = std::make_shared<SdNodeRef>("ZZZ0:target");
      relay_override.reset();
      SendData fresh{host};
      c.setup(*this);
      const DialInfo relay = relay_override ? *relay_override : relay_di;
      auto r = punch ? run(fresh.do_hole_punch(relay, punch_di, back_di, node, sd_bytes("m")))
                     : run(fresh.do_reverse_connect(relay, node, sd_bytes("m")));
      EXPECT_EQ(sd_result_text(r), punch ? c.punch : c.reverse);
      if (c.name == "not started") {
        // No receipt is recorded when the network manager is not running.
        for (const auto& call : host->call_log()) EXPECT_FALSE(call.starts_with("receipt"));
      }
    }
  }
}

TEST_F(SignalledContactTest, ReverseConnectionSendsOverTheFlowTheTargetOpened) {
  answer_with(ReceiptOutcome::in_band(node));
  auto r = reverse();
  ASSERT_EQ(sd_result_text(r), "Value " + flow_to_string(back_flow));
  EXPECT_EQ(host->call_log(),
            (std::vector<std::string>{"receipt 5000000 0", "signal ReverseConnect via udp|11.0.0.9:5150 to ZZZ0:target",
                                      "existing " + flow_to_string(back_flow),
                                      "set_last_flow " + flow_to_string(back_flow)}));
  EXPECT_EQ(node->flow_of(ProtocolType::TCP, AddressType::IPV4)->first, back_flow);
}

// The node's answers to our pings came relayed just before its receipt: the relay's connection is
// then the node's most recent flow of the same protocol and address type, and the data must still go
// over the flow the receipt came back on.
TEST_F(SignalledContactTest, TheDataGoesOverTheFlowTheReceiptCameOnNotTheRelaysLaterOne) {
  const Flow relays = nm_flow(ProtocolType::TCP, sd_pub4(9), 5150);
  for (bool punch : {false, true}) {
    SCOPED_TRACE(punch ? "hole punch" : "reverse");
    host = std::make_shared<SdHost>();
    node = std::make_shared<SdNodeRef>("ZZZ0:target");
    SendData fresh{host};
    const Flow came_on = punch ? nm_flow(ProtocolType::UDP, sd_pub4(2), 5150) : back_flow;
    host->on_signal = [&](const NetworkSignal&) -> Result<NetworkResult<void>, std::string> {
      node->set_last_flow(came_on, host->clock - 2);
      live(came_on);
      node->set_last_flow(relays, host->clock - 1);
      live(relays);
      host->completions.back().complete(ReceiptOutcome::in_band(node, came_on));
      return NetworkResult<void>::value();
    };
    auto r = punch ? run(fresh.do_hole_punch(relay_di, punch_di, back_di, node, sd_bytes("m")))
                   : run(fresh.do_reverse_connect(relay_di, node, sd_bytes("m")));
    ASSERT_EQ(sd_result_text(r), "Value " + flow_to_string(came_on));
    const auto calls = host->call_log();
    EXPECT_NE(std::find(calls.begin(), calls.end(), "existing " + flow_to_string(came_on)), calls.end());
    EXPECT_EQ(std::find(calls.begin(), calls.end(), "existing " + flow_to_string(relays)), calls.end());
  }
}

TEST_F(SignalledContactTest, HolePunchOrderPunchPauseSignalPunch) {
  const Flow punched = nm_flow(ProtocolType::UDP, sd_pub4(2), 5150);
  host->on_signal = [this, punched](const NetworkSignal& s) -> Result<NetworkResult<void>, std::string> {
    EXPECT_EQ(s.opt_dial_info, std::optional<DialInfo>(back_di));
    node->set_last_flow(punched, host->clock);
    host->completions.back().complete(ReceiptOutcome::in_band(node));  // early: taken when the wait begins
    return NetworkResult<void>::value();
  };
  auto r = hole_punch();
  ASSERT_EQ(sd_result_text(r), "Value " + flow_to_string(punched));
  EXPECT_EQ(host->call_log(),
            (std::vector<std::string>{"receipt 5000000 0", "punch udp|11.0.0.2:5150", "pause 100",
                                      "signal HolePunch via udp|11.0.0.9:5150 to ZZZ0:target back to udp|11.0.0.1:5150",
                                      "punch udp|11.0.0.2:5150", "existing " + flow_to_string(punched),
                                      "set_last_flow " + flow_to_string(punched)}));
}

TEST_F(SignalledContactTest, AFailedFirstPunchSendsNoSignal) {
  host->punch = [](const DialInfo&) -> Result<NetworkResult<Flow>, std::string> {
    return NetworkResult<Flow>::service_unavailable("unimplemented for this protocol");
  };
  EXPECT_EQ(sd_result_text(hole_punch()), "ServiceUnavailable: unimplemented for this protocol");
  for (const auto& call : host->call_log()) EXPECT_FALSE(call.starts_with("signal"));
}

TEST_F(SignalledContactTest, AnOutcomeBeatsAStopThatFiredWithIt) {
  // The receipt comes back and the network manager stops, both before the wait looks.
  host->punch = [this, n = 0](const DialInfo& d) mutable -> Result<NetworkResult<Flow>, std::string> {
    if (++n == 2) {
      node->set_last_flow(back_flow, host->clock);
      live(back_flow);
      host->completions.back().complete(ReceiptOutcome::in_band(node));
      host->stop_source.reset();
    }
    return NetworkResult<Flow>::value(Flow{PeerAddress{dial_info_socket_address(d), ProtocolType::UDP}, std::nullopt});
  };
  EXPECT_EQ(sd_result_text(hole_punch()), "Value " + flow_to_string(back_flow));
}

TEST_F(SignalledContactTest, AStopDuringTheWaitEndsTheMethodAtOnce) {
  auto pending = std::make_shared<SdPromise>();
  auto done = pending->get_future();
  asio::co_spawn(runtime.executor(), sd_reverse_into(&sender, relay_di, node, pending), asio::detached);
  {
    std::unique_lock lock(host->mutex);
    ASSERT_TRUE(host->changed.wait_for(lock, std::chrono::seconds(10), [&] {
      return !host->calls.empty() && host->calls.back().starts_with("signal");
    }));
    host->stop_source.reset();
  }
  ASSERT_EQ(done.wait_for(std::chrono::seconds(10)), std::future_status::ready);
  EXPECT_EQ(sd_result_text(done.get()), "ServiceUnavailable: network is stopping");
}

// A signalled method slower than its limit (2 x 2000 + 5000 ms for a reverse connection,
// 2 x 5000 ms for a hole punch) is reported under its label and its outcome kept.
TEST_F(SignalledContactTest, SlowSignalledMethodsAreReportedNotCut) {
  Timestamp now = 1'000'000'000;
  std::vector<std::uint32_t> limits_ms;
  auto previous = set_duration_timing(DurationTiming{[&now] { return now; },
                                                     [&limits_ms](std::uint32_t ms) -> asio::awaitable<void> {
                                                       limits_ms.push_back(ms);
                                                       co_await asio::post(co_await asio::this_coro::executor,
                                                                           asio::use_awaitable);
                                                     }});
  host->on_signal = [&](const NetworkSignal&) -> Result<NetworkResult<void>, std::string> {
    now += 10'500'000;  // the target takes 10.5 s to come back
    node->set_last_flow(back_flow, host->clock);
    live(back_flow);
    host->completions.back().complete(ReceiptOutcome::in_band(node));
    return NetworkResult<void>::value();
  };
  auto reversed = run(sender.send_data_cm_signal_reverse(relay_di, target_ref(), sd_bytes("m")));
  node->clear_last_flow(back_flow);
  auto punched = run(sender.send_data_cm_signal_hole_punch(relay_di, punch_di, back_di, target_ref(), sd_bytes("m")));
  set_duration_timing(std::move(previous));
  EXPECT_EQ(sd_result_text(reversed), "Value " + flow_to_string(back_flow));
  EXPECT_EQ(sd_result_text(punched), "Value " + flow_to_string(back_flow));
  EXPECT_EQ(limits_ms, (std::vector<std::uint32_t>{9000, 10000}));
  bool reverse_reported = false, punch_reported = false;
  for (const auto& m : logs.messages("net")) {
    reverse_reported |= m.starts_with("NetworkManager::send_data_cm_signal_reverse do_reverse_connect: Excessive duration: ");
    punch_reported |= m.starts_with("NetworkManager::send_data_cm_signal_hole_punch do_hole_punch: Excessive duration: ");
  }
  EXPECT_TRUE(reverse_reported);
  EXPECT_TRUE(punch_reported);
}

TEST_F(SignalledContactTest, SignalledMethodsTryTheLastFlowFirst) {
  const Flow udp = nm_flow(ProtocolType::UDP, sd_pub4(2));
  used(udp);
  auto reversed = run(sender.send_data_cm_signal_reverse(relay_di, target_ref(), sd_bytes("m")));
  EXPECT_EQ(sd_result_text(reversed), "Value " + flow_to_string(udp));
  for (const auto& call : host->call_log()) EXPECT_FALSE(call.starts_with("signal"));
  EXPECT_TRUE(logs.contains("contact_method", "ExistingConnection: " + flow_debug(udp) + " for " +
                                                   unfiltered_with_sequencing(target_ref()).debug_string()));

  // No flow: the hole punch runs.
  host = std::make_shared<SdHost>();
  node = std::make_shared<SdNodeRef>("ZZZ0:target");
  SendData fresh{host};
  answer_with(ReceiptOutcome{ReceiptOutcomeKind::Expired, nullptr, std::nullopt, std::nullopt}, false);
  auto punched = run(fresh.send_data_cm_signal_hole_punch(relay_di, punch_di, back_di, target_ref(), sd_bytes("m")));
  EXPECT_EQ(sd_result_text(punched), "Timeout");
  EXPECT_TRUE(logs.contains("contact_method", "No last flow in hole punch for " + target_ref().debug_string()));
}

}  // namespace
}  // namespace brisel
