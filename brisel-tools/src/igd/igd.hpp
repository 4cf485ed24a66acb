#pragma once
// A small blocking client for UPnP Internet Gateway Devices: SSDP discovery, the gateway's device
// and service descriptions, and the port-mapping actions of its WAN connection service. Callers
// run it from blocking tasks, never on a runtime thread.
#include <chrono>
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ip/udp.hpp>

#include "brisel-tools/src/network_interfaces/ip_address.hpp"
#include "brisel-tools/src/result.hpp"

namespace brisel {

// The one error of the client: a text, and the UPnP error code when the gateway reported one.
struct IgdError {
  std::string text;
  std::optional<std::uint16_t> upnp_code;

  static IgdError plain(std::string text) { return IgdError{std::move(text), std::nullopt}; }
  static IgdError parse(std::string_view reason) { return IgdError{"parse error: " + std::string(reason), std::nullopt}; }
  static IgdError http(std::string_view detail) { return IgdError{"http error: " + std::string(detail), std::nullopt}; }

  const std::string& to_string() const { return text; }
};

struct IgdSearchOptions {
  boost::asio::ip::udp::endpoint bind_address;
  boost::asio::ip::udp::endpoint target;
  std::chrono::milliseconds timeout{0};

  // Bound to 0.0.0.0:0, searching 239.255.255.250:1900.
  static IgdSearchOptions ipv4(std::uint64_t timeout_ms);
  // Bound to [::]:0, searching [FF02::C]:1900, [FF03::C]:1900, [FF04::C]:1900 or [FF05::C]:1900
  // for scope index 0 to 3 (larger indexes use 3).
  static IgdSearchOptions ipv6(std::uint64_t timeout_ms, unsigned scope_index);
};

struct IgdGateway {
  boost::asio::ip::tcp::endpoint address;  // the gateway's HTTP server
  std::string description_path;
  std::string control_path;
  std::string scpd_path;
  // Action name to the names of its input arguments, in order.
  std::map<std::string, std::vector<std::string>> control_schema;
};

enum class IgdProtocol { TCP, UDP };
std::string_view igd_protocol_name(IgdProtocol protocol);  // "TCP" or "UDP"

// Finds a gateway: SSDP search, then its descriptions. Blocks up to the options' timeout per wait.
Result<IgdGateway, IgdError> search_igd_gateway(const IgdSearchOptions& options);

// The gateway's external address.
Result<IpAddr, IgdError> get_external_ip_address(const IgdGateway& gateway);
// Maps `external_port` on the gateway to `local_address`.
Result<void, IgdError> add_port_mapping(const IgdGateway& gateway, IgdProtocol protocol, std::uint16_t external_port,
                                        const boost::asio::ip::tcp::endpoint& local_address,
                                        std::uint32_t lease_duration_s, std::string_view description);
// Maps some free external port to `local_address`; returns the port obtained.
Result<std::uint16_t, IgdError> add_any_port_mapping(const IgdGateway& gateway, IgdProtocol protocol,
                                                     const boost::asio::ip::tcp::endpoint& local_address,
                                                     std::uint32_t lease_duration_s, std::string_view description);
Result<void, IgdError> delete_port_mapping(const IgdGateway& gateway, IgdProtocol protocol,
                                           std::uint16_t external_port);

}  // namespace brisel
