/*
 * Runs the UDP and TCP sockets beneath the platform network and sends over them. Start-up calls
 * start_core first, then binds handlers and listeners. Each UDP handler gets a receive loop in
 * every listener task, which passes datagrams to the network manager. Accepted TCP streams are
 * peeked at, matched to a protocol and handed to the connection manager. Sends pick a UDP handler
 * or a stream connection and need a permit from the address filter. The sockets' records live in
 * one mutex-guarded State that the tasks share, and stop_core empties it after joining them.
 */
#include "brisel-core/src/network_manager/native/native_network_core.hpp"

#include <array>
#include <atomic>
#include <deque>
#include <memory>
#include <span>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <fmt/format.h>

#include "brisel-core/src/logging/duration_recorder.hpp"
#include "brisel-core/src/network_manager/address_filter.hpp"
#include "brisel-core/src/network_manager/connection_surfaces.hpp"
#include "brisel-core/src/network_manager/native/endpoint.hpp"
#include "brisel-core/src/network_manager/native/raw_tcp.hpp"
#include "brisel-core/src/network_manager/native/ws.hpp"
#include "brisel-tools/src/log.hpp"
#include "brisel-tools/src/network_interfaces/ip_address.hpp"
#include "brisel-tools/src/page_buffer.hpp"
#include "brisel-tools/src/socket_tools.hpp"
#include "brisel-tools/src/spawn.hpp"
#include "brisel-tools/src/stop_cancellation.hpp"
#include "brisel-tools/src/timeout.hpp"
#include "brisel-core/src/network_manager/async_queue.hpp"
#include "brisel-tools/src/waitable_value.hpp"

namespace brisel {

namespace asio = boost::asio;
using asio::ip::tcp;

// Handlers handed to a running UDP listener task.
class UdpListenerCommandChannel : public AsyncQueue<RawUdpProtocolHandler> {};

// Shared by pointer with the listener tasks, which still write to it while they wind down: a TCP
// listener removes its entry and a UDP listener may set the restart flag.
struct NativeNetworkCore::State {
  // Guards every field below. It is held for short steps only and not across a co_await, because
  // the tasks that stop_core joins take it too.
  mutable std::mutex mutex;
  // Keyed by the address the socket is really bound to, so a flow's local address finds the socket
  // it arrived on. The map's order also settles which handler is the fallback of a family.
  std::map<SocketAddress, RawUdpProtocolHandler, SocketAddressLess> udp_protocol_handlers;
  // The handlers of udp_protocol_handlers that are outbound source handlers (bound for an
  // interface address, released when it goes); the listen and default handlers are not.
  std::set<SocketAddress, SocketAddressLess> udp_source_handlers;
  // One channel per running UDP listener task. A handler made after the task started reaches it
  // this way; closing the channel is what lets the task finish.
  std::vector<std::shared_ptr<UdpListenerCommandChannel>> udp_listener_command_senders;
  // At most one address per protocol and family, the first one set.
  std::map<std::pair<ProtocolType, AddressType>, SocketAddress> preferred_local_addresses;
  std::vector<Address> interface_addresses;
  // An entry means that a listener is bound at that address, so a second protocol on the same
  // address adds its accept handler there instead of binding again.
  std::map<SocketAddress, std::shared_ptr<TcpListenerState>, SocketAddressLess> listener_states;
  // The addresses each protocol listens on. Protocols that share a socket each list its address.
  std::map<ProtocolType, std::vector<SocketAddress>> listening_addresses;
  // Only a flag: a task that gives up sets it, and the owner of the network has to read it and
  // act.
  bool restart_requested = false;
  // Present exactly while the network runs, from start_core to stop_core. Starting a TCP listener
  // fails without it, and a UDP listener task leaves at once.
  std::optional<StopSource> stop_source;
  // The listener tasks to be joined at shutdown. The detached tasks for single streams and receive
  // loops are not in here; they end by their own tokens.
  std::vector<MustJoinHandle<void>> tasks;
};

namespace {
// Declared ahead because the constructor needs it, while its definition stands with the TCP
// listeners further down.
std::shared_ptr<AcceptSlots> make_accept_slots(const BriselComponentRegistry& registry);
}

// The accept slots are made from the member registry_, not from the parameter, which has been
// moved from by then. This needs registry_ to be declared before accept_slots_ in the class, since
// members are initialised in declaration order.
NativeNetworkCore::NativeNetworkCore(BriselComponentRegistry registry)
    : registry_(std::move(registry)), state_(std::make_shared<State>()), accept_slots_(make_accept_slots(registry_)) {}

NativeNetworkCore::~NativeNetworkCore() = default;

// Has to run before any listener is started, as they take their stop token, or the fact that the
// network runs, from the source made here. The restart flag is cleared so that a request from an
// earlier run does not end the new one.
Result<void, std::string> NativeNetworkCore::start_core() {
  std::lock_guard lock(state_->mutex);
  state_->stop_source.emplace();
  state_->restart_requested = false;
  return {};
}

// Ends every task and returns the state to empty. The first hold of the lock takes the tasks,
// handlers and channels out and signals them to stop; the joins follow without the lock; a second
// hold clears the records that the ending tasks could still touch.
asio::awaitable<void> NativeNetworkCore::stop_core() {
  std::vector<MustJoinHandle<void>> tasks;
  std::vector<RawUdpProtocolHandler> handlers;
  std::vector<std::shared_ptr<UdpListenerCommandChannel>> channels;
  {
    // Start-up in reverse, under one hold of the lock: the UDP handlers' own stops and the
    // listener channels first, the network-wide stop source (made first at start) last.
    std::lock_guard lock(state_->mutex);
    // Swapped out, so that the joins below work on a local list and the shared one is already
    // empty.
    tasks.swap(state_->tasks);
    for (const auto& t : tasks) BRISEL_TRACE("net", "joining: {}", t);
    for (auto& [addr, h] : state_->udp_protocol_handlers) handlers.push_back(h);
    state_->udp_protocol_handlers.clear();
    state_->udp_source_handlers.clear();
    // These are copies of the handlers whose loops are running, so the code counts on all copies
    // of a handler sharing one stop signal.
    for (auto& h : handlers) h.stop();
    channels.swap(state_->udp_listener_command_senders);
    for (auto& c : channels) c->close();
    // Dropping the source is the signal to the TCP listeners; no separate stop request is made.
    state_->stop_source.reset();
  }
  BRISEL_DEBUG("net", "stopping {} low level network tasks", tasks.size());
  // The mutex must be free here: a TCP listener erases its entry under it as its last step, and
  // joining while holding it would wait forever.
  for (auto& t : tasks) co_await t.join();
  // Back to the record of a network never started: a later start binds afresh, and nothing asks
  // for the addresses of sockets that are closed.
  std::lock_guard lock(state_->mutex);
  state_->preferred_local_addresses.clear();
  state_->interface_addresses.clear();
  state_->listening_addresses.clear();
  state_->listener_states.clear();
  // Cleared again after the joins, since a loop that failed during the shutdown may have set it
  // after the first hold of the lock.
  state_->restart_requested = false;
}

// An empty token when the network is not running.
StopToken NativeNetworkCore::stop_token_for_tests() const {
  std::lock_guard lock(state_->mutex);
  return state_->stop_source ? state_->stop_source->token() : StopToken{};
}

bool NativeNetworkCore::restart_requested() const {
  std::lock_guard lock(state_->mutex);
  return state_->restart_requested;
}

// Sets the flag and returns. The sockets keep working until the owner sees the flag and shuts the
// network down.
void NativeNetworkCore::request_restart() {
  std::lock_guard lock(state_->mutex);
  state_->restart_requested = true;
}

// Lists listen, default and outbound source handlers alike, in the map's address order.
std::vector<SocketAddress> NativeNetworkCore::udp_handler_addresses() const {
  std::lock_guard lock(state_->mutex);
  std::vector<SocketAddress> out;
  for (const auto& [addr, h] : state_->udp_protocol_handlers) out.push_back(addr);
  return out;
}

std::vector<SocketAddress> NativeNetworkCore::listening_addresses(ProtocolType protocol) const {
  std::lock_guard lock(state_->mutex);
  auto it = state_->listening_addresses.find(protocol);
  return it == state_->listening_addresses.end() ? std::vector<SocketAddress>{} : it->second;
}

// Only stores the list. The source handlers follow it at the next
// update_udp_outbound_source_handlers, so that call has to come after this one.
void NativeNetworkCore::set_interface_addresses(std::vector<Address> addresses) {
  std::lock_guard lock(state_->mutex);
  state_->interface_addresses = std::move(addresses);
}

// The family is taken from the canonical form, so dial info with an IPv4-mapped IPv6 address looks
// up the IPv4 entry. Sends go out in that form as well.
std::optional<SocketAddress> NativeNetworkCore::get_preferred_local_address(const DialInfo& dial_info) const {
  const SocketAddress& s = dial_info_socket_address(dial_info);
  return get_preferred_local_address(dial_info_protocol_type(dial_info), canonical_address(s.address).type);
}

// Nothing when no address of that protocol and family has been set, which callers take as having
// no preference.
std::optional<SocketAddress> NativeNetworkCore::get_preferred_local_address(ProtocolType protocol,
                                                                            AddressType address_type) const {
  std::lock_guard lock(state_->mutex);
  auto it = state_->preferred_local_addresses.find({protocol, address_type});
  if (it == state_->preferred_local_addresses.end()) return std::nullopt;
  return it->second;
}

void NativeNetworkCore::set_preferred_local_address(ProtocolType protocol, SocketAddress address) {
  const PeerAddress peer = make_peer_address(address, protocol);
  {
    // The first address bound for a protocol and family stays the one replies leave from.
    std::lock_guard lock(state_->mutex);
    state_->preferred_local_addresses.try_emplace({protocol, peer.socket_address.address.type}, peer.socket_address);
  }
  BRISEL_DEBUG("net", "set_preferred_local_address: {} {} -> {}", protocol_type_name(protocol),
               socket_address_to_string(address), peer_address_debug(peer));
}

// ---- UDP ------------------------------------------------------------------------------------

Result<Bound<void>, NetworkError> NativeNetworkCore::create_udp_protocol_handler(SocketAddress address) {
  BRISEL_DEBUG("net", "create_udp_protocol_handler on {}", socket_address_to_string(address));
  // The result has two levels. The outer error means that the socket could not be made at all; the
  // inner one means that the address could not be bound, which the caller gets back as a value so
  // it can try another port or retry later.
  auto socket = open_udp_socket(current_executor(), to_udp_endpoint(address));
  if (!socket) return Err(NetworkError{socket.error().to_string()});
  if (!*socket) {
    BRISEL_DEBUG("net", "unable to bind to udp {}: {}", socket_address_to_string(address), socket->error().to_string());
    return Bound<void>(std::unexpected(std::move(socket->error())));
  }
  boost::system::error_code ec;
  const auto bound = (*socket)->local_endpoint(ec);
  // A request for port 0 is recorded under the port the system chose. The requested address serves
  // as key only when the socket cannot tell its own.
  const SocketAddress key = ec ? address : to_socket_address(bound);
  RawUdpProtocolHandler handler(registry_, std::move(**socket), address.address.type == AddressType::IPV6);
  std::lock_guard lock(state_->mutex);
  state_->udp_protocol_handlers.insert_or_assign(key, handler);
  // Done under the lock that recorded the handler. start_udp_listener_task copies the map and
  // registers its channel under the same lock, so each listener task gets this handler exactly
  // once.
  for (auto& sender : state_->udp_listener_command_senders) {
    RawUdpProtocolHandler copy = handler;
    sender->push(copy);
  }
  return Bound<void>{};
}

namespace {

bool qualifies_for_source_handler(const Address& a) {
  if (a.type == AddressType::IPV4) {
    if (a.octets[0] >= 224 && a.octets[0] <= 239) return false;
    return ipv4addr_is_global(Ipv4Addr(a.v4()));
  }
  return ipv6addr_is_global(Ipv6Addr(a.octets));
}

}  // namespace

void NativeNetworkCore::update_udp_outbound_source_handlers() {
  std::vector<Address> interfaces;
  std::set<SocketAddress, SocketAddressLess> desired;
  {
    std::lock_guard lock(state_->mutex);
    interfaces = state_->interface_addresses;
  }
  for (AddressType family : {AddressType::IPV4, AddressType::IPV6}) {
    std::optional<SocketAddress> listener;
    {
      std::lock_guard lock(state_->mutex);
      auto it = state_->preferred_local_addresses.find({ProtocolType::UDP, family});
      if (it != state_->preferred_local_addresses.end()) listener = it->second;
    }
    if (!listener) continue;
    // A listener bound to a particular address already sends from that address. Only one on the
    // unspecified address leaves the choice of source to the system.
    if (!address_is_unspecified(listener->address)) continue;
    for (const Address& a : interfaces) {
      if (a.type != family || !qualifies_for_source_handler(a)) continue;
      // The port is the listener's, so a datagram sent from this socket carries the same port that
      // peers use to reach the node.
      desired.insert(SocketAddress{a, listener->port});
    }
  }
  std::vector<std::pair<SocketAddress, RawUdpProtocolHandler>> released;
  {
    std::lock_guard lock(state_->mutex);
    // Walks the source handlers only, so listen and default handlers are not released here even
    // though they are missing from the wanted set.
    for (const SocketAddress& addr : state_->udp_source_handlers) {
      if (desired.contains(addr)) continue;
      auto it = state_->udp_protocol_handlers.find(addr);
      if (it != state_->udp_protocol_handlers.end()) released.emplace_back(addr, it->second);
    }
  }
  for (auto& [addr, h] : released) {
    // Stopped before it is erased and outside the lock. Its receive loops end through the
    // handler's own token, without any word to the listener tasks.
    h.stop();
    {
      std::lock_guard lock(state_->mutex);
      // Both containers are changed in one hold, so udp_source_handlers does not name an address
      // that udp_protocol_handlers has lost.
      state_->udp_protocol_handlers.erase(addr);
      state_->udp_source_handlers.erase(addr);
    }
    BRISEL_DEBUG("net", "released UDP outbound source handler at {} (interface address gone)",
                 socket_address_to_string(addr));
  }
  for (const SocketAddress& addr : desired) {
    {
      std::lock_guard lock(state_->mutex);
      // The address may be held by an earlier source handler or by a listen handler bound to it
      // directly. Either is kept, and a listen handler is not added to the source set, so it is
      // not released later.
      if (state_->udp_protocol_handlers.contains(addr)) continue;
    }
    // Opened for sharing because the listener on the unspecified address already holds this port.
    auto socket = open_shared_udp_socket(current_executor(), to_udp_endpoint(addr));
    // Folds a failed bind into the outer error, so one branch below deals with both kinds of
    // failure.
    if (socket && !*socket) socket = Err(std::move(socket->error().cause));
    if (!socket) {
      BRISEL_DEBUG("net", "failed to bind UDP outbound source handler at {}: {}", socket_address_to_string(addr),
                   socket.error().to_string());
      // One address that cannot be bound does not hold up the others. Nothing was recorded for it,
      // so the next call tries it again.
      continue;
    }
    RawUdpProtocolHandler handler(registry_, std::move(**socket), addr.address.type == AddressType::IPV6);
    {
      std::lock_guard lock(state_->mutex);
      state_->udp_protocol_handlers.insert_or_assign(addr, handler);
      state_->udp_source_handlers.insert(addr);
      // Pushed in the same hold as the insertion, for the same reason as in
      // create_udp_protocol_handler: a listener task being started meanwhile must see the handler
      // once, not twice or never.
      for (auto& sender : state_->udp_listener_command_senders) {
        RawUdpProtocolHandler copy = handler;
        if (!sender->push(copy)) {
          BRISEL_ERROR("net", "failed to send UDP outbound source handler to {} to listener task: {}",
                       socket_address_to_string(addr), "channel closed");
        }
      }
    }
    BRISEL_DEBUG("net", "bound UDP outbound source handler at {}", socket_address_to_string(addr));
  }
}

// Prefers the handler bound exactly at local, otherwise takes the first of the wanted family in
// address order. The exact match is returned without a look at ipv6, so a caller has to pass a
// local address of the destination's family. Returns a copy, which stays usable after the lock is
// released even if the map entry goes.
std::optional<RawUdpProtocolHandler> NativeNetworkCore::find_best_udp_protocol_handler(
    bool ipv6, std::optional<SocketAddress> local) const {
  std::lock_guard lock(state_->mutex);
  if (local) {
    if (auto it = state_->udp_protocol_handlers.find(*local); it != state_->udp_protocol_handlers.end()) {
      return it->second;
    }
  }
  for (const auto& [addr, h] : state_->udp_protocol_handlers) {
    if ((addr.address.type == AddressType::IPV6) == ipv6) return h;
  }
  return std::nullopt;
}

// What a receive loop keeps of its buffer after a datagram: the common messages (and a mailbox
// chunk) fit, so only a larger one costs a release and the page faults of the next.
constexpr std::size_t kKeptReceiveBytes = 8192;

// Receives on one handler until it is stopped, which is a success, or until kMaxConsecutiveErrors
// receives in a row have failed, which returns the last error. Each datagram is processed to its
// end before the next is read from this socket, so order is kept within a loop.
asio::awaitable<IoResult<void>> udp_recv_loop(BriselComponentRegistry registry, RawUdpProtocolHandler handler,
                                              StopToken stop) {
  auto network_manager = connection_network_manager(registry);
  // The token is bound once for the loop's whole life: it cancels the receive that waits when it
  // fires, instead of a race set up around every datagram.
  StopCancellation stopping(stop);
  // Mapped a page at a time: every handler has a loop in every listener task, and a receive
  // writes only the bytes of its datagram, so a loop keeps resident only the pages its datagrams
  // reached; the pages a large one reached are given back once it is copied out.
  PageBuffer storage(65536);
  const std::span<std::uint8_t> buffer = storage.span();
  int errors = 0;
  for (;;) {
    if (stopping.stopped()) co_return IoResult<void>{};
    auto received = co_await handler.recv_message(buffer, stopping);
    // Looked at before the result, because a receive cancelled by the stop comes back as a failure
    // and must not count as a socket error.
    if (stopping.stopped()) co_return IoResult<void>{};
    if (!received) {
      ++errors;
      if (errors >= kMaxConsecutiveErrors) co_return Err(std::move(received.error()));
      BRISEL_DEBUG("net", "UDP recv_message transient error {}/{} ({})", errors, kMaxConsecutiveErrors,
                   received.error().to_string());
      continue;
    }
    // Only an unbroken run of errors ends the loop; a single good datagram starts the count
    // afresh.
    errors = 0;
    // Accounted once, by the envelope receive path every datagram goes through.
    auto& [length, flow] = *received;
    // Copied out at its exact length, as the buffer is used again for the next datagram and the
    // envelope takes ownership of its bytes.
    Bytes message(buffer.begin(), buffer.begin() + static_cast<std::ptrdiff_t>(length));
    if (length > kKeptReceiveBytes) storage.release_after(kKeptReceiveBytes);
    // The flow is put in words only for a report that is made.
    auto outcome = co_await with_duration_limit(
        500'000, [&flow](std::string_view report) { BRISEL_DEBUG("net", "on_recv_envelope: {} for {}", report, flow_to_string(flow)); },
        network_manager->on_recv_envelope(std::move(message), flow));
    // A bad envelope concerns its sender alone. It is logged and does not count towards the errors
    // that end the loop.
    if (!outcome) BRISEL_DEBUG("net", "failed to process received udp envelope: {}", outcome.error());
  }
}

namespace {

// What ended one member of a UDP listener's set of futures.
struct UdpListenerEvent {
  // Each event stands for one member of the set that has ended, HandlerAdded included: the command
  // receive that delivered the handler is over and must be started again.
  enum class Kind : std::uint8_t { ReceiveLoopEnded, HandlerAdded, CommandChannelClosed };
  Kind kind;
  // Has a meaning only for ReceiveLoopEnded: success for a loop that was stopped, an error for one
  // that gave up.
  IoResult<void> loop_outcome;
  // Set only for HandlerAdded.
  std::optional<RawUdpProtocolHandler> handler;
};
using UdpListenerEvents = AsyncQueue<UdpListenerEvent>;

// One member of the set: a receive loop, reporting its end to the listener.
asio::awaitable<void> udp_listener_receive_loop(BriselComponentRegistry registry, RawUdpProtocolHandler handler,
                                                std::shared_ptr<UdpListenerEvents> events) {
  IoResult<void> outcome;
  try {
    outcome = co_await udp_recv_loop(std::move(registry), handler, handler.stop_token());
  } catch (const std::exception& e) {
    // A loop that met a broken invariant is as gone as one that gave up.
    outcome = Err(IoError::other(e.what()));
  }
  // Sent after success and failure alike. The listener counts its members and would wait forever
  // for a loop that ended without a word.
  events->push(UdpListenerEvent{UdpListenerEvent::Kind::ReceiveLoopEnded, std::move(outcome), std::nullopt});
}

// The other member: the one pending receive on the command channel.
asio::awaitable<void> udp_listener_command_receive(std::shared_ptr<UdpListenerCommandChannel> channel,
                                                   std::shared_ptr<UdpListenerEvents> events) {
  std::optional<RawUdpProtocolHandler> next;
  try {
    next = co_await channel->pop();
  } catch (...) {
    // A receive that fails in whatever way is treated as a closed channel, so the listener stops
    // asking for commands.
    next.reset();
  }
  if (next) {
    events->push(UdpListenerEvent{UdpListenerEvent::Kind::HandlerAdded, {}, std::move(next)});
  } else {
    events->push(UdpListenerEvent{UdpListenerEvent::Kind::CommandChannelClosed, {}, std::nullopt});
  }
}

// One listener task over a set of futures: a receive loop per handler and the pending command
// receive. The members are tasks of their own, so a slow envelope on one socket never holds up
// the others; the listener takes their ends in completion order. It finishes once every loop has
// ended and the channel has closed.
asio::awaitable<void> udp_listener_task(std::shared_ptr<NativeNetworkCore::State> state, BriselComponentRegistry registry,
                                        std::shared_ptr<UdpListenerCommandChannel> channel,
                                        std::vector<RawUdpProtocolHandler> handlers, bool started);

}  // namespace

void NativeNetworkCore::start_udp_listener_task() {
  auto channel = std::make_shared<UdpListenerCommandChannel>();
  std::vector<RawUdpProtocolHandler> handlers;
  std::lock_guard lock(state_->mutex);
  // The handlers and whether the network runs are taken under the lock that registers the
  // channel: a handler made meanwhile reaches the task once, in the copy or over the channel, and a
  // shutdown that comes before the task runs has stopped the handlers and closed the channel.
  for (const auto& [addr, h] : state_->udp_protocol_handlers) handlers.push_back(h);
  // Without a running network the channel is not registered, as there would be no later stop_core
  // step to close it for this task. The task is still spawned and leaves on its own.
  const bool started = state_->stop_source.has_value();
  if (started) state_->udp_listener_command_senders.push_back(channel);
  state_->tasks.push_back(spawn(udp_listener_task(state_, registry_, channel, std::move(handlers), started)));
}

namespace {

asio::awaitable<void> udp_listener_task(std::shared_ptr<NativeNetworkCore::State> state, BriselComponentRegistry registry,
                                        std::shared_ptr<UdpListenerCommandChannel> channel,
                                        std::vector<RawUdpProtocolHandler> handlers, bool started) {
  // Spawned under the inner mutex, and a spawn on a runtime thread runs the task at once: it
  // begins once its starter has let go of the lock, which it takes below.
  co_await asio::post(co_await asio::this_coro::executor, asio::use_awaitable);
  BRISEL_TRACE("net", "UDP listener task spawned");
  if (!started) {
    BRISEL_DEBUG("net", "exiting UDP listener before it starts because we encountered an error");
    co_return;
  }
  auto events = std::make_shared<UdpListenerEvents>();
  // The number of members still to report. With two handlers it starts at 3, two loops and one
  // command receive. An added handler takes it to 2, then to 4 with the new loop and the next
  // receive. At shutdown three loop ends and one closed channel bring it to 0, and the task
  // finishes.
  std::size_t members = 0;
  auto add_loop = [&](RawUdpProtocolHandler handler) {
    ++members;
    spawn_detached(udp_listener_receive_loop(registry, std::move(handler), events));
  };
  auto add_command_receive = [&] {
    ++members;
    spawn_detached(udp_listener_command_receive(channel, events));
  };
  for (auto& handler : handlers) add_loop(std::move(handler));
  handlers.clear();
  bool command_receiver_active = true;
  add_command_receive();
  while (members > 0) {
    auto event = co_await events->pop();
    if (!event) break;
    --members;
    switch (event->kind) {
      case UdpListenerEvent::Kind::HandlerAdded:
        BRISEL_TRACE("net", "UDP recv-loop added");
        add_loop(std::move(*event->handler));
        // A command receive takes a single handler and ends, so the next one is started here.
        // Without it a later handler would sit in the channel unread.
        if (command_receiver_active) add_command_receive();
        break;
      case UdpListenerEvent::Kind::CommandChannelClosed:
        BRISEL_TRACE("net", "UDP listener command channel closed");
        command_receiver_active = false;
        break;
      case UdpListenerEvent::Kind::ReceiveLoopEnded:
        if (event->loop_outcome) {
          BRISEL_TRACE("net", "UDP recv-loop stopped");
        } else {
          BRISEL_DEBUG("net", "UDP listener task errored persistently ({}), triggering network restart",
                       event->loop_outcome.error().to_string());
          std::lock_guard lock(state->mutex);
          // The failed loop is not started again, and the other loops go on receiving until the
          // owner acts on the flag.
          state->restart_requested = true;
        }
        break;
    }
  }
  BRISEL_TRACE("net", "UDP listener task stopped");
}

}  // namespace

// ---- Dispatch and sending ---------------------------------------------------------------------

asio::awaitable<Result<NetworkResult<ProtocolNetworkConnectionPtr>, NetworkError>> NativeNetworkCore::connect_to_dial_info(
    std::optional<SocketAddress> local_address, DialInfo dial_info, std::uint32_t timeout_ms) {
  using Out = NetworkResult<ProtocolNetworkConnectionPtr>;
  auto network_manager = connection_network_manager(registry_);
  const SocketAddress& remote = dial_info_socket_address(dial_info);
  // Checked before any socket is opened, and reported as a failed connection rather than as an
  // error of the network.
  if (network_manager->address_filter()->is_address_punished(remote.address)) {
    co_return Out::no_connection(IoError::other("punished"));
  }
  // A starting value only: both stream cases overwrite it and the UDP case returns before it is
  // used.
  IoResult<Out> connected = Out::timeout();
  switch (dial_info_protocol_type(dial_info)) {
    case ProtocolType::UDP:
      BRISEL_ERROR("net", "Should not 'connect' to UDP dialinfo");
      co_return Out::service_unavailable("UDP dialinfo does not support 'connect'");
    case ProtocolType::TCP:
      connected = co_await raw_tcp_connect(registry_, local_address, remote, timeout_ms);
      break;
    case ProtocolType::WS:
      connected = co_await ws_connect(registry_, local_address, dial_info, timeout_ms);
      break;
  }
  // Only input and output errors become a NetworkError. A time-out or a refused connection is a
  // NetworkResult and goes to the caller as a value.
  if (!connected) co_return Err(NetworkError{"io error in connect: " + connected.error().to_string()});
  co_return std::move(*connected);
}

namespace {

// The send gate's permit for a datagram of `bytes` to `to`: nothing when the network manager has no
// filter or the gate refuses.
std::optional<UdpSendPermit> gate_permit(const NetworkManagerConnectionAPI& network_manager, const UdpSendFor& send_for,
                                         const SocketAddress& to, std::uint64_t bytes) {
  auto filter = network_manager.address_filter();
  if (!filter) return std::nullopt;
  return filter->udp_send_permit(send_for, to, bytes);
}

// The same gate's permit for a stream message of `bytes` over `over`.
std::optional<StreamSendPermit> stream_gate_permit(const NetworkManagerConnectionAPI& network_manager,
                                                   const UdpSendFor& send_for, const StreamSendOver& over,
                                                   std::uint64_t bytes) {
  auto filter = network_manager.address_filter();
  if (!filter) return std::nullopt;
  return filter->stream_send_permit(send_for, over, bytes);
}

}  // namespace

// Sends an empty datagram with a limited number of hops, kHolePunchTtl, meant to open the way
// through the local NAT without having to arrive. It is a UDP matter only; other protocols get
// service_unavailable.
asio::awaitable<Result<NetworkResult<Flow>, NetworkError>> NativeNetworkCore::send_hole_punch_to_dial_info(
    DialInfo dial_info, UdpSendFor send_for) {
  auto entered = startup_lock_.enter();
  if (!entered) co_return Err(NetworkError{"Not started"});
  auto network_manager = connection_network_manager(registry_);
  if (dial_info_protocol_type(dial_info) != ProtocolType::UDP) {
    co_return NetworkResult<Flow>::service_unavailable("unimplemented for this protocol");
  }
  const SocketAddress remote = dial_info_socket_address(dial_info);
  // An IPv4-mapped address goes out over IPv4, addressed in that form: the IPv6 sockets are
  // IPv6-only, and an IPv4 socket cannot send to an IPv6 address.
  const SocketAddress to = socket_address_to_canonical(remote);
  auto local = get_preferred_local_address_by_routing_domain(dial_info);
  // The family is that of the converted address. For an IPv4-mapped destination this picks an IPv4
  // socket, though the dial info itself holds an IPv6 address.
  auto handler = find_best_udp_protocol_handler(to.address.type == AddressType::IPV6, local);
  if (!handler) {
    co_return NetworkResult<Flow>::no_connection(IoError::other("no appropriate UDP protocol handler for dial_info"));
  }
  // Passes the same gate as data, with a size of 0 because the datagram carries no payload.
  auto permit = gate_permit(*network_manager, send_for, to, 0);
  if (!permit) co_return NetworkResult<Flow>::no_connection(IoError::other(std::string(kUdpSendGateRefusedText)));
  auto sent = co_await handler->send_hole_punch(to, kHolePunchTtl, std::move(*permit));
  if (!sent) co_return Err(NetworkError{"failed to send hole punch to dial info: " + sent.error().to_string()});
  if (!sent->is_value()) co_return std::move(*sent);
  network_manager->stats_packet_sent(remote.address, 0);
  co_return std::move(*sent);
}

// UDP goes straight out of a bound handler; the other protocols use a connection from the
// connection table, made when there is none yet. Refusals and failed connections come back as
// NetworkResult values, and the packet is counted only after the send has succeeded.
asio::awaitable<Result<NetworkResult<UniqueFlow>, NetworkError>> NativeNetworkCore::send_data_to_dial_info(
    DialInfo dial_info, Bytes data, UdpSendFor send_for) {
  using Out = NetworkResult<UniqueFlow>;
  auto entered = startup_lock_.enter();
  if (!entered) co_return Err(NetworkError{"Not started"});
  auto network_manager = connection_network_manager(registry_);
  const SocketAddress remote = dial_info_socket_address(dial_info);
  const Address stats_address = remote.address;
  // Taken now because data is moved into the send before the size is needed for the statistics.
  const std::size_t length = data.size();
  if (dial_info_protocol_type(dial_info) == ProtocolType::UDP) {
    auto routing_table = connection_routing_table(registry_);
    // Asked in both forms, as given and converted, so that an IPv4-mapped spelling of one of the
    // node's own addresses is caught as well.
    if (routing_table->is_own_address(remote) || routing_table->is_own_address(socket_address_to_canonical(remote))) {
      co_return Out::no_connection(IoError::other("refusing to send to our own address"));
    }
    // Over IPv4 for an IPv4-mapped address, as a hole punch goes.
    const SocketAddress to = socket_address_to_canonical(remote);
    auto local = get_preferred_local_address_by_routing_domain(dial_info);
    auto handler = find_best_udp_protocol_handler(to.address.type == AddressType::IPV6, local);
    if (!handler) co_return Out::no_connection(IoError::other("no appropriate UDP protocol handler for dial_info"));
    auto permit = gate_permit(*network_manager, send_for, to, data.size());
    if (!permit) co_return Out::no_connection(IoError::other(std::string(kUdpSendGateRefusedText)));
    auto sent = co_await handler->send_message(std::move(data), to, std::move(*permit));
    if (!sent) co_return Err(NetworkError{"failed to send data to dial info: " + sent.error().to_string()});
    if (!sent->is_value()) co_return sent->cast<UniqueFlow>();
    network_manager->stats_packet_sent(stats_address, length);
    // A datagram belongs to no connection, so the flow carries no connection id.
    co_return Out::value(UniqueFlow{std::move(*sent).get(), std::nullopt});
  }
  auto connection = co_await network_manager->connection_manager()->get_or_create_connection(dial_info);
  if (!connection) co_return Err(std::move(connection.error()));
  if (!connection->is_value()) co_return connection->cast<UniqueFlow>();
  ConnectionHandle handle = std::move(*connection).get();
  // The gate is asked after the connection is there, because the permit depends on what the handle
  // says about the connection it goes over. The one-time sends ask before they connect.
  auto permit = stream_gate_permit(*network_manager, send_for, handle.send_over(send_for.node_ids), data.size());
  if (!permit) co_return Out::no_connection(IoError::other(std::string(kStreamSendGateRefusedText)));
  auto queued = handle.send_async(std::move(data), std::move(*permit));
  // The connection may have closed between the lookup and the queueing. The bytes are not handed
  // back here, unlike in send_data_to_existing_flow.
  if (!queued.sent) co_return Out::no_connection(IoError::of_kind(IoErrorKind::ConnectionReset, "failed to send"));
  UniqueFlow flow{handle.flow(), handle.connection_id()};
  network_manager->stats_packet_sent(stats_address, length);
  co_return Out::value(std::move(flow));
}

std::string ExistingFlowSendResult::to_string() const {
  if (is_sent()) return "Sent(" + unique_flow_debug(unique_flow()) + ")";
  return "NotSent";
}

namespace {

// A UDP socket made for one message, on the unspecified address of the destination's family at a
// port the system chooses; never given to the UDP listener.
Result<RawUdpProtocolHandler, NetworkError> bind_oneshot_udp_handler(const BriselComponentRegistry& registry,
                                                                     const SocketAddress& remote) {
  const bool ipv6 = remote.address.type == AddressType::IPV6;
  const SocketAddress local{ipv6 ? Address::ipv6({}) : Address::ipv4({}), 0};
  // Without address reuse: the system could otherwise give it a listener's port, and the answer
  // would reach the listener.
  auto socket = open_private_udp_socket(current_executor(), to_udp_endpoint(local));
  if (!socket) return Err(NetworkError{"create socket failure: " + socket.error().to_string()});
  // A failed bind is a plain error here. The port was left to the system, so the caller has no
  // other port to try.
  if (!*socket) {
    return Err(NetworkError{"create socket failure: " +
                            IoError::of_kind(IoErrorKind::AddrInUse, socket->error().to_string()).to_string()});
  }
  return RawUdpProtocolHandler(registry, std::move(**socket), ipv6);
}

// A TCP or WS connection of its own for one exchange, outside the connection table. A punished
// host gets none: punishment refuses a host's streams, never its datagrams. It waits as long as
// the connection manager's connects do.
asio::awaitable<Result<NetworkResult<ProtocolNetworkConnectionPtr>, NetworkError>> connect_oneshot_stream(
    const BriselComponentRegistry& registry, const NetworkManagerConnectionAPI& network_manager,
    const DialInfo& dial_info, const SocketAddress& remote) {
  if (network_manager.address_filter()->is_address_punished(remote.address)) {
    co_return NetworkResult<ProtocolNetworkConnectionPtr>::no_connection(IoError::other("punished"));
  }
  auto connections = network_manager.connection_manager();
  // The manager's own time-out when there is a manager, otherwise the built-in default.
  const std::uint32_t connect_timeout_ms =
      connections ? connections->connection_initial_timeout_ms()
                  : builtin_internal_config().network.connection_initial_timeout_ms;
  IoResult<NetworkResult<ProtocolNetworkConnectionPtr>> connected = NetworkResult<ProtocolNetworkConnectionPtr>::timeout();
  if (dial_info_protocol_type(dial_info) == ProtocolType::TCP) {
    // No local address is given, which leaves the source address and port to the system.
    connected = co_await raw_tcp_connect(registry, std::nullopt, remote, connect_timeout_ms);
  } else {
    connected = co_await ws_connect(registry, std::nullopt, dial_info, connect_timeout_ms);
  }
  if (!connected) co_return Err(NetworkError{"connect failure: " + connected.error().to_string()});
  co_return std::move(*connected);
}

}  // namespace

// Sends one message from a socket or connection made for it, and drops that afterwards. The node's
// bound handlers and the connection table are not used, so no flow is returned that a later
// message could go over.
asio::awaitable<Result<NetworkResult<void>, NetworkError>> NativeNetworkCore::send_oneshot_to_dial_info(
    DialInfo dial_info, Bytes data, UdpSendFor send_for) {
  using Out = NetworkResult<void>;
  auto entered = startup_lock_.enter();
  if (!entered) co_return Err(NetworkError{"Not started"});
  const std::size_t length = data.size();
  auto network_manager = connection_network_manager(registry_);
  const SocketAddress remote = dial_info_socket_address(dial_info);
  if (dial_info_protocol_type(dial_info) == ProtocolType::UDP) {
    // Asked before the socket is bound, so a refused send costs no socket.
    auto permit = gate_permit(*network_manager, send_for, remote, data.size());
    if (!permit) co_return Out::no_connection(IoError::other(std::string(kUdpSendGateRefusedText)));
    auto handler = bind_oneshot_udp_handler(registry_, remote);
    if (!handler) co_return Err(std::move(handler.error()));
    auto sent = co_await handler->send_message(std::move(data), remote, std::move(*permit));
    // Stopped before the result is looked at, so that each return below leaves a stopped handler
    // behind.
    handler->stop();
    if (!sent) co_return Err(NetworkError{"send message failure: " + sent.error().to_string()});
    if (!sent->is_value()) co_return sent->cast<void>();
    network_manager->stats_packet_sent(remote.address, length);
    co_return Out::value();
  }
  // Asked before connecting: a stream of its own is one this node makes, to an address a peer may
  // have named.
  auto permit = stream_gate_permit(*network_manager, send_for, StreamSendOver{remote}, data.size());
  if (!permit) co_return Out::no_connection(IoError::other(std::string(kStreamSendGateRefusedText)));
  auto connected = co_await connect_oneshot_stream(registry_, *network_manager, dial_info, remote);
  if (!connected) co_return Err(std::move(connected.error()));
  if (!connected->is_value()) co_return connected->cast<void>();
  ProtocolNetworkConnectionPtr connection = std::move(*connected).get();
  auto sent = co_await connection->send(std::move(data), std::move(*permit));
  if (!sent) {
    // The connection is in no table, so nobody else would close it; each way out from here on
    // closes it first.
    co_await connection->close();
    co_return Err(NetworkError{"send failure: " + sent.error().to_string()});
  }
  if (!sent->is_value()) {
    co_await connection->close();
    co_return std::move(*sent);
  }
  co_await connection->close();
  network_manager->stats_packet_sent(remote.address, length);
  co_return Out::value();
}

// Sends one message on a socket of its own and waits up to timeout_ms for a single reply to it.
// The time-out covers only the wait for the reply; connecting has its own limit and the send is
// not part of it. No reply in time is a NetworkResult time-out, not an error.
asio::awaitable<Result<NetworkResult<Bytes>, NetworkError>> NativeNetworkCore::send_recv_oneshot_to_dial_info(
    DialInfo dial_info, Bytes data, std::uint32_t timeout_ms, UdpSendFor send_for) {
  using Out = NetworkResult<Bytes>;
  auto entered = startup_lock_.enter();
  if (!entered) co_return Err(NetworkError{"Not started"});
  const std::size_t length = data.size();
  auto network_manager = connection_network_manager(registry_);
  const SocketAddress remote = dial_info_socket_address(dial_info);
  if (dial_info_protocol_type(dial_info) == ProtocolType::UDP) {
    auto permit = gate_permit(*network_manager, send_for, remote, data.size());
    if (!permit) co_return Out::no_connection(IoError::other(std::string(kUdpSendGateRefusedText)));
    auto handler = bind_oneshot_udp_handler(registry_, remote);
    if (!handler) co_return Err(std::move(handler.error()));
    // Stops the handler on every way out of this block, the early returns and an exception
    // included. It refers to the handler in the enclosing scope, which is declared earlier and so
    // destroyed later.
    struct StopOnExit {
      RawUdpProtocolHandler& h;
      ~StopOnExit() { h.stop(); }
    } stop_on_exit{*handler};
    auto sent = co_await handler->send_message(std::move(data), remote, std::move(*permit));
    if (!sent) co_return Err(NetworkError{"send message failure: " + sent.error().to_string()});
    if (!sent->is_value()) co_return sent->cast<Bytes>();
    network_manager->stats_packet_sent(remote.address, length);
    // One byte more than the longest message, so an over-long datagram cannot pass for one of
    // exactly the greatest length.
    std::vector<std::uint8_t> buffer(kMaxNodeMessageLen + 1);
    auto received = co_await timeout(timeout_ms, handler->recv_message(buffer));
    if (!received) co_return Out::timeout();
    if (!*received) co_return Err(NetworkError{"recv_message failure: " + received->error().to_string()});
    auto& [n, flow] = **received;
    // Counted before the sender is checked: the bytes did arrive, and they are booked to the
    // address they came from.
    network_manager->stats_packet_rcvd(flow.remote.socket_address.address, n);
    // A reply from anywhere else is refused, not skipped for a later one.
    if (!(flow.remote.socket_address == remote)) co_return Err(NetworkError{"wrong address"});
    // Cut to the length received, as the buffer was made at full size.
    buffer.resize(n);
    co_return Out::value(Bytes(buffer.begin(), buffer.end()));
  }
  auto permit = stream_gate_permit(*network_manager, send_for, StreamSendOver{remote}, data.size());
  if (!permit) co_return Out::no_connection(IoError::other(std::string(kStreamSendGateRefusedText)));
  auto connected = co_await connect_oneshot_stream(registry_, *network_manager, dial_info, remote);
  if (!connected) co_return Err(std::move(connected.error()));
  if (!connected->is_value()) co_return connected->cast<Bytes>();
  ProtocolNetworkConnectionPtr connection = std::move(*connected).get();
  auto sent = co_await connection->send(std::move(data), std::move(*permit));
  // One close for both kinds of failure, then they part: an error is returned as such, while a
  // time-out or lost connection is passed on as a value.
  if (!sent || !sent->is_value()) {
    co_await connection->close();
    if (!sent) co_return Err(NetworkError{"send failure: " + sent.error().to_string()});
    co_return sent->cast<Bytes>();
  }
  // Counted before the wait, so the message is booked as sent even if no reply comes.
  network_manager->stats_packet_sent(remote.address, length);
  auto received = co_await timeout(timeout_ms, connection->recv());
  if (!received) {
    co_await connection->close();
    co_return Out::timeout();
  }
  if (!*received) {
    co_await connection->close();
    co_return Err(NetworkError{"recv failure: " + received->error().to_string()});
  }
  if (!(*received)->is_value()) {
    co_await connection->close();
    co_return std::move(**received);
  }
  Bytes reply = std::move(**received).get();
  network_manager->stats_packet_rcvd(remote.address, reply.size());
  co_await connection->close();
  co_return Out::value(std::move(reply));
}

namespace {

// A UDP send over the flow as the existing-flow send reports it: the bytes handed back when the
// socket did not send them (reported, with the datagram and flow shown at debug level only).
template <class Manager>
Result<ExistingFlowSendResult, NetworkError> udp_existing_flow_sent(const IoResult<NetworkResult<Flow>>& sent,
                                                                    Manager& network_manager, const Flow& flow,
                                                                    Bytes& data) {
  // data must still hold the message at this point. Its size is used for the statistics, and after
  // a failure its bytes go back to the caller, who can then send them another way.
  if (!sent) return Err(NetworkError{"sending data to existing flow: " + sent.error().to_string()});
  if (!sent->is_value()) {
    std::string extra;
    if (log_enabled(LogLevel::Debug, "network_result")) {
      extra = fmt::format(": data.len={}, flow={}", data.size(), flow_to_string(flow));
    }
    log_network_result_under("net", *sent, "send_data_to_existing_flow", extra);
    return ExistingFlowSendResult::not_sent(std::move(data));
  }
  network_manager.stats_packet_sent(flow.remote.socket_address.address, data.size());
  return ExistingFlowSendResult::sent(UniqueFlow{flow, std::nullopt});
}

// The stream connection of the flow, when it has one.
template <class Manager>
std::optional<ConnectionHandle> stream_connection_of(Manager& network_manager, const Flow& flow) {
  auto manager = network_manager.connection_manager();
  // Without a connection manager there are no stream connections, and the caller reports the
  // message as not sent.
  if (!manager) return std::nullopt;
  return manager->get_connection(flow);
}

// The bytes queued on the connection within the gate's permit, or handed back when it refuses them.
template <class Manager>
ExistingFlowSendResult queue_on_stream_connection(Manager& network_manager, const ConnectionHandle& handle, Bytes data,
                                                  StreamSendPermit permit) {
  // Read before the move, as data is empty or unspecified by the time the statistics need its
  // size.
  const std::size_t length = data.size();
  auto queued = handle.send_async(std::move(data), std::move(permit));
  if (!queued.sent) return ExistingFlowSendResult::not_sent(std::move(queued.not_sent));
  network_manager.stats_packet_sent(handle.flow().remote.socket_address.address, length);
  return ExistingFlowSendResult::sent(UniqueFlow{handle.flow(), handle.connection_id()});
}

}  // namespace

// Sends over a flow that already exists and makes no new connection. The bytes come back to the
// caller in both a not_sent and a refused result: the first means that no socket or connection
// took them, the second that the gate said no. An error is left for a failing socket.
asio::awaitable<Result<ExistingFlowSendResult, NetworkError>> NativeNetworkCore::send_data_to_existing_flow(
    Flow flow, Bytes data, UdpSendFor send_for) {
  auto entered = startup_lock_.enter();
  if (!entered) co_return Err(NetworkError{"Not started"});
  auto network_manager = connection_network_manager(registry_);
  const SocketAddress& remote = flow.remote.socket_address;
  if (flow.remote.protocol_type == ProtocolType::UDP) {
    // The reply leaves from the socket the flow was seen on, or else the first of its family.
    auto handler = find_best_udp_protocol_handler(remote.address.type == AddressType::IPV6, flow.local);
    if (handler) {
      auto permit = gate_permit(*network_manager, send_for, remote, data.size());
      if (!permit) co_return ExistingFlowSendResult::refused(std::move(data));
      // The data is not moved, because udp_existing_flow_sent may have to hand it back or count
      // its length.
      auto sent = co_await handler->send_message(data, remote, std::move(*permit));
      co_return udp_existing_flow_sent(sent, *network_manager, flow, data);
    }
  }
  auto handle = stream_connection_of(*network_manager, flow);
  // A UDP flow comes here too when no handler of its family is bound, and with no connection found
  // it ends as not sent.
  if (!handle) co_return ExistingFlowSendResult::not_sent(std::move(data));
  auto permit = stream_gate_permit(*network_manager, send_for, handle->send_over(send_for.node_ids), data.size());
  if (!permit) co_return ExistingFlowSendResult::refused(std::move(data));
  co_return queue_on_stream_connection(*network_manager, *handle, std::move(data), std::move(*permit));
}

// The variant that does not wait. An empty optional means that the message could not be settled at
// once, and the caller should go to send_data_to_existing_flow; data has not been moved out here
// in that case. A returned result is final, and a not_sent one carries the bytes.
std::optional<Result<ExistingFlowSendResult, NetworkError>> NativeNetworkCore::try_send_data_to_existing_flow_now(
    const Flow& flow, Bytes& data, const UdpSendFor& send_for) {
  using Out = Result<ExistingFlowSendResult, NetworkError>;
  auto entered = startup_lock_.enter();
  if (!entered) return Out(Err(NetworkError{"Not started"}));
  auto network_manager = connection_network_manager(registry_);
  const SocketAddress& remote = flow.remote.socket_address;
  if (flow.remote.protocol_type == ProtocolType::UDP) {
    auto handler = find_best_udp_protocol_handler(remote.address.type == AddressType::IPV6, flow.local);
    if (handler) {
      // Only a permit that spends nothing: a send that must wait after all asks the gate again.
      auto filter = network_manager->address_filter();
      auto permit = filter ? filter->free_udp_send_permit(send_for, remote, data.size()) : std::nullopt;
      // A missing filter, a refusal and a permit that would cost something look alike here. The
      // awaited send asks the gate again and finds out which it was.
      if (!permit) return std::nullopt;
      auto sent = handler->try_send_message_now(data, remote, std::move(*permit));
      // The socket could not take the datagram without waiting. The permit cost nothing, so
      // nothing has to be given back.
      if (!sent) return std::nullopt;
      return udp_existing_flow_sent(*sent, *network_manager, flow, data);
    }
  }
  // A stream send only queues the bytes on its connection: it never waits here. As a datagram's, it
  // takes only a permit that spends nothing; one that must spend asks the gate again, awaited.
  auto handle = stream_connection_of(*network_manager, flow);
  if (!handle) return Out(ExistingFlowSendResult::not_sent(std::move(data)));
  auto filter = network_manager->address_filter();
  auto permit = filter ? filter->free_stream_send_permit(send_for, handle->send_over(send_for.node_ids), data.size())
                       : std::nullopt;
  if (!permit) return std::nullopt;
  return Out(queue_on_stream_connection(*network_manager, *handle, std::move(data), std::move(*permit)));
}

// ---- TCP listeners ------------------------------------------------------------------------------

namespace {

// Recognises raw TCP by its first two bytes, B and R, and turns such a stream into a connection.
// It holds nothing that belongs to a single stream, so clone is a plain copy and each accepted
// stream gets its own.
class RawTcpProtocolHandler final : public AcceptHandler {
 public:
  RawTcpProtocolHandler(BriselComponentRegistry registry, std::uint32_t timeout_ms)
      : registry_(std::move(registry)), timeout_ms_(timeout_ms) {}
  std::unique_ptr<AcceptHandler> clone() const override { return std::make_unique<RawTcpProtocolHandler>(*this); }
  // Judges by the bytes seen so far. An empty view or a lone B gives NeedMore, BR with anything
  // after it gives Yes, and BX or any other first byte gives No. Answering No after one byte lets
  // the next protocol be tried without waiting for a second.
  Recognition recognise(ByteView first) const override {
    if (first.empty()) return Recognition::NeedMore;
    if (first[0] != 'B') return Recognition::No;
    if (first.size() < 2) return Recognition::NeedMore;
    return first[1] == 'R' ? Recognition::Yes : Recognition::No;
  }
  asio::awaitable<IoResult<std::optional<ProtocolNetworkConnectionPtr>>> on_accept_async(
      AsyncPeekStream stream, SocketAddress peer, SocketAddress local) override {
    BRISEL_TRACE("net", "TCP: on_accept_async: enter");
    // Peeked, not read: the two bytes stay in the stream, so the connection made below starts at
    // the beginning of the first frame.
    std::array<std::uint8_t, 2> magic{};
    auto peeked = co_await timeout(timeout_ms_, stream.peek_full(magic));
    if (!peeked) co_return Err(IoError::of_kind(IoErrorKind::TimedOut, "timed out"));
    if (!*peeked) co_return Err(std::move(peeked->error()));
    // An empty optional says that the stream belongs to another protocol, and
    // detect_inbound_protocol goes on to the next handler. An error would end the search.
    if (magic[0] != 'B' || magic[1] != 'R') co_return std::optional<ProtocolNetworkConnectionPtr>{};
    Flow flow{make_peer_address(peer, ProtocolType::TCP), local};
    BRISEL_TRACE("net", "RawTcp accept (inbound) flow: {}", flow_debug(flow));
    co_return std::optional<ProtocolNetworkConnectionPtr>(std::make_unique<RawTcpNetworkConnection>(
        std::move(stream), registry_, std::move(flow), ConnectionDirection::In));
  }

 private:
  BriselComponentRegistry registry_;
  std::uint32_t timeout_ms_;
};

// How many accepted streams the listeners handle at once: a peer that opens connections and never
// speaks cannot tie up memory without end. One source gets an eighth of them (as many as the
// connections one address may hold with the default table), so it cannot crowd out the others.
std::size_t max_concurrent_accepts(const BriselComponentRegistry& registry) {
  const auto config = registry.config();
  // Twice the configured number of connections, or 64 when there is no configuration, from the
  // default of 32.
  return 2 * static_cast<std::size_t>(config ? config->network.max_connections : 32);
}

std::shared_ptr<AcceptSlots> make_accept_slots(const BriselComponentRegistry& registry) {
  const std::size_t total = max_concurrent_accepts(registry);
  // With a total of 64, one source may take 8.
  return std::make_shared<AcceptSlots>(total, total / 8);
}

// What one listener's accept loop shares with the tasks of the streams it accepted. It is held by
// shared pointer because those tasks are detached and can outlast the loop.
struct ListenerContext {
  BriselComponentRegistry registry;
  std::shared_ptr<TcpListenerState> listener;
  // Raised by the accept loop and set back to zero by the stream tasks, hence atomic.
  std::shared_ptr<std::atomic<std::uint64_t>> consecutive_accept_errors;
  // The same object for all listeners of the network, so the limits hold across ports and
  // protocols together.
  std::shared_ptr<AcceptSlots> slots;
  std::function<void()> request_restart;
  std::uint32_t initial_timeout_ms;
};

// Takes one accepted stream from the socket to the connection manager. Each early return drops the
// socket and with it the connection. The order runs from cheap to costly: the punishment check,
// then the address lock, the socket options, and last the wait for the peer's first bytes.
asio::awaitable<void> handle_accepted_stream(std::shared_ptr<ListenerContext> ctx, tcp::socket socket) {
  // A successful accept ends the run of errors, so only failures that follow each other lead to a
  // restart.
  ctx->consecutive_accept_errors->store(0);
  boost::system::error_code ec;
  const auto peer_ep = socket.remote_endpoint(ec);
  if (ec) {
    BRISEL_DEBUG("net", "failed to get peer address: {}", ec.message());
    co_return;
  }
  const SocketAddress peer = to_socket_address(peer_ep);
  auto network_manager = connection_network_manager(ctx->registry);
  if (network_manager->address_filter()->is_address_punished(peer.address)) co_return;
  auto manager = network_manager->connection_manager();
  // Taken before the protocol is known and handed on with the connection, so that work on this
  // peer address under the same lock table stays apart until the manager has the connection. The
  // wait is bounded, as another holder may be slow.
  auto guard = co_await timeout(manager->connection_initial_timeout_ms(),
                                AddressLockTable::lock_tag(manager->address_lock_table(), peer));
  if (!guard) {
    BRISEL_DEBUG("net", "timed out acquiring inbound address lock for {}", socket_address_to_string(peer));
    co_return;
  }
  const auto local_ep = socket.local_endpoint(ec);
  if (ec) {
    BRISEL_DEBUG("net", "failed to get local address: {}", ec.message());
    co_return;
  }
  const SocketAddress local = to_socket_address(local_ep);
  // A linger of zero makes a close drop the connection at once with a reset, leaving no socket in
  // TIME_WAIT.
  if (auto l = set_stream_linger(socket, std::chrono::seconds(0)); !l) {
    BRISEL_DEBUG("net", "Couldn't set TCP linger: {} on {} -> {}", l.error().to_string(), socket_address_to_string(peer),
                 socket_address_to_string(local));
    co_return;
  }
  socket.set_option(tcp::no_delay(true), ec);
  if (ec) {
    BRISEL_DEBUG("net", "Couldn't set TCP nodelay: {} on {} -> {}", ec.message(), socket_address_to_string(peer),
                 socket_address_to_string(local));
    co_return;
  }
  BRISEL_TRACE("net", "TCP connection from: {}", socket_address_to_string(peer));
  std::vector<std::unique_ptr<AcceptHandler>> handlers;
  {
    std::shared_lock lock(ctx->listener->mutex);
    // Cloned under the shared lock and used outside it, so a slow peer does not hold up a protocol
    // being added to this listener. A handler added later serves the streams that come after it.
    for (const auto& h : ctx->listener->accept_handlers) handlers.push_back(h->clone());
  }
  AsyncPeekStream stream(std::move(socket));
  auto connection = co_await detect_inbound_protocol(std::move(stream), peer, local, std::move(handlers),
                                                     ctx->initial_timeout_ms);
  if (!connection) co_return;
  manager->on_accepted_protocol_network_connection(std::move(*connection), std::move(*guard));
}

// Accepts until the stop token fires, giving each stream a task of its own so that a silent peer
// does not delay the next accept. On leaving it removes its entry from the listener states, which
// is why stop_core joins it without holding the lock.
asio::awaitable<void> run_tcp_listener(std::shared_ptr<ListenerContext> ctx, tcp::acceptor acceptor, StopToken stop,
                                       std::function<void(const SocketAddress&)> remove_state) {
  SocketAddress listen_address;
  {
    std::shared_lock lock(ctx->listener->mutex);
    listen_address = ctx->listener->listen_address;
  }
  for (;;) {
    // as_tuple gives the error back as a value, so a failed accept can be counted instead of
    // thrown. An empty result means that the stop token came first.
    auto accepted = co_await timeout_at_stop_token(stop, acceptor.async_accept(asio::as_tuple(asio::use_awaitable)));
    if (!accepted) break;
    auto& [ec, socket] = *accepted;
    if (ec) {
      const std::uint64_t n = ++*ctx->consecutive_accept_errors;
      if (n < static_cast<std::uint64_t>(kMaxConsecutiveErrors)) {
        BRISEL_DEBUG("net", "TCP acceptor on {} transient error {}/{} ({})", socket_address_to_string(listen_address), n,
                     kMaxConsecutiveErrors, ec.message());
      } else {
        BRISEL_DEBUG("net", "TCP acceptor on {} errored {} times consecutively ({}), triggering network restart",
                     socket_address_to_string(listen_address), n, ec.message());
        // The loop goes on accepting after this. The flag only asks, and the listener ends when
        // the owner stops the network.
        ctx->request_restart();
      }
      continue;
    }
    // The source's share is settled before anything waits on the stream.
    auto take_slot = [&ctx, &socket]() -> std::optional<AcceptSlots::Slot> {
      boost::system::error_code peer_ec;
      const auto peer_ep = socket.remote_endpoint(peer_ec);
      if (peer_ec) return std::nullopt;
      auto filter = connection_network_manager(ctx->registry)->address_filter();
      // Slots are counted by canonical address and, for IPv6, by prefix block: a host that changes
      // addresses within its prefix still draws on one share, and an IPv4-mapped address counts as
      // its IPv4 one. inbound_stream_in_progress_from builds the same key.
      const Address source = ip_prefix_block(filter->max_connections_per_ip6_prefix_size(),
                                             canonical_address(address_from_asio(peer_ep.address())));
      // The second argument tells the slots whether this source already has connections.
      return ctx->slots->try_take(source, filter->connection_count(source) > 0);
    };
    std::optional<AcceptSlots::Slot> slot = take_slot();
    if (!slot) {
      // A reset, not an orderly close: the peer's connection ends at once instead of taking its
      // next messages as sent.
      (void)set_stream_linger(socket, std::chrono::seconds(0));
      boost::system::error_code ignored;
      socket.close(ignored);
      continue;
    }
    // The lambda captures nothing and takes everything as parameters. A coroutine keeps its
    // parameters in its frame, whereas captures would go with the temporary lambda while the
    // detached task still runs. The slot is among them, so it is held until the stream has been
    // handled.
    spawn_detached([](std::shared_ptr<ListenerContext> c, tcp::socket s, StopToken t,
                      AcceptSlots::Slot held) -> asio::awaitable<void> {
      // Ends when the listener stops, or when another source took the slot over.
      const StopToken taken_over = held.token();
      co_await timeout_at_stop_token(t, timeout_at_stop_token(taken_over, handle_accepted_stream(c, std::move(s))));
    }(ctx, std::move(socket), stop, std::move(*slot)));
  }
  BRISEL_DEBUG("net", "exited incoming loop for {}", socket_address_to_string(listen_address));
  remove_state(listen_address);
  BRISEL_DEBUG("net", "listener state removed for {}", socket_address_to_string(listen_address));
}

}  // namespace

// Gives each handler the built-in initial time-out for its wait on the two magic bytes.
std::unique_ptr<AcceptHandler> new_tcp_accept_handler(const BriselComponentRegistry& registry) {
  return std::make_unique<RawTcpProtocolHandler>(registry,
                                                 builtin_internal_config().network.connection_initial_timeout_ms);
}

// Finds the protocol of an accepted stream in two steps: peek until the bytes allow a decision,
// then offer the stream to each handler they do not rule out, in list order. Nothing is returned
// when the peer stays silent past the time-out, a handler fails, or none takes the stream; the
// caller then drops it.
asio::awaitable<std::optional<ProtocolNetworkConnectionPtr>> detect_inbound_protocol(
    AsyncPeekStream stream, SocketAddress peer, SocketAddress local, std::vector<std::unique_ptr<AcceptHandler>> handlers,
    std::uint32_t initial_timeout_ms) {
  // Decide as soon as the bytes that have arrived allow it (a short first frame is served at once),
  // within the initial time-out.
  auto decide = [&handlers](ByteView bytes) {
    for (const auto& h : handlers) {
      const Recognition r = h->recognise(bytes);
      if (r == Recognition::Yes) return Recognition::Yes;
      // The first handler that is still undecided holds back those after it, so the order of the
      // handlers is their precedence.
      if (r == Recognition::NeedMore) return Recognition::NeedMore;
    }
    return Recognition::No;
  };
  std::array<std::uint8_t, 64> buffer{};
  // The number of bytes in buffer that are valid. It stays 0 if the peer closes before sending
  // anything.
  std::size_t seen = 0;
  auto wait_for_bytes = [&stream, &decide, &buffer, &seen]() -> asio::awaitable<void> {
    std::size_t want = 1;
    for (;;) {
      // Waits until more has arrived than was there last time. For a peer that sends B and then R:
      // want is 1, the peek finds one byte and B is undecided; want becomes 2, the peek finds BR
      // and the wait is over. Asking for one byte again would return at once and spin.
      auto full = co_await stream.peek_full(std::span<std::uint8_t>(buffer.data(), want));
      if (!full) co_return;
      auto n = co_await stream.peek(buffer);
      if (!n || *n == 0) co_return;
      seen = *n;
      // Also ends with the buffer full at 64 bytes, decided or not. This keeps want within the
      // buffer, since the next line is reached only with fewer than 64 bytes.
      if (decide(ByteView(buffer.data(), *n)) != Recognition::NeedMore || *n >= buffer.size()) co_return;
      want = *n + 1;
    }
  };
  auto waited = co_await timeout(initial_timeout_ms, wait_for_bytes());
  if (!waited) {
    BRISEL_TRACE("net", "connection initial timeout from: {}", socket_address_to_string(peer));
    co_return std::nullopt;
  }
  for (auto& h : handlers) {
    // A handler the first bytes already rule out is not asked: it could wait for bytes a short
    // first message of another protocol never sends.
    if (h->recognise(ByteView(buffer.data(), seen)) == Recognition::No) continue;
    // Each handler is given its own copy of the stream object, and the bytes were only peeked at,
    // so a handler that declines leaves them for the next.
    auto outcome = co_await h->on_accept_async(stream, peer, local);
    if (!outcome) {
      BRISEL_DEBUG("net", "failed to negotiate connection from {}: {}", socket_address_to_string(peer), "io error");
      co_return std::nullopt;
    }
    if (*outcome) {
      BRISEL_TRACE("net", "protocol handler found for {}: {}", socket_address_to_string(peer),
                   (**outcome)->debug_string());
      co_return std::move(*outcome);
    }
  }
  BRISEL_DEBUG("net", "no protocol handler for connection from {}", socket_address_to_string(peer));
  co_return std::nullopt;
}

// Makes a protocol reachable on each address of the set. If a listener already stands at an
// address, the protocol's handler joins it, so TCP and WS can share a port; otherwise one is bound
// and its task spawned. A fixed port that is taken returns as an inner error, for the caller to
// retry. Addresses bound before a failure stay bound until stop_core.
asio::awaitable<Result<Bound<void>, NetworkError>> NativeNetworkCore::start_tcp_protocol_listener(BindSet bind_set,
                                                                                         ProtocolType protocol,
                                                                                         AcceptHandlerFactory factory) {
  for (const Address& ip : bind_set.addresses) {
    std::uint16_t port = bind_set.port;
    std::uint32_t tries = 0;
    SocketAddress address{ip, port};
    for (;;) {
      address = SocketAddress{ip, port};
      bool exists = false;
      {
        std::lock_guard lock(state_->mutex);
        exists = state_->listener_states.contains(address);
      }
      // Looked up before each bind attempt, so a search that moves to another port also joins a
      // listener it meets there.
      if (exists) break;
      auto acceptor = open_tcp_listener(current_executor(), to_tcp_endpoint(address));
      if (!acceptor) co_return Err(NetworkError{acceptor.error().to_string()});
      if (!*acceptor) {
        if (!bind_set.search) {
          BRISEL_DEBUG("net", "unable to bind to tcp {}: {}", socket_address_to_string(address),
                       (*acceptor).error().to_string());
          co_return Bound<void>(std::unexpected(std::move((*acceptor).error())));
        }
        // One pass over the port space at most, also when it starts below 1,024.
        if (++tries >= 65536) co_return Err(NetworkError{"unable to find a free port for tcp " + ip.to_string()});
        // The search wraps past the low ports: from 5150 it goes up to 65535, on to 1024 and up to
        // 5149, and the check below ends it on return to 5150. A start below 1024 is not met again
        // after the wrap, which is why the tries are counted too.
        port = port == 65535 ? 1024 : static_cast<std::uint16_t>(port + 1);
        if (port == bind_set.port) co_return Err(NetworkError{"unable to find a free port for tcp " + ip.to_string()});
        continue;
      }
      boost::system::error_code ec;
      const auto bound = (*acceptor)->local_endpoint(ec);
      // With port 0 the system picks the port, and the real address must be the key: the handler,
      // the listening addresses and the preferred address below all use it.
      if (!ec) address = to_socket_address(bound);
      BRISEL_DEBUG("net", "spawn_socket_listener: binding successful to {}", socket_address_to_string(address));
      auto listener = std::make_shared<TcpListenerState>();
      listener->listen_address = address;
      StopToken stop;
      {
        std::lock_guard lock(state_->mutex);
        state_->listener_states[address] = listener;
        if (!state_->stop_source) co_return Err(NetworkError{"network is not started"});
        // Copied out under the lock, so the listener keeps its own token after stop_core has
        // dropped the source.
        stop = state_->stop_source->token();
      }
      auto ctx = std::make_shared<ListenerContext>(
          ListenerContext{registry_, listener, std::make_shared<std::atomic<std::uint64_t>>(0), accept_slots_,
                          [this] { request_restart(); },
                          builtin_internal_config().network.connection_initial_timeout_ms});
      auto state = state_;
      // Holds the shared state instead of this, as it runs at the very end of the listener task.
      auto remove_state = [state](const SocketAddress& a) {
        std::lock_guard lock(state->mutex);
        state->listener_states.erase(a);
      };
      auto task = spawn(run_tcp_listener(ctx, std::move(**acceptor), stop, remove_state));
      std::lock_guard lock(state_->mutex);
      state_->tasks.push_back(std::move(task));
      break;
    }
    std::shared_ptr<TcpListenerState> listener;
    {
      std::lock_guard lock(state_->mutex);
      auto it = state_->listener_states.find(address);
      if (it == state_->listener_states.end()) {
        co_return Err(NetworkError{"listener state missing for " + socket_address_to_string(address) + " after binding"});
      }
      listener = it->second;
    }
    {
      std::unique_lock lock(listener->mutex);
      // Needs the exclusive lock, because streams accepted on a shared listener may be cloning the
      // list at this moment.
      listener->accept_handlers.push_back(factory(registry_));
    }
    {
      std::lock_guard lock(state_->mutex);
      state_->listening_addresses[protocol].push_back(address);
    }
    // Changes nothing after the first address of the family, so the order of the bind set decides
    // which address the protocol prefers.
    set_preferred_local_address(protocol, address);
  }
  co_return Bound<void>{};
}

// Whether a stream from this source holds an accept slot now, that is, has been accepted but not
// yet fully handled. Slots are shared by IPv6 prefix block, so a stream from a neighbour in the
// same block gives true as well.
bool NativeNetworkCore::inbound_stream_in_progress_from(const Address& remote) const {
  // Keyed as the listeners take the slots.
  auto filter = connection_network_manager(registry_)->address_filter();
  const Address source = ip_prefix_block(filter->max_connections_per_ip6_prefix_size(), canonical_address(remote));
  return accept_slots_->in_progress_from(source) > 0;
}

}  // namespace brisel
