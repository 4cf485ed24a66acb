#include "brisel-tools/src/igd/gateway.hpp"

#include <arpa/inet.h>

#include <array>
#include <map>
#include <vector>

#include <fmt/format.h>

#include "brisel-tools/src/igd/http.hpp"
#include "brisel-tools/src/igd/location.hpp"
#include "brisel-tools/src/igd/messages.hpp"
#include "brisel-tools/src/log.hpp"
#include "brisel-tools/src/tools.hpp"

namespace brisel {
namespace {

constexpr std::string_view kGatewayTarget = "brisel_tools::igd";
constexpr unsigned kAddPortAttempts = 20;
// UPnP error 724, SamePortValuesRequired: the gateway maps only an external port equal to the internal one.
constexpr std::uint16_t kUpnpSamePortValuesRequired = 724;

bool valid_utf8(std::string_view s) {
  const auto* p = reinterpret_cast<const unsigned char*>(s.data());
  std::size_t i = 0;
  while (i < s.size()) {
    const unsigned char b = p[i];
    std::size_t width = b < 0x80 ? 1 : (b >= 0xC2 && b <= 0xDF) ? 2 : (b >= 0xE0 && b <= 0xEF) ? 3 : (b >= 0xF0 && b <= 0xF4) ? 4 : 0;
    if (width == 0 || i + width > s.size()) return false;
    if (width >= 2) {
      unsigned char lo = 0x80, hi = 0xBF;
      if (b == 0xE0) lo = 0xA0;
      if (b == 0xED) hi = 0x9F;
      if (b == 0xF0) lo = 0x90;
      if (b == 0xF4) hi = 0x8F;
      if (p[i + 1] < lo || p[i + 1] > hi) return false;
      for (std::size_t k = 2; k < width; ++k) {
        if ((p[i + k] & 0xC0) != 0x80) return false;
      }
    }
    i += width;
  }
  return true;
}

std::optional<IpAddr> parse_ip(std::string_view text) {
  const std::string s(text);
  std::array<unsigned char, 16> b{};
  if (inet_pton(AF_INET, s.c_str(), b.data()) == 1) return IpAddr(Ipv4Addr({b[0], b[1], b[2], b[3]}));
  if (inet_pton(AF_INET6, s.c_str(), b.data()) == 1) return IpAddr(Ipv6Addr(b));
  return std::nullopt;
}

// Values of every argument the add actions can supply.
std::map<std::string, std::string> mapping_values(IgdProtocol protocol, std::uint16_t external_port,
                                                  const boost::asio::ip::tcp::endpoint& local_address,
                                                  std::uint32_t lease_duration_s, std::string_view description) {
  auto local_ip = local_address.address();
  return {
      {"NewRemoteHost", ""},
      {"NewProtocol", std::string(igd_protocol_name(protocol))},
      {"NewExternalPort", std::to_string(external_port)},
      {"NewInternalPort", std::to_string(local_address.port())},
      {"NewInternalClient", local_ip.to_string()},
      {"NewEnabled", "1"},
      {"NewLeaseDuration", std::to_string(lease_duration_s)},
      {"NewPortMappingDescription", std::string(description)},
  };
}

Result<XmlElement, IgdError> perform_action(const IgdGateway& gateway, std::string_view action,
                                            const std::map<std::string, std::string>& values) {
  static const std::vector<std::string> kNoArguments;
  auto schema = gateway.control_schema.find(std::string(action));
  const auto& names = schema == gateway.control_schema.end() ? kNoArguments : schema->second;
  std::vector<std::string> unknown;
  const std::string body = soap_envelope(action_element(action, names, values, unknown));
  for (const auto& name : unknown) BRISEL_WARN(kGatewayTarget, "Unknown argument: {}", name);
  return perform_soap_action(gateway, soap_action_header(action), body, std::string(action) + "Response");
}

Result<void, IgdError> request_add_port_mapping(const IgdGateway& gateway, IgdProtocol protocol,
                                                std::uint16_t external_port,
                                                const boost::asio::ip::tcp::endpoint& local_address,
                                                std::uint32_t lease_duration_s, std::string_view description) {
  auto r = perform_action(gateway, "AddPortMapping",
                          mapping_values(protocol, external_port, local_address, lease_duration_s, description));
  if (!r) return std::unexpected(std::move(r.error()));
  return {};
}

}  // namespace

std::uint16_t igd_random_port(std::uint32_t random) {
  const std::uint32_t r = random & 0xFFFF;
  return static_cast<std::uint16_t>(32768 + (r % 32767));
}

Result<std::string, IgdError> http_post_soap(const boost::asio::ip::tcp::endpoint& address,
                                             std::string_view control_path, std::string_view soap_action,
                                             std::string_view body) {
  IgdHttpRequest request;
  request.post = true;
  request.address = address;
  request.path = std::string(control_path);
  request.headers = {{"SOAPAction", std::string(soap_action)}, {"Content-Type", "text/xml"}};
  request.body = std::string(body);
  auto response = igd_http_request(request);
  if (!response) return std::unexpected(IgdError::http(response.error()));
  if (!valid_utf8(response->body)) return std::unexpected(IgdError::http("response body is not valid UTF-8"));
  return std::move(response->body);
}

Result<XmlElement, IgdError> perform_soap_action(const IgdGateway& gateway, std::string_view soap_action,
                                                 std::string_view body, std::string_view expected_response) {
  auto text = http_post_soap(gateway.address, gateway.control_path, soap_action, body);
  if (!text) return std::unexpected(std::move(text.error()));
  auto root = parse_xml_document(*text);
  if (!root) return std::unexpected(std::move(root.error()));
  const XmlElement* soap_body = find_child(*root, "Body");
  if (soap_body == nullptr) return std::unexpected(IgdError::parse("no soap body"));
  if (const XmlElement* response = find_child(*soap_body, expected_response)) return *response;
  const XmlElement* fault = find_child(*soap_body, "Fault");
  const XmlElement* detail = fault ? find_child(*fault, "detail") : nullptr;
  const XmlElement* upnp_error = detail ? find_child(*detail, "UPnPError") : nullptr;
  if (upnp_error == nullptr) return std::unexpected(IgdError::parse("unrecognized soap response"));
  const auto code_text = find_child_text(*upnp_error, "errorCode");
  const auto code = code_text ? parse_igd_u16(*code_text) : std::nullopt;
  if (!code) return std::unexpected(IgdError::parse("invalid upnp fault code"));
  const std::string description = find_child_text(*upnp_error, "errorDescription").value_or("");
  return std::unexpected(IgdError{fmt::format("upnp error {}: {}", *code, description), *code});
}

Result<IpAddr, IgdError> get_external_ip_address(const IgdGateway& gateway) {
  const std::string body = soap_envelope(get_external_ip_address_element());
  auto response = perform_soap_action(gateway, soap_action_header("GetExternalIPAddress"), body,
                                      "GetExternalIPAddressResponse");
  if (!response) return std::unexpected(std::move(response.error()));
  const auto text = find_child_text(*response, "NewExternalIPAddress");
  const auto ip = text ? parse_ip(*text) : std::nullopt;
  if (!ip) return std::unexpected(IgdError::parse("invalid external ip address"));
  return *ip;
}

Result<void, IgdError> add_port_mapping(const IgdGateway& gateway, IgdProtocol protocol, std::uint16_t external_port,
                                        const boost::asio::ip::tcp::endpoint& local_address,
                                        std::uint32_t lease_duration_s, std::string_view description) {
  if (external_port == 0) return std::unexpected(IgdError::plain("external port cannot be zero"));
  if (local_address.port() == 0) return std::unexpected(IgdError::plain("local port cannot be zero"));
  if (!gateway.control_schema.contains("AddPortMapping")) {
    return std::unexpected(IgdError::plain("unsupported action: AddPortMapping"));
  }
  return request_add_port_mapping(gateway, protocol, external_port, local_address, lease_duration_s, description);
}

Result<std::uint16_t, IgdError> add_any_port_mapping(const IgdGateway& gateway, IgdProtocol protocol,
                                                     const boost::asio::ip::tcp::endpoint& local_address,
                                                     std::uint32_t lease_duration_s, std::string_view description) {
  if (local_address.port() == 0) return std::unexpected(IgdError::plain("local port cannot be zero"));
  if (gateway.control_schema.contains("AddAnyPortMapping")) {
    const std::uint16_t proposed = igd_random_port(get_random_u32());
    auto response = perform_action(gateway, "AddAnyPortMapping",
                                   mapping_values(protocol, proposed, local_address, lease_duration_s, description));
    if (!response) return std::unexpected(std::move(response.error()));
    const auto text = find_child_text(*response, "NewReservedPort");
    const auto port = text ? parse_igd_u16(*text) : std::nullopt;
    if (!port) return std::unexpected(IgdError::parse("invalid reserved port"));
    return *port;
  }
  for (unsigned attempt = 0; attempt < kAddPortAttempts; ++attempt) {
    const std::uint16_t port = igd_random_port(get_random_u32());
    auto r = request_add_port_mapping(gateway, protocol, port, local_address, lease_duration_s, description);
    if (r) return port;
    if (r.error().upnp_code == kUpnpSamePortValuesRequired) {
      // The gateway wants the external port equal to the internal one.
      auto same = request_add_port_mapping(gateway, protocol, local_address.port(), local_address, lease_duration_s,
                                           description);
      if (!same) return std::unexpected(std::move(same.error()));
      return local_address.port();
    }
  }
  return std::unexpected(IgdError::plain("no ports available"));
}

Result<void, IgdError> delete_port_mapping(const IgdGateway& gateway, IgdProtocol protocol,
                                           std::uint16_t external_port) {
  if (!gateway.control_schema.contains("DeletePortMapping")) {
    return std::unexpected(IgdError::plain("unsupported action: DeletePortMapping"));
  }
  const std::map<std::string, std::string> values = {
      {"NewRemoteHost", ""},
      {"NewProtocol", std::string(igd_protocol_name(protocol))},
      {"NewExternalPort", std::to_string(external_port)},
  };
  auto r = perform_action(gateway, "DeletePortMapping", values);
  if (!r) return std::unexpected(std::move(r.error()));
  return {};
}

}  // namespace brisel
