#include "brisel-core/testing/wired_node.hpp"

#include "brisel-core/src/network_manager/native/native_network.hpp"

#include <atomic>

#include <fmt/format.h>

#include "brisel-core/src/node/routing_table_bridge.hpp"
#include "brisel-core/src/crypto/crypto.hpp"
#include "brisel-core/src/routing_table/routing_table.hpp"
#include "brisel-core/src/table_store/table_store.hpp"
#include "brisel-core/testing/memory_user_secrets.hpp"
#include "brisel-core/testing/peer_info_verifier_stand_in.hpp"
#include "brisel-core/testing/scratch_folder.hpp"
#include "brisel-tools/src/raw_timestamp.hpp"

namespace brisel::testing {
namespace {

namespace asio = boost::asio;

asio::awaitable<RPCResult<NetworkResult<void>>> answer_status(std::weak_ptr<RPCProcessor> processor,
                                                                std::shared_ptr<std::atomic<int>> answered,
                                                                std::shared_ptr<WiredNode::StatusFlows> flows,
                                                                RPCMessage message) {
  auto rpc = processor.lock();
  if (!rpc) co_return Err(RPCError::try_again("not started up"));
  flows->record(message);
  ++*answered;
  co_return co_await rpc->answer(std::move(message), RPCAnswer{RPCAnswerDetail{RPCOperationStatusA{}}});
}

// A plain lambda: the coroutine holds copies of what it uses, never the handler table's closure.
RPCOperationHandler status_handler(std::weak_ptr<RPCProcessor> processor, std::shared_ptr<std::atomic<int>> answered,
                                   std::shared_ptr<WiredNode::StatusFlows> flows) {
  return [processor, answered, flows](RPCMessage message) {
    return answer_status(processor, answered, flows, std::move(message));
  };
}

}  // namespace

bool WiredUpdates::wait_for(const std::function<bool(const BriselUpdate&)>& match, std::chrono::milliseconds limit) {
  std::unique_lock lock(mutex);
  return changed.wait_for(lock, limit, [&] {
    for (const auto& u : updates)
      if (match(u)) return true;
    return false;
  });
}

WiredNode::WiredNode(WiredNodeConfig config)
    : runtime(std::make_unique<Runtime>(config.threads)),
      config_(std::move(config)),
      dir_(new_scratch_folder("brisel-wired-")),
      secrets_(std::make_shared<MemoryUserSecrets>()) {
  domains.local_network->contains = config_.local_network ? config_.local_network : [](const Address&) { return false; };
  domains.public_internet->contains =
      config_.public_internet ? config_.public_internet : [](const Address&) { return false; };
}

WiredNode::~WiredNode() {
  shutdown();
  runtime.reset();
  std::error_code ec;
  std::filesystem::remove_all(dir_, ec);
}

APIResult<void> WiredNode::start() {
  auto config = new_default_config(config_.program_name, "brisel-tests", "wired", dir_.string(), dir_.string());
  config.namespace_ = config_.namespace_;
  config.protected_store.always_use_insecure_storage = true;
  config.protected_store.allow_insecure_fallback = true;
  config.table_store.directory = (dir_ / "tables").string();
  config.protected_store.directory = (dir_ / "protected").string();

  NodeComponentOptions options;
  options.table_store.secrets = secrets_;
  auto table_clock = [offset = table_clock_offset_us] {
    return static_cast<Timestamp>(static_cast<std::int64_t>(get_raw_timestamp()) + offset->load());
  };
  options.routing_table.clock = table_clock;
  const bool real_domains = config_.real_routing_domains && config_.native_network;
  if (real_domains) {
    // The controllers read the table's clock, so that a test moving it moves their pings too.
    options.routing_domains = [table_clock](RoutingDomainsOptions& d) { d.clock = table_clock; };
  } else {
    options.routing_table.controller_factory = domains.factory();
  }
  const std::vector<Address> listen = config_.listen;
  const std::uint16_t port = config_.listen_port;
  auto contact_methods = contact_methods_;
  auto platform_slot = platform_;
  if (!real_domains) options.network_manager.contact_methods = contact_methods_;
  options.network_manager.platform_factory = [listen, port, contact_methods, platform_slot](
                                                 const BriselComponentRegistry& r) -> std::shared_ptr<ManagedPlatformNetwork> {
    contact_methods->set_registry(WeakBriselComponentRegistry(r));
    LoopbackListenConfig lc;
    lc.addresses = listen;
    lc.tcp_port = port;
    // WS on a port of its own, so that a WS dial info never names the TCP listener's address.
    lc.ws_port = port == 0 ? 0 : static_cast<std::uint16_t>(port + 1);
    lc.udp_port = port;
    auto made = std::make_shared<NmListeningPlatform>(r, lc);
    *platform_slot = made;
    return made;
  };
  auto answered = status_answers;
  auto flows = status_flows;
  options.rpc_handlers = [answered, flows](const std::shared_ptr<RPCProcessor>& rpc) {
    rpc->set_operation_handler("StatusQ", status_handler(rpc, answered, flows));
  };
  if (config_.customize) config_.customize(options);
  if (config_.native_network) {
    config.network.upnp = false;
    config.network.detect_address_changes = false;
    auto stand_in = options.network_manager.platform_factory;
    options.network_manager.platform_factory =
        [stand_in, native = native_platform_factory()](const BriselComponentRegistry& r) -> std::shared_ptr<ManagedPlatformNetwork> {
      // The stand-in's factory hands the registry to the node's other stand-ins; its listeners are
      // never started.
      if (stand_in) (void)stand_in(r);
      return native(r);
    };
  }
  if (config_.configure) config_.configure(config);

  auto updates_log = updates;
  UpdateCallback callback = [updates_log](BriselUpdate update) {
    {
      std::lock_guard lock(updates_log->mutex);
      updates_log->updates.push_back(std::move(update));
    }
    updates_log->changed.notify_all();
  };
  auto started = runtime->block_on(api_startup_with(std::move(callback), std::move(config), node_components(std::move(options))));
  if (!started) return Err(started.error());
  api.emplace(std::move(*started));
  auto context = api->core_context();
  if (!context) return Err(context.error());
  registry.emplace(std::move(*context));
  return {};
}

bool WiredNode::attach() {
  if (!api) return false;
  auto asked = runtime->block_on(api->attach());
  if (!asked) return false;
  // The network reports itself started (its first tick) before the RPC processor has started: a
  // question that came in between would be dropped unanswered. The attach's own network update
  // comes after the processor's start-up, so this wait always sees one more update.
  auto rpc = registry ? registry->lookup<RPCProcessor>() : nullptr;
  return updates->wait_for([&rpc](const BriselUpdate& u) {
    const auto* n = std::get_if<BriselStateNetwork>(&u.detail);
    return n && n->started && (!rpc || rpc->enter().has_value());
  });
}

void WiredNode::shutdown() {
  if (!api) return;
  registry.reset();
  (void)runtime->block_on(api->detach());
  runtime->block_on(api->shutdown());
  api.reset();
}

NodeId WiredNode::node_id() const {
  return registry->lookup<RoutingTable>()->node_id(CRYPTO_KIND_BRS0);
}

KeyPair WiredNode::key_pair() const {
  auto table = registry->lookup<RoutingTable>();
  const PublicKey pk = table->public_key(CRYPTO_KIND_BRS0);
  const SecretKey sk = table->secret_key(CRYPTO_KIND_BRS0);
  return make_keypair(CRYPTO_KIND_BRS0, pk.value, sk.value);
}

PeerInfoPtr WiredNode::signed_peer_info(RoutingDomain domain) const {
  auto platform = platform_->lock();
  if (!platform) return nullptr;
  const auto& contains = domain == RoutingDomain::LocalNetwork ? domains.local_network->contains
                                                                : domains.public_internet->contains;
  NodeInfo info;
  info.timestamp = get_raw_timestamp();
  info.envelope_support = {kEnvelopeMagicEnv0};
  info.crypto_info_list = {CryptoInfo{CRYPTO_KIND_BRS0, key_pair().value.key}};
  if (domain == RoutingDomain::PublicInternet) info.capabilities = public_internet_capabilities;
  info.outbound_protocols = ProtocolTypeSet::all();
  info.address_types = AddressTypeSet::all();
  for (auto protocol : {ProtocolType::UDP, ProtocolType::TCP, ProtocolType::WS}) {
    const auto addresses = protocol == ProtocolType::UDP ? platform->loopback()->udp_handler_addresses()
                                                         : platform->loopback()->listening_addresses(protocol);
    for (const auto& sa : addresses) {
      if (!contains(sa.address)) continue;
      if (protocol == ProtocolType::UDP) {
        info.dial_info_detail_list.push_back({DialInfoClass::Direct, DialInfoUDP{sa}});
      } else if (protocol == ProtocolType::TCP) {
        info.dial_info_detail_list.push_back({DialInfoClass::Direct, DialInfoTCP{sa}});
      } else {
        const std::string host =
            sa.address.type == AddressType::IPV6 ? "[" + sa.address.to_string() + "]" : sa.address.to_string();
        if (auto ws = try_ws(sa, fmt::format("ws://{}:{}/ws", host, sa.port))) {
          info.dial_info_detail_list.push_back({DialInfoClass::Direct, *ws});
        }
      }
    }
  }
  if (domain == RoutingDomain::PublicInternet) {
    for (const auto& relay : public_internet_relays) {
      if (!relay) continue;
      info.relay_info_list.push_back(relay_info_new(relay->node_info.timestamp, relay->node_ids,
                                                    relay->node_info.outbound_protocols, relay->node_info.address_types,
                                                    relay->node_info.dial_info_detail_list, RelayKind::Inbound));
    }
  }
  return std::make_shared<PeerInfo>(make_signed_peer_info(info, key_pair(), domain));
}

PeerInfoPtr WiredNode::published_peer_info(RoutingDomain domain) const {
  if (!registry) return nullptr;
  auto table = registry->lookup<RoutingTable>();
  auto controller = table ? table->routing_domain_controller(domain) : nullptr;
  return controller ? controller->published_peer_info() : nullptr;
}

Result<FilteredNodeRef, std::string> WiredNode::know(const PeerInfoPtr& peer_info) {
  return registry->lookup<RoutingTable>()->register_node_with_peer_info(peer_info, false);
}

RPCResult<NetworkResult<WaitedOp<RPCMessage>>> WiredNode::ask_status(const FilteredNodeRef& ref) {
  auto rpc = registry->lookup<RPCProcessor>();
  return runtime->block_on([](std::shared_ptr<RPCProcessor> processor, RPCNodeRefPtr target)
                               -> asio::awaitable<RPCResult<NetworkResult<WaitedOp<RPCMessage>>>> {
    auto guard = processor->enter();
    if (!guard) co_return Err(std::move(guard.error()));
    RPCQuestion question{RespondTo{RespondToSender{}}, RPCQuestionDetail{RPCOperationStatusQ{}}};
    auto reply = co_await processor->question(Destination::direct(std::move(target), Sequencing::PreferUnordered),
                                              std::move(question));
    if (!reply) co_return Err(std::move(reply.error()));
    if (!reply->is_value()) co_return reply->template cast<WaitedOp<RPCMessage>>();
    co_return co_await processor->wait_for_reply(std::move(**reply), "StatusQ");
  }(rpc, table_rpc_node_ref(ref)));
}

WiredNodeConfig netns_node_config(const NetnsHarness& harness, std::size_t index, std::string name, std::uint16_t port) {
  WiredNodeConfig c;
  c.program_name = std::move(name);
  c.listen = {harness.ipv6(index), harness.ipv4(index)};
  c.listen_port = port;
  c.local_network = [](const Address& a) { return a.type == AddressType::IPV4 && a.octets[0] == 10; };
  c.public_internet = [](const Address& a) { return a.type == AddressType::IPV6; };
  return c;
}

}  // namespace brisel::testing
