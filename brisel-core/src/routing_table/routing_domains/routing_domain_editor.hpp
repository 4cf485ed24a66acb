#pragma once
// Changing what the node says about itself in a routing domain: an editor queues changes (dial info,
// network configuration, confirmation, interface addresses) and its commit hands the whole batch,
// in order, to the domain, which applies it at once. An editor dropped without a commit changes
// nothing. The native network reaches the domains through RoutingDomainsNetworkAPI.
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "brisel-core/src/network_manager/types/dial_info.hpp"
#include "brisel-core/src/routing_table/types/node_info.hpp"
#include "brisel-tools/src/gcc_false_positive.hpp"
#include "brisel-tools/src/network_interfaces/ip_address.hpp"

namespace brisel {

struct RelayCompilation;

// When a relay was last kept alive and last re-ranked.
struct RoutingDomainRelayState {
  Timestamp last_keepalive = 0;
  Timestamp last_optimized = 0;
  friend bool operator==(const RoutingDomainRelayState&, const RoutingDomainRelayState&) = default;
};

// A routing domain's network configuration.
struct RoutingDomainNetworkConfig {
  ProtocolTypeSet outbound_protocols;
  ProtocolTypeSet inbound_protocols;
  AddressTypeSet address_types;
  // Sorted by their characters.
  std::vector<Capability> capabilities;
  friend bool operator==(const RoutingDomainNetworkConfig&, const RoutingDomainNetworkConfig&) = default;
};

// One queued change. Absent sets of a clear match every value.
struct ClearDialInfoDetailsChange {
  std::optional<AddressTypeSet> address_types;
  std::optional<ProtocolTypeSet> protocol_types;
  friend bool operator==(const ClearDialInfoDetailsChange&, const ClearDialInfoDetailsChange&) = default;
};
// Null: no relays.
struct SetRelayCompilationChange {
  std::shared_ptr<const RelayCompilation> compilation;
  friend bool operator==(const SetRelayCompilationChange&, const SetRelayCompilationChange&) = default;
};
struct SetRelayStateChange {
  NodeId relay_id;
  RoutingDomainRelayState state;
  friend bool operator==(const SetRelayStateChange&, const SetRelayStateChange&) = default;
};
struct AddDialInfoDetailChange {
  DialInfoDetail detail;
  friend bool operator==(const AddDialInfoDetailChange&, const AddDialInfoDetailChange&) = default;
};
struct SetupNetworkChange {
  RoutingDomainNetworkConfig config;
  friend bool operator==(const SetupNetworkChange&, const SetupNetworkChange&) = default;
};
struct SetConfirmedChange {
  bool confirmed = false;
  friend bool operator==(const SetConfirmedChange&, const SetConfirmedChange&) = default;
};
// Queued straight into the change list by the network-state update (no editor operation).
struct SetInterfaceAddressesChange {
  std::vector<IfAddress> interface_addresses;
  friend bool operator==(const SetInterfaceAddressesChange&, const SetInterfaceAddressesChange&) = default;
};
using RoutingDomainChange = std::variant<ClearDialInfoDetailsChange, AddDialInfoDetailChange, SetupNetworkChange,
                                         SetConfirmedChange, SetInterfaceAddressesChange, SetRelayCompilationChange,
                                         SetRelayStateChange>;

// "clear_dial_info_details", "add_dial_info_detail(Direct:udp|...)", "setup_network", "set_confirmed(true)",
// "set_interface_addresses(2)", "set_relay_compilation(none)" or "set_relay_compilation(some)",
// "set_relay_state(<id>)": the form test journals use.
std::string routing_domain_change_text(const RoutingDomainChange& change);

class RoutingDomainEditor {
 public:
  using Apply = std::function<void(std::vector<RoutingDomainChange>)>;
  explicit RoutingDomainEditor(Apply apply) : apply_(std::move(apply)) {}

  // g++ 12 follows the moved variant's other alternatives as if their members were read.
  BRISEL_GCC_FALSE_POSITIVE_BEGIN("-Wmaybe-uninitialized")
  void clear_dial_info_details(std::optional<AddressTypeSet> address_types, std::optional<ProtocolTypeSet> protocol_types) {
    changes_.push_back(ClearDialInfoDetailsChange{address_types, protocol_types});
  }
  BRISEL_GCC_FALSE_POSITIVE_END
  void add_dial_info_detail(DialInfoDetail detail) { changes_.push_back(AddDialInfoDetailChange{std::move(detail)}); }
  void setup_network(RoutingDomainNetworkConfig config) { changes_.push_back(SetupNetworkChange{std::move(config)}); }
  // g++ 12 follows the moved variant's other alternatives as if their members were read.
  BRISEL_GCC_FALSE_POSITIVE_BEGIN("-Wmaybe-uninitialized")
  void set_confirmed(bool confirmed) { changes_.push_back(SetConfirmedChange{confirmed}); }
  BRISEL_GCC_FALSE_POSITIVE_END
  void set_relay_compilation(std::shared_ptr<const RelayCompilation> compilation) {
    changes_.push_back(SetRelayCompilationChange{std::move(compilation)});
  }
  void set_relay_state(NodeId relay_id, RoutingDomainRelayState state) {
    changes_.push_back(SetRelayStateChange{std::move(relay_id), state});
  }
  // The change list itself (interface addresses are appended here).
  std::vector<RoutingDomainChange>& changes() { return changes_; }
  // Applies the queued changes in order; an empty list applies nothing. The list is empty afterwards.
  void commit() {
    if (changes_.empty()) return;
    std::vector<RoutingDomainChange> batch;
    batch.swap(changes_);
    apply_(std::move(batch));
  }
  // No dial info, no relays, not confirmed, in one commit; the configuration and the interface
  // addresses stay.
  void reset() {
    clear_dial_info_details(std::nullopt, std::nullopt);
    set_relay_compilation(nullptr);
    set_confirmed(false);
    commit();
  }

 private:
  Apply apply_;
  std::vector<RoutingDomainChange> changes_;
};

// What the native network uses of the routing domains.
class RoutingDomainsNetworkAPI {
 public:
  virtual ~RoutingDomainsNetworkAPI() = default;
  // An editor on the domain's controller.
  virtual std::unique_ptr<RoutingDomainEditor> edit(RoutingDomain domain) = 0;
  // Publishes the domain's own peer info after a commit.
  virtual void publish_peer_info(RoutingDomain domain) = 0;
  // Whether the domain's dial info is marked confirmed.
  virtual bool dial_info_confirmed(RoutingDomain domain) const = 0;
  // The domain that contains the address, if any.
  virtual std::optional<RoutingDomain> routing_domain_for_address(const Address& address) const = 0;
};

}  // namespace brisel
