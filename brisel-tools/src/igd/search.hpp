#pragma once
// Pieces of gateway discovery, exposed for the gateway client's own use and its tests.
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "brisel-tools/src/igd/igd.hpp"
#include "brisel-tools/src/igd/xml.hpp"

namespace brisel {

// Device descriptions nest devices; deeper lists than this are not searched.
inline constexpr std::size_t kIgdMaxDeviceDepth = 16;
inline constexpr std::size_t kSsdpMaxDatagram = 1500;
// Datagrams that lead nowhere extend a search; a search gives up after this many.
inline constexpr std::size_t kSsdpMaxResponses = 32;

// The search request with the target's text form in place of $BROADCAST_ADDRESS.
std::string ssdp_search_request(const boost::asio::ip::udp::endpoint& target);

// The body of a successful GET, else "http error: ..." (transport failure or a status outside
// 200 to 299).
Result<std::string, IgdError> http_get(const boost::asio::ip::tcp::endpoint& address, std::string_view path);

// The value of the first "location" header (ASCII case ignored), or the skip reason.
Result<std::string, std::string> ssdp_location_header(std::string_view response);

struct IgdConnectionService {
  std::string scpd_path;
  std::string control_path;
};
// The first WAN IP/PPP connection service of the description, depth first as the device tree goes.
std::optional<IgdConnectionService> find_connection_service(const XmlElement& root);

// Action name to its input argument names, from a service description.
Result<std::map<std::string, std::vector<std::string>>, IgdError> read_control_schema(const XmlElement& scpd_root);

// Reads one gateway behind an SSDP response: location, description, service description.
Result<IgdGateway, IgdError> gateway_from_ssdp_response(std::string_view response);

}  // namespace brisel
