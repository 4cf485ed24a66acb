/*
 * Turns a queued routing domain change into a one-line text by testing the variant's alternatives
 * in turn; bulky payloads such as the network configuration are left out or reduced to a count or
 * a some/none mark.
 */
#include "brisel-core/src/routing_table/routing_domains/routing_domain_editor.hpp"

#include <fmt/format.h>

#include "brisel-core/src/types/key_text.hpp"

namespace brisel {

std::string routing_domain_change_text(const RoutingDomainChange& change) {
  if (std::holds_alternative<ClearDialInfoDetailsChange>(change)) return "clear_dial_info_details";
  if (const auto* add = std::get_if<AddDialInfoDetailChange>(&change)) {
    return fmt::format("add_dial_info_detail({}:{})", dial_info_class_name(add->detail.class_),
                       dial_info_to_string(add->detail.dial_info));
  }
  if (std::holds_alternative<SetupNetworkChange>(change)) return "setup_network";
  if (const auto* confirmed = std::get_if<SetConfirmedChange>(&change)) {
    return fmt::format("set_confirmed({})", confirmed->confirmed);
  }
  if (const auto* relays = std::get_if<SetRelayCompilationChange>(&change)) {
    return relays->compilation ? "set_relay_compilation(some)" : "set_relay_compilation(none)";
  }
  if (const auto* relay_state = std::get_if<SetRelayStateChange>(&change)) {
    return fmt::format("set_relay_state({})", typed_key_display(relay_state->relay_id));
  }
  // The one alternative left is the interface address change. A new alternative in
  // RoutingDomainChange needs its own branch above, or std::get throws std::bad_variant_access
  // here.
  return fmt::format("set_interface_addresses({})",
                     std::get<SetInterfaceAddressesChange>(change).interface_addresses.size());
}

}  // namespace brisel
