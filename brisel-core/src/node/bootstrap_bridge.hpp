#pragma once
// The node's bootstrap from DNS, joined to the routing table: TXT lookups through one cache, the
// records turned into PublicInternet peer infos (the own node and unsupported key kinds left out),
// and the version-1 direct bootstrap answer's parts.
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "brisel-core/src/core_context.hpp"
#include "brisel-core/src/network_manager/bootstrap/dial_info_converter.hpp"
#include "brisel-core/src/network_manager/bootstrap/txt_bootstrap.hpp"
#include "brisel-core/src/network_manager/network_manager_surfaces.hpp"
#include "brisel-core/src/routing_table/routing_domains/bootstrap_sources.hpp"
#include "platform/src/dns_query.hpp"

namespace brisel {

// The records' peer infos, in record order.
std::vector<PeerInfoPtr> bootstrap_records_to_peer_infos(const BriselComponentRegistry& registry,
                                                         std::vector<BootstrapRecord> records);
// verify_signatures of the registry's cryptography component.
BootstrapSignatureCheck registry_signature_check(const BriselComponentRegistry& registry);

class TxtBootstrapResolver final : public BootstrapResolver {
 public:
  // The registry is reached weakly: the resolver lives inside the node. `converter` reads the
  // records' dial infos (the system resolver when empty).
  TxtBootstrapResolver(WeakBriselComponentRegistry registry, zantle::platform::DnsQueryOptions dns = {},
                       DialInfoConverter converter = DialInfoConverter());

  boost::asio::awaitable<Result<std::vector<std::string>, std::string>> txt_lookup(std::string host) override;
  boost::asio::awaitable<Result<std::vector<PeerInfoPtr>, std::string>> record_peers(
      std::vector<std::string> records) override;
  boost::asio::awaitable<Result<std::vector<BootstrapRecord>, std::string>> process_v1_records(
      std::vector<std::string> texts) override;
  std::vector<PeerInfoPtr> v1_records_to_peer_infos(std::vector<BootstrapRecord> records,
                                                    const std::vector<PeerInfoPtr>& peers) override;
  // The PublicInternet peer infos a bootstrap name publishes (TXT bootstrap).
  boost::asio::awaitable<Result<std::vector<PeerInfoPtr>, std::string>> txt_bootstrap(std::string bootstrap_name);
  void set_registry(WeakBriselComponentRegistry registry) {
    registry_ = std::move(registry);
    if (auto node = registry_.lock()) txt_.set_log_key(std::string(node->log_key()));
  }
  TxtBootstrap& txt() { return txt_; }

 private:
  WeakBriselComponentRegistry registry_;
  DialInfoConverter converter_;
  TxtBootstrap txt_;
};

// The routing domains' bootstrap sources: a dial-info URL's host name is resolved on the blocking
// threads (never on the runtime's), direct and TXT bootstrap go to the functions given.
class NodeBootstrapSources final : public BootstrapSources {
 public:
  using PeersAnswer = boost::asio::awaitable<Result<std::vector<PeerInfoPtr>, std::string>>;
  using Direct = std::function<PeersAnswer(DialInfo)>;
  using Txt = std::function<PeersAnswer(std::string)>;
  using Contact = std::function<Result<NodeContactMethodResult, std::string>(const FilteredNodeRef&)>;

  // The system resolver when `resolver` is empty.
  NodeBootstrapSources(Direct direct, Txt txt, DialInfoConverter::Resolver resolver = {}, Contact contact = {});

  boost::asio::awaitable<Result<std::vector<DialInfo>, std::string>> url_to_dial_info_list(std::string entry) override;
  PeersAnswer direct_bootstrap(DialInfo dial_info) override;
  PeersAnswer txt_bootstrap(std::string name) override;
  Result<NodeContactMethodResult, std::string> contact_method(const FilteredNodeRef& peer) override;

 private:
  Direct direct_;
  Txt txt_;
  Contact contact_;
  DialInfoConverter converter_;
};

// The node's sources: direct bootstrap and the contact method through the registry's network
// manager (reached weakly, at each call), TXT bootstrap through the node's TXT resolver, whose
// cache the bootstrap responder shares.
std::shared_ptr<NodeBootstrapSources> node_bootstrap_sources(WeakBriselComponentRegistry registry,
                                                             std::shared_ptr<TxtBootstrapResolver> txt);

}  // namespace brisel
