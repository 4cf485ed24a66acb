/*
 * Holds, per routing domain, protocol and address type, what this node has published and what
 * reporters have said about it. set_published_peer_info rebuilds the published side and wipes the
 * evidence. on_socket_address_report filters each report, then passes it to
 * detect_address_inconsistency when dial info is published, or to detect_address_consistency when
 * the published list is empty. Both remember the address they last fired for, so repeats of it
 * stay quiet, and only a true result leads to a confirmation request.
 */
#include "brisel-core/src/network_manager/address_check.hpp"

#include <fmt/format.h>

#include "brisel-core/src/network_manager/address_filter.hpp"
#include "brisel-tools/src/log.hpp"

namespace brisel {

std::string address_check_cache_key_debug(const AddressCheckCacheKey& key) {
  return fmt::format("AddressCheckCacheKey({}, TransportType {{ protocol_type: {}, address_type: {} }})",
                     routing_domain_name(key.routing_domain), protocol_type_name(key.transport.protocol_type),
                     address_type_name(key.transport.address_type));
}

AddressCheck::AddressCheck(BriselComponentRegistry registry, std::shared_ptr<PlatformNetwork> net)
    : registry_(std::move(registry)), net_(std::move(net)) {
  config_.routing_domain_detect_address_changes = net_->routing_domain_detect_address_changes();
  config_.ip6_prefix_size = builtin_internal_config().network.max_connections_per_ip6_prefix_size;
}

void AddressCheck::set_published_peer_info(RoutingDomain domain, std::shared_ptr<const PeerInfo> peer_info) {
  // Evidence was gathered against the old addresses, so all six protocol and address type pairs of
  // the domain are cleared, including those the new peer info doesn't mention. Clearing the last
  // triggered addresses lets the same address fire again.
  for (ProtocolType p : {ProtocolType::UDP, ProtocolType::TCP, ProtocolType::WS}) {
    for (AddressType a : {AddressType::IPV4, AddressType::IPV6}) {
      const AddressCheckCacheKey key{domain, {p, a}};
      current_addresses_.erase(key);
      port_checked_protocols_.erase(key);
      address_inconsistency_table_.erase(key);
      last_inbound_triggered_address_.erase(key);
      address_consistency_table_.erase(key);
      last_outbound_triggered_address_.erase(key);
    }
  }
  // Null withdraws the domain: with its entry gone, later reports for it are dropped. It also
  // means that no null pointer is ever stored in the map.
  if (!peer_info) {
    last_published_peer_info_.erase(domain);
    return;
  }
  for (const DialInfoDetail& detail : peer_info->node_info.dial_info_detail_list) {
    SocketAddress address = dial_info_socket_address(detail.dial_info);
    const ProtocolType protocol = dial_info_protocol_type(detail.dial_info);
    const AddressCheckCacheKey key{domain, {protocol, address.address.type}};
    const bool port_matters = protocol == ProtocolType::UDP && (detail.class_ == DialInfoClass::FullConeNAT ||
                                                                detail.class_ == DialInfoClass::AddressRestrictedNAT ||
                                                                detail.class_ == DialInfoClass::PortRestrictedNAT);
    if (port_matters) {
      port_checked_protocols_.insert(key);
    } else {
      address.port = 0;
    }
    current_addresses_[key].insert(address);
  }
  // Moved only after the loop, which still reads peer_info.
  last_published_peer_info_[domain] = std::move(peer_info);
}

bool AddressCheck::is_current_address(const AddressCheckCacheKey& key, SocketAddress address) const {
  if (!port_checked_protocols_.contains(key)) address.port = 0;
  auto it = current_addresses_.find(key);
  return it != current_addresses_.end() && it->second.contains(address);
}

std::uint64_t AddressCheck::inconsistency_count(const AddressCheckCacheKey& key) const {
  auto it = address_inconsistency_table_.find(key);
  return it == address_inconsistency_table_.end() ? 0 : it->second.size();
}

std::string AddressCheck::current_text(const AddressCheckCacheKey& key) const {
  auto it = current_addresses_.find(key);
  if (it == current_addresses_.end()) return "None";
  std::string out;
  for (const auto& a : it->second) {
    if (!out.empty()) out += ", ";
    out += socket_address_to_string(a);
  }
  return out;
}

void AddressCheck::on_socket_address_report(RoutingDomain domain, SocketAddress new_address,
                                            std::optional<SocketAddress> old_address, Flow flow,
                                            ConnectionNodeRefPtr reporter) {
  if (domain == RoutingDomain::LocalNetwork || !config_.routing_domain_detect_address_changes.contains(domain)) return;
  if (domain == RoutingDomain::PublicInternet && connection_network_manager(registry_)->public_internet_offline()) {
    return;
  }
  if (!reporter || !reporter->has_dial_info(domain)) return;
  auto published = last_published_peer_info_.find(domain);
  // No entry means nothing was set for the domain, and no report is judged. An entry with an empty
  // dial info list is different: it gets past this point and selects the consistency check below.
  if (published == last_published_peer_info_.end()) return;
  const AddressType remote_type = flow.remote.socket_address.address.type;
  auto listener = net_->get_preferred_local_address(flow.remote.protocol_type, remote_type);
  if (!listener || !flow.local) return;
  // Only a flow that left from the listener's own port tells how the listener is seen from
  // outside; a report on another local port says nothing about it.
  if (flow.local->port != listener->port) {
    BRISEL_DEBUG("network_result", "ignoring address report because local port did not match listener: {} != {}",
                 flow.local->port, listener->port);
    return;
  }
  const Address reporting_block = ip_prefix_block(config_.ip6_prefix_size, flow.remote.socket_address.address);
  const Address new_block = ip_prefix_block(config_.ip6_prefix_size, new_address.address);
  // A reporter inside the same block as the address it reports is no outside witness, so its word
  // is not counted.
  if (reporting_block == new_block) return;
  const AddressCheckCacheKey key{domain, {flow.remote.protocol_type, remote_type}};
  const bool changed = published->second->node_info.dial_info_detail_list.empty()
                           ? detect_address_consistency(key, new_address, reporting_block)
                           : detect_address_inconsistency(key, new_address, old_address, flow, *reporter, reporting_block);
  // The request is made only after a detection, and the message is logged only if the request
  // returns true.
  if (changed && net_->routing_domain_request_confirm_dial_info(domain)) {
    BRISEL_INFO("net", "{} address has changed, detecting dial info", routing_domain_name(domain));
  }
}

bool AddressCheck::detect_address_inconsistency(const AddressCheckCacheKey& key, const SocketAddress& new_address,
                                                const std::optional<SocketAddress>& old_address, const Flow& flow,
                                                const ConnectionNodeRef& reporter, const Address& reporting_block) {
  const std::string old_text = old_address ? socket_address_to_string(*old_address) : std::string("None");
  if (is_current_address(key, new_address)) {
    auto& blocks = address_inconsistency_table_[key];
    if (!blocks.empty()) {
      BRISEL_DEBUG("net", "Resetting address inconsistency for {} due to match on flow {} from {}: current=[{}], old={}, new={}",
                   address_check_cache_key_debug(key), flow_to_string(flow), reporter.to_string(), current_text(key),
                   old_text, socket_address_to_string(new_address));
    }
    // One matching report wipes all the contradictions, so the blocks needed must gather with no
    // match in between. Forgetting the last trigger lets the same address fire again if
    // contradictions build up later.
    blocks.clear();
    last_inbound_triggered_address_.erase(key);
    return false;
  }
  // Only a reporter that used to see a published address and now sees another one counts. With no
  // old address, or one that was not current either, the report shows no change.
  if (!old_address || !is_current_address(key, *old_address)) return false;
  auto& blocks = address_inconsistency_table_[key];
  blocks.insert(reporting_block);
  BRISEL_DEBUG("net", "Adding address inconsistency ({}) for {} due to address {} on flow {} from {}: current=[{}], old={}, new={}",
               blocks.size(), address_check_cache_key_debug(key), socket_address_to_string(new_address),
               flow_to_string(flow), reporter.to_string(), current_text(key), old_text,
               socket_address_to_string(new_address));
  // Four distinct blocks give a size of 4 and false; a fifth reaches the threshold. Another report
  // from a block already in the set leaves the size as it was.
  if (blocks.size() < kAddressChangeReports) return false;
  auto last = last_inbound_triggered_address_.find(key);
  // The blocks stay in place after firing, so without this test every further contradiction naming
  // the same address would fire again. A different address can fire at once.
  if (last != last_inbound_triggered_address_.end() && last->second == new_address) return false;
  last_inbound_triggered_address_[key] = new_address;
  return true;
}

bool AddressCheck::detect_address_consistency(const AddressCheckCacheKey& key, const SocketAddress& new_address,
                                              const Address& reporting_block) {
  ConsistencyCache& cache = address_consistency_table_[key];
  // Each block has one entry, its newest. Erasing before appending moves a repeat reporter to the
  // back, so the size cap drops the block that has been silent longest.
  std::erase_if(cache, [&](const auto& entry) { return entry.first == reporting_block; });
  cache.emplace_back(reporting_block, new_address);
  while (cache.size() > kAddressConsistencyCacheSize) cache.pop_front();
  std::map<Address, std::uint64_t, AddressLess> votes;
  std::optional<Address> agreed;
  for (const auto& [block, reported] : cache) {
    if (++votes[reported.address] >= kAddressChangeReports) {
      agreed = reported.address;
      break;
    }
  }
  if (!agreed) return false;
  auto last = last_outbound_triggered_address_.find(key);
  // The cached entries still agree on the next report, so this keeps one agreed address from
  // firing each time.
  if (last != last_outbound_triggered_address_.end() && last->second == *agreed) return false;
  last_outbound_triggered_address_[key] = *agreed;
  BRISEL_DEBUG("net", "Address consistency detected for {}: {}", address_check_cache_key_debug(key), agreed->to_string());
  return true;
}

}  // namespace brisel
