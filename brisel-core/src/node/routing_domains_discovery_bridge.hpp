#pragma once
// The native network's dial-info confirmation and discovery over the node's routing domains and
// RPC processor: what a domain's stage, peer count, own peer info and network configuration are,
// which PublicInternet peers a survey asks (the fastest that can validate dial info and relay for
// nobody), the status question that tells where a peer sees this node, and the dial-info
// validation question. The native network finds it in the registry by its two interfaces.
#include <memory>
#include <string>
#include <vector>

#include "brisel-core/src/component.hpp"
#include "brisel-core/src/network_manager/native/confirm_dial_info.hpp"
#include "brisel-core/src/network_manager/native/discovery_context.hpp"
#include "brisel-core/src/routing_table/routing_table.hpp"

namespace brisel {

class RoutingDomainControllerCommon;

// Whether a PublicInternet peer can take part in a survey for the protocol and address type: dial
// info of that kind, no relays, "DIAL", and only Direct, Mapped or FullConeNAT details.
bool survey_peer_suitable(const PeerInfoPtr& peer_info, ProtocolType protocol, AddressType address_type);

class RoutingDomainsDiscoveryBridge final : public BriselComponent,
                                            public RoutingDomainsConfirmationAPI,
                                            public DiscoveryNetworkAPI {
 public:
  explicit RoutingDomainsDiscoveryBridge(const BriselComponentRegistry& registry) : BriselComponent(registry) {}

  std::string_view name() const override { return "RoutingDomainsDiscoveryBridge"; }
  std::vector<LogFacility> log_facilities() const override { return {}; }
  boost::asio::awaitable<ComponentResult> init() override { co_return ComponentResult{}; }
  boost::asio::awaitable<ComponentResult> post_init() override { co_return ComponentResult{}; }
  boost::asio::awaitable<void> pre_terminate() override { co_return; }
  boost::asio::awaitable<void> terminate() override { co_return; }

  // RoutingDomainsConfirmationAPI
  DialInfoConfirmationStage inbound_stage(RoutingDomain domain) const override;
  // Live peers of the kind in the domain, from its last health figures.
  std::optional<std::uint64_t> peer_count(RoutingDomain domain, const CryptoKind& kind) const override;
  bool own_peer_info_has_dial_info(RoutingDomain domain) const override;
  RoutingDomainNetworkConfig network_config(RoutingDomain domain) const override;
  void unpublish_peer_info(RoutingDomain domain) override;

  // DiscoveryNetworkAPI
  std::vector<DiscoveryPeer> find_survey_peers(ProtocolType protocol, AddressType type, std::size_t limit) override;
  boost::asio::awaitable<DiscoveryStatusOutcome> request_status(const DiscoveryPeer& peer, ProtocolType protocol,
                                                                AddressType type) override;
  boost::asio::awaitable<Result<bool, std::string>> validate_dial_info(const DiscoveryPeer& peer,
                                                                       const DialInfo& dial_info,
                                                                       bool redirect) override;

 private:
  std::shared_ptr<RoutingDomainControllerCommon> controller(RoutingDomain domain) const;
};

}  // namespace brisel
