#pragma once
// The per-protocol stream connection behind a network connection: raw TCP, an accepted WebSocket
// or an outbound WebSocket. A network connection runs at most one send and one receive on it at
// a time and never looks at which protocol it speaks.
#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

#include <boost/asio/awaitable.hpp>

#include "brisel-core/src/network_manager/types/flow.hpp"
#include "brisel-core/src/network_manager/types/stream_send_permit.hpp"
#include "brisel-tools/src/bytes.hpp"
#include "brisel-tools/src/network_result.hpp"

namespace brisel {

// The largest node message on every transport.
inline constexpr std::size_t kMaxNodeMessageLen = 65507;

enum class ConnectionDirection : std::uint8_t { In, Out };
std::string_view connection_direction_name(ConnectionDirection d);  // "In", "Out"

class ProtocolNetworkConnection {
 public:
  virtual ~ProtocolNetworkConnection() = default;
  // "RawTcp(RawTcpNetworkConnection { ... })", "WsAccepted(...)", "Ws(...)".
  virtual std::string debug_string() const = 0;
  virtual const Flow& flow() const = 0;
  virtual ConnectionDirection direction() const = 0;
  virtual boost::asio::awaitable<IoResult<NetworkResult<>>> close() = 0;
  // Sends one message within the send gate's permit, issued for the flow's remote address: a
  // message it does not cover is refused, nothing sent.
  boost::asio::awaitable<IoResult<NetworkResult<>>> send(Bytes message, StreamSendPermit permit);
  virtual boost::asio::awaitable<IoResult<NetworkResult<Bytes>>> recv() = 0;

 protected:
  // The protocol's own write of one message, reached only through send().
  virtual boost::asio::awaitable<IoResult<NetworkResult<>>> send_message(Bytes message) = 0;
};
using ProtocolNetworkConnectionPtr = std::unique_ptr<ProtocolNetworkConnection>;

}  // namespace brisel
