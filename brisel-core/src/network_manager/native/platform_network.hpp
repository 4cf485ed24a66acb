#pragma once
// What the network manager and the connection manager reach of the node's platform network. The
// desktop's native network implements it; tests use a stand-in that binds loopback listeners.
#include <cstdint>
#include <optional>

#include <boost/asio/awaitable.hpp>

#include "brisel-core/src/network_manager/connection_manager.hpp"
#include "brisel-core/src/network_manager/native/protocol_connection.hpp"
#include "brisel-core/src/routing_table/types/node_info.hpp"

namespace brisel {

class PlatformNetwork {
 public:
  virtual ~PlatformNetwork() = default;

  // One message to a dial info: over UDP, or queued on a reused or new stream connection.
  virtual boost::asio::awaitable<Result<NetworkResult<UniqueFlow>, NetworkError>> send_data_to_dial_info(
      DialInfo dial_info, Bytes data) = 0;
  // An outbound stream connection (TCP or WS).
  virtual boost::asio::awaitable<Result<NetworkResult<ProtocolNetworkConnectionPtr>, NetworkError>> connect_to_dial_info(
      std::optional<SocketAddress> local_address, DialInfo dial_info, std::uint32_t timeout_ms) = 0;
  virtual boost::asio::awaitable<Result<NetworkResult<Flow>, NetworkError>> send_hole_punch_to_dial_info(
      DialInfo dial_info) = 0;
  // Bytes to a dial info over a fresh socket or connection, recording no flow (out-of-band
  // receipts). This default sends the way send_data_to_dial_info does; a platform that can open a
  // fresh socket per call overrides it.
  virtual boost::asio::awaitable<Result<NetworkResult<void>, NetworkError>> send_data_without_flow(DialInfo dial_info,
                                                                                                 Bytes data) {
    auto sent = co_await send_data_to_dial_info(std::move(dial_info), std::move(data));
    if (!sent) co_return Err(sent.error());
    if (!sent->is_value()) co_return sent->template cast<void>();
    co_return NetworkResult<void>::value();
  }
  virtual std::optional<SocketAddress> get_preferred_local_address_by_routing_domain(const DialInfo& dial_info) const = 0;
  virtual std::optional<SocketAddress> get_preferred_local_address(const DialInfo& dial_info) const = 0;
  virtual std::optional<SocketAddress> get_preferred_local_address(ProtocolType protocol,
                                                                   AddressType address_type) const = 0;
  virtual RoutingDomainSet routing_domain_detect_address_changes() const = 0;
  virtual bool routing_domain_request_confirm_dial_info(RoutingDomain domain) = 0;
};

}  // namespace brisel
