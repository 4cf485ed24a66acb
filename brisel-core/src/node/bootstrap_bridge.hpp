#pragma once
// The node's bootstrap from DNS, joined to the routing table: TXT lookups through one cache, the
// records turned into PublicInternet peer infos (the own node and unsupported key kinds left out),
// and the version-1 direct bootstrap answer's parts.
#include <memory>
#include <string>
#include <vector>

#include "brisel-core/src/core_context.hpp"
#include "brisel-core/src/network_manager/bootstrap/txt_bootstrap.hpp"
#include "brisel-core/src/network_manager/network_manager_surfaces.hpp"
#include "platform/src/dns_query.hpp"

namespace brisel {

// The records' peer infos, in record order.
std::vector<PeerInfoPtr> bootstrap_records_to_peer_infos(const BriselComponentRegistry& registry,
                                                         std::vector<BootstrapRecord> records);
// verify_signatures of the registry's cryptography component.
BootstrapSignatureCheck registry_signature_check(const BriselComponentRegistry& registry);

class TxtBootstrapResolver final : public BootstrapResolver {
 public:
  // The registry is reached weakly: the resolver lives inside the node.
  TxtBootstrapResolver(WeakBriselComponentRegistry registry, zantle::platform::DnsQueryOptions dns = {});

  boost::asio::awaitable<Result<std::vector<std::string>, std::string>> txt_lookup(std::string host) override;
  Result<std::vector<PeerInfoPtr>, std::string> record_peers(const std::vector<std::string>& records) override;
  Result<std::vector<BootstrapRecord>, std::string> process_v1_records(const std::vector<std::string>& texts) override;
  std::vector<PeerInfoPtr> v1_records_to_peer_infos(std::vector<BootstrapRecord> records,
                                                    const std::vector<PeerInfoPtr>& peers) override;
  // The PublicInternet peer infos a bootstrap name publishes (TXT bootstrap).
  boost::asio::awaitable<Result<std::vector<PeerInfoPtr>, std::string>> txt_bootstrap(std::string bootstrap_name);
  void set_registry(WeakBriselComponentRegistry registry) { registry_ = std::move(registry); }
  TxtBootstrap& txt() { return txt_; }

 private:
  WeakBriselComponentRegistry registry_;
  TxtBootstrap txt_;
};

}  // namespace brisel
