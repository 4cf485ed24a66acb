#pragma once
// Confirming the node's dial info before a routing domain publishes it: LocalNetwork at once,
// PublicInternet by one discovery per bound port whose results become the domain's dial info. The
// pure rules live here (when a domain needs confirmation, which ports to discover, how one
// discovered address stands for every protocol on its port); the tasks are the native network's.
#include <cstdint>
#include <map>
#include <optional>
#include <tuple>
#include <vector>

#include "brisel-core/src/network_manager/native/discovery_context.hpp"
#include "brisel-core/src/network_manager/native/igd_manager.hpp"
#include "brisel-core/src/routing_table/routing_domains/routing_domain_editor.hpp"

namespace brisel {

// A routing domain's inbound stage as the confirmation reads it (the same values, in the same
// order, as the domain's own inbound stage; the domains' side converts by value).
enum class DialInfoConfirmationStage : std::uint8_t {
  Invalid = 0,
  NeedsDialInfoConfirmation = 1,
  Unusable = 2,
  NeedsRelays = 3,
  ReadyToPublish = 4,
};

// What the confirmation reads and does in the routing domains besides editing them.
class RoutingDomainsConfirmationAPI {
 public:
  virtual ~RoutingDomainsConfirmationAPI() = default;
  virtual DialInfoConfirmationStage inbound_stage(RoutingDomain domain) const = 0;
  // The domain's peer count for the crypto kind; none when the kind has no entry.
  virtual std::optional<std::uint64_t> peer_count(RoutingDomain domain, const CryptoKind& kind) const = 0;
  // Whether the domain's current own peer info lists any dial-info detail.
  virtual bool own_peer_info_has_dial_info(RoutingDomain domain) const = 0;
  virtual RoutingDomainNetworkConfig network_config(RoutingDomain domain) const = 0;
  virtual void unpublish_peer_info(RoutingDomain domain) = 0;
};

// What the needs-confirmation test reads.
struct ConfirmationInputs {
  DialInfoConfirmationStage stage = DialInfoConfirmationStage::Invalid;
  bool require_inbound_relay = false;
  std::optional<std::uint64_t> brs0_peer_count;
  bool own_peer_info_has_dial_info = false;
  std::uint64_t next_public_dial_info_check = 0;
  std::uint64_t now = 0;
};
bool needs_dial_info_confirmation_decision(RoutingDomain domain, const ConfirmationInputs& in);

// (address type, low-level protocol, local port) -> the protocols bound there, ascending.
using SharedPortProtocols = std::map<std::tuple<AddressType, LowLevelProtocolType, std::uint16_t>, std::vector<ProtocolType>>;

LowLevelProtocolType low_level_protocol_of(ProtocolType protocol);

// The ports to discover: each pair of a global family and an inbound protocol that no static detail
// covers and that has a preferred local address.
SharedPortProtocols make_shared_port_protocols(
    const AddressTypeSet& family_global, const ProtocolTypeSet& inbound,
    const std::vector<DialInfoDetail>& static_details,
    const std::map<std::pair<ProtocolType, AddressType>, SocketAddress>& preferred_local_addresses);

// Appends the result's detail and, for the other protocols that share its port, the same address.
void expand_shared_port_dial_info(std::vector<DialInfoDetail>& detected, const SharedPortProtocols& shared,
                                  const DetectionResult& result, const std::string& ws_path);

// "EnumSet(IPV6 | IPV4)"
std::string address_type_set_text(const AddressTypeSet& set);

}  // namespace brisel
