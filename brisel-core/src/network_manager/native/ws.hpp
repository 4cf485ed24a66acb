#pragma once
// WebSocket transport: one binary WebSocket message per node message ("ws" only, no TLS). The
// WebSocket layer lives in ws.cpp alone; this header names no part of it.
#include <cstdint>
#include <optional>

#include <boost/asio/awaitable.hpp>

#include "brisel-core/src/core_context.hpp"
#include "brisel-core/src/network_manager/native/protocol_connection.hpp"

namespace brisel {

// Connects TCP within `timeout_ms`, then runs the client handshake, bounded by the connection
// initial time-out. The dial info must be a WS one whose request has no blank or control
// characters.
boost::asio::awaitable<IoResult<NetworkResult<ProtocolNetworkConnectionPtr>>> ws_connect(
    BriselComponentRegistry registry, std::optional<SocketAddress> local, DialInfo dial_info,
    std::uint32_t timeout_ms);

// The request line the WebSocket listener answers: "GET /" and the path without trailing "/".
std::string ws_request_line(std::string_view path);

}  // namespace brisel
