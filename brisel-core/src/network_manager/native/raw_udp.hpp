#pragma once
// One bound UDP socket of the node carrying whole messages: split into framed datagrams of at
// most 1,280 bytes on send, reassembled on receipt; hole punches leave with a lowered hop limit.
// Copies share the socket, the assembly buffer, the TTL record and the stop source. Every send
// takes a permit of the node's UDP send gate covering its address and bytes: nothing leaves
// without one.
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <utility>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/udp.hpp>

#include "brisel-core/src/core_context.hpp"
#include "brisel-core/src/network_manager/types/flow.hpp"
#include "brisel-core/src/network_manager/types/udp_send_permit.hpp"
#include "brisel-tools/src/bytes.hpp"
#include "brisel-tools/src/network_result.hpp"
#include "brisel-tools/src/stop_token.hpp"

namespace brisel {

class StopCancellation;

class RawUdpProtocolHandler {
 public:
  // Tests: a failure to report instead of setting the TTL, or nothing to set it for real.
  using TtlSetter = std::function<std::optional<IoError>(std::uint32_t ttl)>;
  // Tests: an error to take in place of the next socket receive, or nothing to receive for real.
  using ReceiveFault = std::function<std::optional<IoError>()>;

  // Reads the socket's default TTL; failing that is a broken invariant ("getting IP_TTL should
  // not fail" / "getting IPV6_UNICAST_HOPS should not fail").
  RawUdpProtocolHandler(BriselComponentRegistry registry, boost::asio::ip::udp::socket socket, bool is_ipv6);

  // A message the permit does not cover (another address, more bytes) is refused, nothing sent.
  boost::asio::awaitable<IoResult<NetworkResult<Flow>>> send_message(Bytes data, SocketAddress remote_addr,
                                                                     UdpSendPermit permit) const;
  // The same send made on the calling thread when nothing has to wait for it (the socket takes the
  // one frame of a message at once, and no other send of the handler or to the address is under
  // way); nothing, and nothing sent, otherwise. The permit is taken either way: a send that must
  // wait after all asks the gate again.
  std::optional<IoResult<NetworkResult<Flow>>> try_send_message_now(ByteView data, const SocketAddress& remote_addr,
                                                                    UdpSendPermit permit) const;
  // Waits for the next whole message, copied to the start of `buffer` (65,536 bytes); its length
  // and flow.
  boost::asio::awaitable<IoResult<std::pair<std::size_t, Flow>>> recv_message(std::span<std::uint8_t> buffer) const;
  // The same for a receive loop that binds its stop token once: each socket receive is bound to
  // `stop` and cancelled when it fires (operation_aborted then), and none starts once it has.
  boost::asio::awaitable<IoResult<std::pair<std::size_t, Flow>>> recv_message(std::span<std::uint8_t> buffer,
                                                                             StopCancellation& stop) const;
  boost::asio::awaitable<IoResult<NetworkResult<Flow>>> send_hole_punch(SocketAddress remote_addr,
                                                                        std::uint32_t hop_count,
                                                                        UdpSendPermit permit) const;
  // Ends the receive loop (fires stop_token); later calls do nothing.
  void stop() const;
  StopToken stop_token() const;

  std::uint32_t default_ttl() const;
  bool is_ipv6() const;
  IoResult<SocketAddress> local_address() const;
  // The TTL the handler believes is set on its socket.
  std::uint32_t recorded_ttl() const;
  void set_ttl_setter_for_tests(TtlSetter setter) const;
  void set_receive_fault_for_tests(ReceiveFault fault) const;

  struct Shared;

 private:
  std::shared_ptr<Shared> shared_;
};

}  // namespace brisel
