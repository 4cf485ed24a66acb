#pragma once
// Shared steps of the gateway actions, exposed for the client's tests.
#include <string>
#include <string_view>

#include "brisel-tools/src/igd/igd.hpp"
#include "brisel-tools/src/igd/xml.hpp"

namespace brisel {

// POSTs the body to the control path; the response text whatever the status.
Result<std::string, IgdError> http_post_soap(const boost::asio::ip::tcp::endpoint& address,
                                             std::string_view control_path, std::string_view soap_action,
                                             std::string_view body);

// Posts the request and returns the Body's child named `expected_response`, or the gateway's
// fault as "upnp error {code}: {description}" with its code.
Result<XmlElement, IgdError> perform_soap_action(const IgdGateway& gateway, std::string_view soap_action,
                                                 std::string_view body, std::string_view expected_response);

// 32,768 + (low 16 bits of `random` mod 32,767): a port in 32,768 to 65,534.
std::uint16_t igd_random_port(std::uint32_t random);

}  // namespace brisel
