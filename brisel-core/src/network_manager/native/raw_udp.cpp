/*
 * Sends and receives node messages as datagrams over one UDP socket, and sends the empty,
 * short-lived datagram of a hole punch. Outgoing messages pass through an assembly buffer that
 * hands frames to the socket; arriving datagrams go into the same buffer until it yields a
 * complete message. The socket, the buffer and the TTL record live in one shared block, which
 * running coroutines keep alive by holding their own pointer to it. Every send takes the TTL lock
 * first, so that the TTL a hole punch lowers is not used for an ordinary message.
 */
#include "brisel-core/src/network_manager/native/raw_udp.hpp"

#include <netinet/in.h>
#include <sys/socket.h>

#include <atomic>
#include <cstring>
#include <mutex>
#include <optional>
#include <tuple>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/async_result.hpp>
#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/buffer.hpp>
#include <boost/asio/error.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <fmt/format.h>

#include "brisel-core/src/network_manager/address_filter.hpp"
#include "brisel-core/src/network_manager/connection_surfaces.hpp"
#include "brisel-core/src/network_manager/native/endpoint.hpp"
#include "brisel-core/src/network_manager/native/protocol_connection.hpp"
#include "brisel-tools/src/assembly_buffer.hpp"
#include "brisel-tools/src/async_locks/async_mutex.hpp"
#include "brisel-tools/src/log.hpp"
#include "brisel-tools/src/log_unwrap.hpp"
#include "brisel-tools/src/stop_cancellation.hpp"

namespace brisel {

namespace asio = boost::asio;
using asio::ip::udp;

// The state behind a handler. Coroutines copy the pointer to it before their first wait, so the
// socket outlives the handler object for as long as one of them runs.
struct RawUdpProtocolHandler::Shared {
  BriselComponentRegistry registry;
  udp::socket socket;
  AssemblyBuffer assembly_buffer;
  // Serialises every send of the handler; holds the TTL currently set on the socket.
  AsyncMutex<std::uint32_t> current_ttl;
  // A copy of the value under `current_ttl` that can be read without waiting for a send to finish.
  // It is written only while that lock is held, right beside the locked value.
  std::atomic<std::uint32_t> ttl_mirror;
  std::mutex stop_mutex;
  // Emptied by stop(). It must be declared before `stop_token`, which is initialised from it.
  std::optional<StopSource> stop_source;
  StopToken stop_token;
  std::uint32_t default_ttl;
  bool is_ipv6;
  // Guards both test hooks, `ttl_setter` and `receive_fault`.
  mutable std::mutex setter_mutex;
  TtlSetter ttl_setter;
  ReceiveFault receive_fault;
  // Read before every receive: only a handler given a fault takes the setter's lock there.
  std::atomic<bool> has_receive_fault{false};
  // The socket's local address, read once: a bound socket keeps it (every flow names it, and
  // asking the kernel each time cost a system call a datagram).
  std::optional<SocketAddress> local;
  // The socket returns at once from a send it cannot take (sends are tried before they wait).
  bool send_at_once = false;

  Shared(BriselComponentRegistry r, udp::socket s, std::uint32_t ttl, bool v6)
      : registry(std::move(r)),
        socket(std::move(s)),
        current_ttl(ttl),
        ttl_mirror(ttl),
        stop_source(std::in_place),
        stop_token(stop_source->token()),
        default_ttl(ttl),
        is_ipv6(v6) {
    boost::system::error_code ec;
    const auto endpoint = socket.local_endpoint(ec);
    // Port 0 means the socket is not bound yet. `local` then stays empty, and flow_to asks the
    // socket each time.
    if (!ec && endpoint.port() != 0) local = to_socket_address(endpoint);
    // A send is tried before it is waited for (send_message): it must return rather than block.
    boost::system::error_code nb;
    socket.non_blocking(true, nb);
    // If the socket refuses the mode, sends are awaited and try_send_message_now answers nothing.
    send_at_once = !nb;
  }

  // Changes the socket only. The caller holds the TTL lock and records the new value in
  // `current_ttl` and `ttl_mirror` after success, so a failure leaves the record at what the
  // socket still has. An error from the injected setter takes the place of the system call; if it
  // returns nothing, the real call follows.
  IoResult<void> set_ttl(std::uint32_t ttl) {
    {
      std::lock_guard lock(setter_mutex);
      if (ttl_setter) {
        if (auto injected = ttl_setter(ttl)) return Err(std::move(*injected));
      }
    }
    const int value = static_cast<int>(ttl);
    const int rc = is_ipv6 ? ::setsockopt(socket.native_handle(), IPPROTO_IPV6, IPV6_UNICAST_HOPS, &value, sizeof value)
                           : ::setsockopt(socket.native_handle(), IPPROTO_IP, IP_TTL, &value, sizeof value);
    if (rc != 0) return Err(IoError::from_errno(errno));
    return {};
  }

  std::optional<IoError> next_receive_fault() {
    // The acquire load pairs with the release store in set_receive_fault_for_tests. The hook is
    // tested again under the lock, since it may have been cleared in between.
    if (!has_receive_fault.load(std::memory_order_acquire)) return std::nullopt;
    std::lock_guard lock(setter_mutex);
    return receive_fault ? receive_fault() : std::nullopt;
  }

  IoResult<Flow> flow_to(const SocketAddress& remote) const {
    if (local) return Flow{make_peer_address(remote, ProtocolType::UDP), *local};
    boost::system::error_code ec;
    const auto local = socket.local_endpoint(ec);
    if (ec) return Err(IoError::from_error_code(ec));
    return Flow{make_peer_address(remote, ProtocolType::UDP), to_socket_address(local)};
  }
};

namespace {

constexpr const char* kUncoveredText = "UDP datagram not covered by its send permit";

// The value found on the socket at construction becomes the default that later sends expect and
// restore. For IPv6 the unicast hop limit plays the part of the TTL.
std::uint32_t read_default_ttl(udp::socket& socket, bool is_ipv6) {
  int value = 0;
  socklen_t len = sizeof value;
  const int rc = is_ipv6 ? ::getsockopt(socket.native_handle(), IPPROTO_IPV6, IPV6_UNICAST_HOPS, &value, &len)
                         : ::getsockopt(socket.native_handle(), IPPROTO_IP, IP_TTL, &value, &len);
  if (rc != 0) {
    log_expect_failed(is_ipv6 ? "getting IPV6_UNICAST_HOPS should not fail" : "getting IP_TTL should not fail");
  }
  return static_cast<std::uint32_t>(value);
}

// What the socket's send of one frame gave: its error as a network result, a short send as an
// error, else sent.
IoResult<NetworkResult<>> frame_sent(const boost::system::error_code& ec, std::size_t sent, std::size_t frame_len,
                                     const udp::endpoint& to) {
  IoResult<void> outcome;
  if (ec) outcome = Err(IoError::from_error_code(ec));
  auto result = io_error_to_network_result(std::move(outcome));
  if (!result || !result->is_value()) return result;
  // A datagram goes out whole or not at all, so any other count is an error, not something to
  // continue from.
  if (sent != frame_len) return Err(IoError::other("UDP partial send"));
  BRISEL_TRACE("net", "udp::send_message:chunk(len={}) {}", frame_len, socket_address_to_string(to_socket_address(to)));
  return NetworkResult<>::value();
}

// A message's send as a flow: the flow from the handler's socket to the address once every frame
// left.
template <class SocketState>
IoResult<NetworkResult<Flow>> message_sent(const SocketState& s, IoResult<NetworkResult<>> sent,
                                           const SocketAddress& remote_addr) {
  if (!sent) return Err(std::move(sent.error()));
  if (!sent->is_value()) return sent->cast<Flow>();
  // This can fail when `local` is empty, and the caller then gets an error although the frames
  // have already left.
  auto flow = s.flow_to(remote_addr);
  if (!flow) return Err(std::move(flow.error()));
  BRISEL_TRACE("net", "udp::send_message: {}", flow_debug(*flow));
  return NetworkResult<Flow>::value(std::move(*flow));
}

}  // namespace

RawUdpProtocolHandler::RawUdpProtocolHandler(BriselComponentRegistry registry, udp::socket socket, bool is_ipv6) {
  // Read in its own statement, before the socket is moved into the shared state.
  const std::uint32_t ttl = read_default_ttl(socket, is_ipv6);
  shared_ = std::make_shared<Shared>(std::move(registry), std::move(socket), ttl, is_ipv6);
}

// Sends one message, in as many frames as the assembly buffer makes of it, and waits when the
// socket is full. The permit and the size are checked before the lock is taken, so a refused
// message does not queue behind other sends.
asio::awaitable<IoResult<NetworkResult<Flow>>> RawUdpProtocolHandler::send_message(Bytes data,
                                                                                   SocketAddress remote_addr,
                                                                                   UdpSendPermit permit) const {
  auto s = shared_;
  if (!permit.covers(remote_addr, data.size())) co_return Err(IoError::other(kUncoveredText));
  if (data.size() > kMaxNodeMessageLen) co_return Err(IoError::other("sending too large UDP message"));
  // Held until the last frame has left, so a hole punch cannot lower the TTL between two frames of
  // a message.
  auto ttl = co_await s->current_ttl.lock();
  // With a default of 64 and a punch that set 5 and failed to restore it, `*ttl` is still 5 here.
  // The socket is put back to 64 before a frame is sent, and if that fails the send ends with the
  // error.
  if (*ttl != s->default_ttl) {
    BRISEL_ERROR("net", "Incorrect TTL on sent UDP packet ({} != {}): len={}, remote_addr={}", *ttl, s->default_ttl,
                 data.size(), socket_address_to_string(remote_addr));
    // A hole punch could not put the default back: try again, and send nothing with a lowered TTL.
    if (auto reset = s->set_ttl(s->default_ttl); !reset) co_return Err(std::move(reset.error()));
    *ttl = s->default_ttl;
    s->ttl_mirror = s->default_ttl;
  }
  const udp::endpoint remote = to_udp_endpoint(remote_addr);
  AssemblyBuffer::SendFn send_frame = [s](Bytes frame, udp::endpoint to) -> asio::awaitable<IoResult<NetworkResult<>>> {
    // Tried at once: a datagram the socket takes needs no trip through the runtime's queue, whose
    // completion woke an idle runtime thread to resume this task. Only a full send buffer waits.
    boost::system::error_code ec = asio::error::would_block;
    std::size_t sent = 0;
    // When sends cannot be tried at once, `ec` keeps the would_block it began with, and the
    // awaited send below takes over.
    if (s->send_at_once) sent = s->socket.send_to(asio::buffer(frame), to, 0, ec);
    if (ec == asio::error::would_block || ec == asio::error::try_again) {
      std::tie(ec, sent) = co_await s->socket.async_send_to(asio::buffer(frame), to, asio::as_tuple(asio::use_awaitable));
    }
    // The frame belongs to this coroutine, so its bytes stay valid through the wait above.
    co_return frame_sent(ec, sent, frame.size(), to);
  };
  auto sent = co_await s->assembly_buffer.send_fragmented(std::move(data), remote, std::move(send_frame));
  // Released before the flow is built and logged, which needs no protection from other sends.
  ttl.release();
  co_return message_sent(*s, std::move(sent), remote_addr);
}

// Makes the send on the calling thread, or answers nothing if that would need a wait. Nothing
// means no datagram left and the caller may use send_message; an error, such as an uncovered or
// too large message, is final.
std::optional<IoResult<NetworkResult<Flow>>> RawUdpProtocolHandler::try_send_message_now(
    ByteView data, const SocketAddress& remote_addr, UdpSendPermit permit) const {
  const auto& s = shared_;
  if (!permit.covers(remote_addr, data.size())) return Err(IoError::other(kUncoveredText));
  if (!s->send_at_once) return std::nullopt;
  if (data.size() > kMaxNodeMessageLen) return Err(IoError::other("sending too large UDP message"));
  auto ttl = s->current_ttl.try_lock();
  // Held by a hole punch, or a TTL to put back first: the awaited send does both.
  if (!ttl || **ttl != s->default_ttl) return std::nullopt;
  const udp::endpoint remote = to_udp_endpoint(remote_addr);
  auto sent = s->assembly_buffer.try_send_whole(
      data, remote, [&s](ByteView frame, const udp::endpoint& to) -> std::optional<IoResult<NetworkResult<>>> {
        boost::system::error_code ec;
        const std::size_t n = s->socket.send_to(asio::buffer(frame.data(), frame.size()), to, 0, ec);
        // A datagram refused for a full buffer was not queued, so sending it again later makes no
        // duplicate.
        if (ec == asio::error::would_block || ec == asio::error::try_again) return std::nullopt;
        return frame_sent(ec, n, frame.size(), to);
      });
  ttl.reset();
  if (!sent) return std::nullopt;
  return message_sent(*s, std::move(*sent), remote_addr);
}

namespace {

// One socket receive: bound to the coroutine's own cancellation, or to a loop's stop binding.
struct ReceiveInitiation {
  udp::socket* socket;
  asio::mutable_buffer buffer;
  // Written when the receive completes, so the endpoint must outlive the operation, as must the
  // memory behind `buffer`. Both belong to the coroutines waiting for it.
  udp::endpoint* from;
  StopCancellation* stop;
  template <class Handler>
  void operator()(Handler handler) const {
    // Without a stop binding the handler goes in unchanged and keeps the cancellation slot of the
    // awaiting coroutine.
    if (stop == nullptr) {
      socket->async_receive_from(buffer, *from, std::move(handler));
      return;
    }
    auto* s = socket;
    const auto b = buffer;
    auto* f = from;
    // The slot handed in by the binding is attached to the handler, so that a stop cancels this
    // very receive.
    const bool started = stop->start([&](asio::cancellation_slot slot) {
      s->async_receive_from(b, *f, asio::bind_cancellation_slot(slot, std::move(handler)));
    });
    // The handler must still be called once, or the awaiting coroutine would never resume. It is
    // posted, not called here, because a completion must not run inside the function that starts
    // the operation.
    if (!started) {
      auto ex = asio::get_associated_executor(handler, socket->get_executor());
      asio::post(ex, [h = std::move(handler)]() mutable {
        std::move(h)(boost::system::error_code(asio::error::operation_aborted), std::size_t{0});
      });
    }
  }
};

asio::awaitable<std::tuple<boost::system::error_code, std::size_t>> receive_datagram(udp::socket& socket,
                                                                                     std::span<std::uint8_t> buffer,
                                                                                     udp::endpoint& from,
                                                                                     StopCancellation* stop) {
  // Errors come back as a value in the tuple instead of being thrown, so the line after the wait
  // is reached on failure too.
  auto token = asio::as_tuple(asio::use_awaitable);
  auto received = asio::async_initiate<decltype(token), void(boost::system::error_code, std::size_t)>(
      ReceiveInitiation{&socket, asio::buffer(buffer.data(), buffer.size()), &from, stop}, token);
  auto out = co_await std::move(received);
  // Reported after every wait, whether the receive succeeded, failed or was never started.
  if (stop != nullptr) stop->finished();
  co_return out;
}

asio::awaitable<IoResult<std::pair<std::size_t, Flow>>> receive_message(std::shared_ptr<RawUdpProtocolHandler::Shared> s,
                                                                        std::span<std::uint8_t> buffer,
                                                                        StopCancellation* stop) {
  // Runs until a whole message is ready or an error has to go to the caller. Each `continue` drops
  // or stores one datagram and waits for the next, so one bad datagram does not end the receiving.
  for (;;) {
    udp::endpoint from;
    std::size_t size = 0;
    IoResult<void> outcome;
    // An injected fault replaces the socket receive for this round and then takes the same path as
    // a real error.
    if (auto fault = s->next_receive_fault()) {
      outcome = Err(std::move(*fault));
    } else {
      auto [ec, received_size] = co_await receive_datagram(s->socket, buffer, from, stop);
      // Stopped: the loop ends here, whatever the error would otherwise count as.
      if (stop != nullptr && ec == asio::error::operation_aborted && stop->stopped()) {
        co_return Err(IoError::from_error_code(ec));
      }
      if (ec) outcome = Err(IoError::from_error_code(ec));
      size = received_size;
    }
    auto received = io_error_to_network_result(std::move(outcome));
    if (!received) co_return Err(std::move(received.error()));
    // Errors classified as network results are logged and the loop goes on; only the others have
    // ended it above.
    if (!received->is_value()) {
      BRISEL_DEBUG("net", "{} in RawUdpProtocolHandler::recv_message", received->to_string());
      continue;
    }
    // A punishment is a stream peer's (its handshake proved the address): a datagram's source is
    // anyone's to forge, and behind a shared IPv4 address or in the punished peer's network it is
    // also honest hosts'. Datagrams are read and sent whatever the filter holds of their address.
    const SocketAddress source = to_socket_address(from);
    auto inserted = s->assembly_buffer.insert_frame(ByteView(buffer.data(), size), from);
    if (!inserted.is_value()) {
      BRISEL_DEBUG("network_result", "UDP::recv_message insert_frame failed: {} <= size={} remote_addr={}",
                   inserted.to_string(), size, socket_address_to_string(source));
      continue;
    }
    auto& message = *inserted;
    // The frame was accepted, but its message still lacks others.
    if (!message) continue;
    // Tested on the assembled message, since frames joined together can exceed what one datagram
    // holds.
    if (message->size() > kMaxNodeMessageLen) {
      BRISEL_DEBUG("net", "Invalid message(received too large UDP message) in RawUdpProtocolHandler::recv_message");
      continue;
    }
    // The caller's buffer serves twice: for the raw datagram, and then for the finished message,
    // which overwrites it from the start. It must have room for 65,507 bytes, because a message
    // joined from several frames can be longer than the datagram that completed it.
    if (!message->empty()) std::memcpy(buffer.data(), message->data(), message->size());
    auto flow = s->flow_to(source);
    if (!flow) co_return Err(std::move(flow.error()));
    co_return std::pair<std::size_t, Flow>{message->size(), std::move(*flow)};
  }
}

}  // namespace

asio::awaitable<IoResult<std::pair<std::size_t, Flow>>> RawUdpProtocolHandler::recv_message(
    std::span<std::uint8_t> buffer) const {
  // The awaitable holds its own pointer to the shared state but only a view of `buffer`, which
  // must stay valid until the receive is done.
  return receive_message(shared_, buffer, nullptr);
}

asio::awaitable<IoResult<std::pair<std::size_t, Flow>>> RawUdpProtocolHandler::recv_message(
    std::span<std::uint8_t> buffer, StopCancellation& stop) const {
  // `stop` is passed by address and used after each wait, so it must outlive the awaitable, as
  // `buffer` must.
  return receive_message(shared_, buffer, &stop);
}

// Sends one empty datagram with a lowered TTL, then restores the default, all under the TTL lock.
// With a default of 64 and a hop count of 5 the socket goes from 64 to 5, the datagram leaves and
// is dropped by the fifth router if it gets that far, and the socket returns to 64. The permit is
// asked to cover zero bytes.
asio::awaitable<IoResult<NetworkResult<Flow>>> RawUdpProtocolHandler::send_hole_punch(SocketAddress remote_addr,
                                                                                      std::uint32_t hop_count,
                                                                                      UdpSendPermit permit) const {
  auto s = shared_;
  if (!permit.covers(remote_addr, 0)) co_return Err(IoError::other(kUncoveredText));
  IoResult<std::size_t> sent;
  {
    auto ttl = co_await s->current_ttl.lock();
    const std::string remote_text = socket_address_to_string(remote_addr);
    // Only logged, because the next step overwrites the TTL anyway.
    if (*ttl != s->default_ttl) {
      BRISEL_ERROR("net", "Incorrect TTL before sending holepunch UDP packet ({} != {}): remote_addr={}", *ttl,
                   s->default_ttl, remote_text);
    }
    if (auto set = s->set_ttl(hop_count); !set) {
      BRISEL_ERROR("net", "Failed to set TTL on holepunch UDP socket: {} remote_addr={}", set.error().to_string(),
                   remote_text);
      // Nothing is sent, and the recorded TTL stays as it was, since the socket did not change.
      sent = Err(std::move(set.error()));
    } else {
      *ttl = hop_count;
      s->ttl_mirror = hop_count;
      // A length of zero still produces a datagram, one with headers and no payload.
      auto [ec, n] = co_await s->socket.async_send_to(asio::buffer(static_cast<const void*>(nullptr), 0),
                                                      to_udp_endpoint(remote_addr), asio::as_tuple(asio::use_awaitable));
      if (ec) {
        sent = Err(IoError::from_error_code(ec));
      } else {
        sent = n;
      }
      // Done whether or not the send worked, since the lowered TTL is on the socket in both cases.
      if (auto reset = s->set_ttl(s->default_ttl); !reset) {
        BRISEL_ERROR("net", "Failed to reset TTL on holepunch UDP socket: {} remote_addr={}", reset.error().to_string(),
                     remote_text);
        // Replaces even a successful send's result. The record keeps the lowered value, which is
        // how the next send_message notices it and repairs the socket first, and why
        // try_send_message_now declines until then.
        sent = Err(std::move(reset.error()));
      } else {
        *ttl = s->default_ttl;
        s->ttl_mirror = s->default_ttl;
      }
    }
  }
  // Reached with the TTL lock already released, so classifying and logging do not hold up other
  // sends.
  if (!sent) {
    auto classified = io_error_to_network_result<void>(Err(std::move(sent.error())));
    if (!classified) co_return Err(std::move(classified.error()));
    co_return classified->cast<Flow>();
  }
  if (*sent != 0) co_return Err(IoError::other("wrong size send"));
  auto flow = s->flow_to(remote_addr);
  if (!flow) co_return Err(std::move(flow.error()));
  BRISEL_TRACE("net", "udp::send_hole_punch: {}", flow_debug(*flow));
  co_return NetworkResult<Flow>::value(std::move(*flow));
}

// The source is taken out under the lock and destroyed after it, so whatever its destruction sets
// off does not run with `stop_mutex` held. A second call finds nothing to take and does nothing.
void RawUdpProtocolHandler::stop() const {
  std::optional<StopSource> taken;
  {
    std::lock_guard lock(shared_->stop_mutex);
    taken.swap(shared_->stop_source);
  }
}

StopToken RawUdpProtocolHandler::stop_token() const { return shared_->stop_token; }
std::uint32_t RawUdpProtocolHandler::default_ttl() const { return shared_->default_ttl; }
bool RawUdpProtocolHandler::is_ipv6() const { return shared_->is_ipv6; }
std::uint32_t RawUdpProtocolHandler::recorded_ttl() const { return shared_->ttl_mirror.load(); }

// Asks the socket instead of using the stored address, which is empty if no port was bound at
// construction.
IoResult<SocketAddress> RawUdpProtocolHandler::local_address() const {
  boost::system::error_code ec;
  const auto local = shared_->socket.local_endpoint(ec);
  if (ec) return Err(IoError::from_error_code(ec));
  return to_socket_address(local);
}

// Applies from the next TTL change on; an empty function removes the hook.
void RawUdpProtocolHandler::set_ttl_setter_for_tests(TtlSetter setter) const {
  std::lock_guard lock(shared_->setter_mutex);
  shared_->ttl_setter = std::move(setter);
}

void RawUdpProtocolHandler::set_receive_fault_for_tests(ReceiveFault fault) const {
  std::lock_guard lock(shared_->setter_mutex);
  // The flag and the function change under one lock, so a receive that sees the flag early waits
  // there and then finds the new function. An empty function clears both.
  shared_->has_receive_fault.store(static_cast<bool>(fault), std::memory_order_release);
  shared_->receive_fault = std::move(fault);
}

}  // namespace brisel
