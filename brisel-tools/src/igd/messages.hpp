#pragma once
// SOAP request texts of the gateway actions.
#include <map>
#include <string>
#include <string_view>
#include <vector>

namespace brisel {

inline constexpr std::string_view kIgdServiceNamespace = "urn:schemas-upnp-org:service:WANIPConnection:1";

// Escapes &, <, >, " and ' for XML character data.
std::string xml_escape(std::string_view text);

// The whole envelope around one action element.
std::string soap_envelope(std::string_view action_element);

// "<m:GetExternalIPAddress ...>" element.
std::string get_external_ip_address_element();

// "<u:{action} ...>" element with one line per argument in `argument_names` order; values come
// from `values` and are escaped. Names without a value are left out and reported in `unknown`.
std::string action_element(std::string_view action, const std::vector<std::string>& argument_names,
                           const std::map<std::string, std::string>& values, std::vector<std::string>& unknown);

// The SOAPAction header value, with its double quotes.
std::string soap_action_header(std::string_view action);

}  // namespace brisel
