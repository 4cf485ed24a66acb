/*
 * Turns bootstrap records, read from DNS TXT or handed over as text, into PublicInternet peer
 * infos, and gives the routing domains their ways to reach bootstrap peers. Texts are parsed and
 * checked against the configured bootstrap keys first, then the records become peer infos, with
 * the node's own record dropped on the way. The node is held weakly between calls and locked at
 * the start of the work, so a node that is gone shows up as an error or an empty list. Work that
 * resolves host names blocks, and is moved off the calling coroutine's thread.
 */
#include "brisel-core/src/node/bootstrap_bridge.hpp"

#include <fmt/format.h>

#include "brisel-core/src/crypto/crypto.hpp"
#include "brisel-core/src/network_manager/bootstrap/direct_bootstrap.hpp"
#include "brisel-core/src/network_manager/network_manager.hpp"
#include "brisel-core/src/node/routing_table_bridge.hpp"
#include "brisel-core/src/routing_table/peer_info_validation.hpp"
#include "brisel-core/src/routing_table/routing_table.hpp"
#include "brisel-tools/src/cpu_pool.hpp"
#include "brisel-tools/src/log.hpp"

namespace brisel {

// The returned check may outlive the call that made it and run on another thread, so it captures a
// weak handle and looks the cryptography component up at each call. A strong one here would keep
// the node alive for as long as somebody holds the check.
BootstrapSignatureCheck registry_signature_check(const BriselComponentRegistry& registry) {
  return [weak = WeakBriselComponentRegistry(registry)](const std::vector<PublicKey>& keys, ByteView data,
                                                         const std::vector<Signature>& signatures)
             -> APIResult<std::optional<PublicKeyGroup>> {
    auto r = weak.lock();
    if (!r) return Err(BriselAPIError::generic("node is gone"));
    auto crypto = r->lookup<Crypto>();
    if (!crypto) return Err(BriselAPIError::generic("no cryptography component"));
    return verify_signatures(*crypto, keys, data, signatures);
  };
}

// Without a routing table the own keys are unknown, so the result is empty rather than a list that
// might name this node. The result can be shorter than the input: a skipped record leaves no gap,
// so positions do not match the records'.
std::vector<PeerInfoPtr> bootstrap_records_to_peer_infos(const BriselComponentRegistry& registry,
                                                         std::vector<BootstrapRecord> records) {
  std::vector<PeerInfoPtr> out;
  auto table = registry.lookup<RoutingTable>();
  if (!table) return out;
  const PublicKeyGroup own = table->public_keys();
  for (auto& record : records) {
    // One shared key is enough: with own keys {A, B}, a record listing {B, C} is this node's.
    bool mine = false;
    for (const auto& k : record.public_keys.items) {
      if (std::find(own.items.begin(), own.items.end(), k) != own.items.end()) mine = true;
    }
    if (mine) {
      BRISEL_DEBUG("net", "Ignoring own node in bootstrap list");
      continue;
    }
    NodeInfo info;
    // The time is that of this conversion, not one taken from the record.
    info.timestamp = get_raw_timestamp();
    info.outbound_protocols = ProtocolTypeSet::all();
    info.address_types = AddressTypeSet::all();
    info.envelope_support = record.envelope_support;
    for (const auto& k : record.public_keys.items) {
      // Drops the key, not the record: one supported key beside an unsupported one still gives a
      // peer info with a single crypto info. With no supported key the list stays empty, and
      // new_peer_info decides what becomes of it.
      if (k.kind != CRYPTO_KIND_BRS0) {
        BRISEL_WARN("net", "Ignoring unsupported bootstrap crypto kind: {}", k.kind.to_string());
        continue;
      }
      info.crypto_info_list.push_back(CryptoInfo{k.kind, k.value});
    }
    info.dial_info_detail_list = record.dial_info_details;
    auto peer = new_peer_info(registry, RoutingDomain::PublicInternet, std::move(info));
    // A record that fails here costs only itself; the ones after it are still converted.
    if (!peer) {
      BRISEL_ERROR("net", "Bootstrap has invalid peer info: {}", peer.error().to_string());
      continue;
    }
    out.push_back(std::make_shared<const PeerInfo>(std::move(*peer)));
  }
  return out;
}

// The converter is copied into converter_ and then moved into txt_. Members are initialized in the
// order the class declares them, so converter_ must stay declared before txt_, or it would copy a
// moved-from value.
TxtBootstrapResolver::TxtBootstrapResolver(WeakBriselComponentRegistry registry, zantle::platform::DnsQueryOptions dns,
                                           DialInfoConverter converter)
    : registry_(std::move(registry)),
      converter_(converter),
      txt_([dns](const std::string& name) { return zantle::platform::dns_query_txt(name, dns); }, std::move(converter)) {
  if (auto node = registry_.lock()) txt_.set_log_key(std::string(node->log_key()));
}

boost::asio::awaitable<Result<std::vector<std::string>, std::string>> TxtBootstrapResolver::txt_lookup(std::string host) {
  co_return co_await txt_.resolve_bootstrap_txt(std::move(host));
}

boost::asio::awaitable<Result<std::vector<PeerInfoPtr>, std::string>> TxtBootstrapResolver::record_peers(
    std::vector<std::string> records) {
  auto parsed = co_await process_v1_records(std::move(records));
  if (!parsed) co_return Err(parsed.error());
  // Locked after the wait, since the node may have gone while the records were parsed.
  auto registry = registry_.lock();
  if (!registry) co_return Err(std::string("node is gone"));
  co_return bootstrap_records_to_peer_infos(*registry, std::move(*parsed));
}

boost::asio::awaitable<Result<std::vector<BootstrapRecord>, std::string>> TxtBootstrapResolver::process_v1_records(
    std::vector<std::string> texts) {
  auto registry = registry_.lock();
  if (!registry) co_return Err(std::string("node is gone"));
  // The records' host names go to the system resolver, which blocks: on a thread of the node's
  // namespace, as the TXT lookups themselves.
  std::function<Result<std::vector<BootstrapRecord>, std::string>()> work =
      [converter = converter_, texts = std::move(texts), keys = registry->config()->network.routing_table.bootstrap_keys,
       check = registry_signature_check(*registry), key = std::string(registry->log_key())] {
        // The work runs on another thread, so the log key is set there for as long as it runs. The
        // texts, keys and converter are captured by value for the same reason.
        ScopedLogKey scoped_key(key);
        return process_bootstrap_records_v1(converter, texts, keys, check);
      };
  co_return co_await run_bootstrap_records_in_caller_namespace(std::move(work));
}

std::vector<PeerInfoPtr> TxtBootstrapResolver::v1_records_to_peer_infos(std::vector<BootstrapRecord> records,
                                                                        const std::vector<PeerInfoPtr>& peers) {
  auto registry = registry_.lock();
  if (!registry) return {};
  auto table = registry->lookup<RoutingTable>();
  // With no table the group is empty and no record counts as own, but build then gives null for
  // each record, as bootstrap_records_to_peer_infos returns nothing without a table.
  const PublicKeyGroup own = table ? table->public_keys() : PublicKeyGroup{};
  const auto mine = [&own](const PublicKeyGroup& keys) {
    return std::any_of(keys.items.begin(), keys.items.end(), [&](const PublicKey& k) {
      return std::find(own.items.begin(), own.items.end(), k) != own.items.end();
    });
  };
  // Converts one record at a time, so that a skipped record is seen as null for that very record.
  // It borrows the local registry, as mine borrows own: neither callback may be kept past this
  // call.
  const auto build = [&registry](const BootstrapRecord& record) -> PeerInfoPtr {
    auto built = bootstrap_records_to_peer_infos(*registry, {record});
    return built.empty() ? nullptr : built.front();
  };
  return boot_v1_records_to_peer_infos(std::move(records), peers, mine, build);
}

boost::asio::awaitable<Result<std::vector<PeerInfoPtr>, std::string>> TxtBootstrapResolver::txt_bootstrap(
    std::string bootstrap_name) {
  // This strong reference is held across the lookup, so the registry is still there when the
  // records are converted.
  auto registry = registry_.lock();
  if (!registry) co_return Err(std::string("node is gone"));
  const auto keys = registry->config()->network.routing_table.bootstrap_keys;
  auto records = co_await txt_.txt_bootstrap_records(std::move(bootstrap_name), keys, registry_signature_check(*registry));
  if (!records) co_return Err(records.error());
  co_return bootstrap_records_to_peer_infos(*registry, std::move(*records));
}

NodeBootstrapSources::NodeBootstrapSources(Direct direct, Txt txt, DialInfoConverter::Resolver resolver,
                                           Contact contact)
    : direct_(std::move(direct)), txt_(std::move(txt)), contact_(std::move(contact)), converter_(std::move(resolver)) {}

boost::asio::awaitable<Result<std::vector<DialInfo>, std::string>> NodeBootstrapSources::url_to_dial_info_list(
    std::string entry) {
  // Host names in the URL go to the system resolver, which blocks. The work is a named local: the
  // compiler mishandles a coroutine parameter moved into a capture inside the co_await expression.
  auto work = [converter = converter_, url = entry] { return converter.url_to_dial_info_list(url); };
  auto converted = co_await run_on_blocking_threads(std::move(work));
  if (!converted) co_return Err(converted.error().to_string());
  co_return std::move(*converted);
}

NodeBootstrapSources::PeersAnswer NodeBootstrapSources::direct_bootstrap(DialInfo dial_info) {
  // Calling an empty std::function throws, so a source that was not given is answered with an
  // error instead.
  if (!direct_) co_return Err(std::string("no direct bootstrap"));
  co_return co_await direct_(std::move(dial_info));
}

NodeBootstrapSources::PeersAnswer NodeBootstrapSources::txt_bootstrap(std::string name) {
  if (!txt_) co_return Err(std::string("no TXT bootstrap"));
  co_return co_await txt_(std::move(name));
}

Result<NodeContactMethodResult, std::string> NodeBootstrapSources::contact_method(const FilteredNodeRef& peer) {
  if (!contact_) return Err(std::string("no contact methods"));
  return contact_(peer);
}

std::shared_ptr<NodeBootstrapSources> node_bootstrap_sources(WeakBriselComponentRegistry registry,
                                                             std::shared_ptr<TxtBootstrapResolver> txt) {
  // A coroutine lambda's captures live in the closure, not in the coroutine's frame. The closure
  // ends up in direct_ or txt_, so the sources object must outlive an answer still being awaited.
  NodeBootstrapSources::Direct direct = [registry](DialInfo dial_info) -> NodeBootstrapSources::PeersAnswer {
    auto node = registry.lock();
    auto network = node ? node->lookup<NetworkManager>() : nullptr;
    if (!network) co_return Err(std::string("network is not started"));
    co_return co_await network->direct_bootstrap(std::move(dial_info));
  };
  NodeBootstrapSources::Txt by_txt = [txt = std::move(txt)](std::string name) -> NodeBootstrapSources::PeersAnswer {
    if (!txt) co_return Err(std::string("no TXT bootstrap resolver"));
    co_return co_await txt->txt_bootstrap(std::move(name));
  };
  // A plain function, not a coroutine: it answers at once, and fails while the network manager has
  // no contact methods to offer yet.
  NodeBootstrapSources::Contact contact = [registry](const FilteredNodeRef& peer)
      -> Result<NodeContactMethodResult, std::string> {
    auto node = registry.lock();
    auto network = node ? node->lookup<NetworkManager>() : nullptr;
    if (!network || !network->contact_methods_available()) return Err(std::string("network is not started"));
    return network->get_contact_method(table_net_filtered(peer));
  };
  return std::make_shared<NodeBootstrapSources>(std::move(direct), std::move(by_txt), DialInfoConverter::Resolver{},
                                                std::move(contact));
}

}  // namespace brisel
