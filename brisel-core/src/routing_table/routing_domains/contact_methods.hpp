#pragma once
// How another node is reached in a routing domain: the dial info of a destination that a source
// can use, and the ordered contact-method candidates of each domain.
#include <string_view>
#include <vector>

#include "brisel-core/src/network_manager/contact_method.hpp"
#include "brisel-core/src/routing_table/routing_domains/routing_domain_controller.hpp"

namespace brisel {

// The destination's details the source can reach under the filter and sequencing; ordered
// sequencing sorts them TCP, WS, UDP and keeps UDP only when nothing ordered is reachable.
std::vector<DialInfoDetail> target_dial_info_details(const NodeInfo& source,
                                                     const std::vector<DialInfoDetail>& destination,
                                                     ProtocolTypeSet filter_protocols, AddressTypeSet filter_addresses,
                                                     Sequencing sequencing);

// PublicInternet: Existing, Direct, SignalReverse, SignalHolePunch, InboundRelay, OutboundRelay.
std::vector<ContactMethod> public_internet_contact_methods(const ContactMethodRequest& request);
// LocalNetwork: Direct only; a non-Direct detail is logged (warn) and skipped.
std::vector<ContactMethod> local_network_contact_methods(const ContactMethodRequest& request,
                                                         std::string_view log_key);

}  // namespace brisel
