// The inbound Signal and ReturnReceipt statements as the processor dispatches them: the message
// is turned into the network statement handlers' form and handed to them over the node's
// statement services. A signal makes this node connect back or punch a hole, which can take
// seconds: it is checked on the worker and then acted on in a task of its own, a few per asking
// node and a bounded number in all, ended by shutdown. A stream connection to an address the asker
// named waits in a place of its own, never in one that decides.
#include <optional>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "brisel-core/src/component_lookup.hpp"
#include "brisel-core/src/rpc_processor/network_statements.hpp"
#include "brisel-core/src/rpc_processor/rpc_node_services.hpp"
#include "brisel-core/src/rpc_processor/rpc_processor.hpp"
#include "brisel-core/src/types/key_text.hpp"
#include "brisel-tools/src/raw_timestamp.hpp"
#include "brisel-tools/src/spawn.hpp"
#include "brisel-tools/src/timeout.hpp"

namespace brisel {

namespace {

using Out = RPCResult<NetworkResult<void>>;

NetworkStatementHeader statement_header(const RPCMessageHeaderDetailDirect& direct,
                                        NetworkStatementHeader::Kind kind, const NetworkStatementServices& services) {
  NetworkStatementHeader h;
  h.kind = kind;
  h.routing_domain = direct.routing_domain;
  h.sender_id = direct.envelope.sender_id();
  h.sender_noderef = services.sender_node_ref(direct.sender_noderef);
  if (direct.sender_noderef) h.sender_peer_info = direct.sender_noderef->peer_info(direct.routing_domain);
  h.flow = direct.flow;
  return h;
}

// Signals of one asking node acted on at once. A node that has no flow to this one signals once
// for each of its sends that finds none, and its pings over each protocol and its questions go out
// together: a signal refused because another of the same node is in progress loses its receipt,
// and that send waits the receipt out and then goes through the relay.
constexpr int kSignalPlacesPerAsker = 4;

// Takes one of the asking node's places (each holds one signal), or none when all of them or the
// total are held; a `stranger` also counts under the key all strangers share. The keys taken are
// what the signal releases.
std::optional<std::vector<std::string>> take_signal_place(HeldPlaces& places, const NetworkStatementHeader& header,
                                                          bool stranger, const std::optional<std::string>& block) {
  const std::string node = "node " + typed_key_display(header.sender_id);
  for (int k = 0; k < kSignalPlacesPerAsker; ++k) {
    std::vector<std::string> keys{fmt::format("{} #{}", node, k)};
    if (stranger) keys.emplace_back(kSignalStrangersKey);
    if (stranger && block) keys.push_back("block " + *block);
    if (places.take(keys)) return keys;
  }
  return std::nullopt;
}

// Who asked for a statement's work, as its named connect's place is chosen: its places' key, whether
// it is a stranger, and for a kind that comes on the asker's own flow (a validation; a signal comes
// over this node's relay) the address block of its source and the stream it asked over, if any.
struct ConnectAsker {
  std::string node;
  bool stranger = false;
  std::optional<std::string> block;
  std::optional<Address> own_stream;
};

// The keys a connect to `target` may take, in the order they are tried: one of the asker's own
// places, and for a stranger the strangers' share (or, to the very host of the stream it asked
// over, which completed a handshake, the share of those) and its block's.
std::vector<std::vector<std::string>> connect_place_choices(const ConnectAsker& asker, const DialInfo& target) {
  const bool own_stream =
      asker.own_stream && canonical_address(dial_info_socket_address(target).address) == *asker.own_stream;
  std::vector<std::vector<std::string>> choices;
  for (int k = 0; k < kSignalPlacesPerAsker; ++k) {
    std::vector<std::string> keys{fmt::format("{} #{}", asker.node, k)};
    if (asker.stranger) keys.emplace_back(own_stream ? kStreamStrangersKey : kSignalStrangersKey);
    if (asker.stranger && asker.block) keys.push_back("block " + *asker.block);
    choices.push_back(std::move(keys));
  }
  return choices;
}

// Whether the envelope's sender is a node that has answered this node steadily for a while (its
// entry judged reliable). Alive is not enough: the table pings every new entry, so a fresh node id
// is alive once it answers that one ping.
bool sender_has_answered(const RPCMessage& message) {
  const auto* direct = std::get_if<RPCMessageHeaderDetailDirect>(&message.header.detail);
  return direct && direct->sender_noderef && direct->sender_noderef->is_reliable(get_monotonic_timestamp());
}

}  // namespace

NetworkResult<NetworkStatementMessage> network_statement_message(RPCMessage message,
                                                                 const NetworkStatementServices& services,
                                                                 const RPCRouteStore* route_store) {
  using Converted = NetworkResult<NetworkStatementMessage>;
  NetworkStatementMessage out;
  const auto& detail = message.header.detail;
  if (const auto* d = std::get_if<RPCMessageHeaderDetailDirect>(&detail)) {
    out.header = statement_header(*d, NetworkStatementHeader::Kind::Direct, services);
  } else if (const auto* s = std::get_if<RPCMessageHeaderDetailSafetyRouted>(&detail)) {
    out.header = statement_header(s->direct, NetworkStatementHeader::Kind::SafetyRouted, services);
  } else {
    const auto& p = std::get<RPCMessageHeaderDetailPrivateRouted>(detail);
    out.header = statement_header(p.direct, NetworkStatementHeader::Kind::PrivateRouted, services);
    auto id = route_store ? route_store->lookup_route_id_by_key(p.private_route) : std::nullopt;
    if (!id) {
      return Converted::invalid_message(
          fmt::format("private route does not exist for key: {}", typed_key_display(p.private_route)));
    }
    out.header.private_route = std::move(*id);
  }
  auto& kind = message.operation.kind.value;
  if (auto* statement = std::get_if<RPCStatement>(&kind)) {
    out.operation_kind = NetworkOperationKind::Statement;
    out.statement = std::move(*statement);
  } else {
    out.operation_kind =
        std::holds_alternative<RPCQuestion>(kind) ? NetworkOperationKind::Question : NetworkOperationKind::Answer;
  }
  return Converted::value(std::move(out));
}

namespace {

// The node's statement services and the handlers' form of the message.
struct PreparedStatement {
  std::shared_ptr<NetworkStatementServices> services;
  NetworkResult<NetworkStatementMessage> converted;
};

RPCResult<PreparedStatement> prepare_statement(const BriselComponentRegistry& registry, RPCMessage message) {
  auto services = lookup_component_as<NetworkStatementServices>(registry);
  auto table = lookup_component_as<RPCRoutingTableAccess>(registry);
  // Always registered while the node runs; without them the statement is refused and logged.
  if (!services || !table) return Err(RPCError::internal("network statement services are not registered"));
  auto store = table->route_store();
  auto converted = network_statement_message(std::move(message), *services, store.get());
  return PreparedStatement{std::move(services), std::move(converted)};
}

// What a statement whose work runs in a task of its own goes through first: the handlers' form
// of the message, its own check, the startup lock and one of the asking node's places in
// `places` (refused with `busy` when none is free; with `strangers_share`, a sender this node has
// had no answer from takes one of the strangers' places too). `start` then spawns the work with
// all of it.
// With `by_block` (a kind that comes on the asker's own flow), a stranger's place counts under its
// source's address block too (one a block), so that one block's fresh ids hold one of the
// strangers' places, not all of them.
// The place covers the decision only: work that would open a stream connection to an address the
// asker named trades it, through the gate `start` hands on, for one of `connects` (keyed as the
// place, with a share for strangers' own stream peers apart), or is refused there.
template <class Check, class Start>
Out admit_statement(const BriselComponentRegistry& registry, StartupLock& startup_lock, RPCMessage message,
                    HeldPlaces& places, HeldPlaces& connects, std::string_view busy, bool strangers_share,
                    bool by_block, Check check, Start start) {
  const bool stranger = strangers_share && !sender_has_answered(message);
  std::optional<std::string> block;
  if (by_block) block = sender_address_block(message.header.detail);
  auto prepared = prepare_statement(registry, std::move(message));
  if (!prepared) return Err(std::move(prepared.error()));
  auto services = std::move(prepared->services);
  auto& converted = prepared->converted;
  if (!converted.is_value()) return Out(converted.template cast<void>());
  const NetworkStatementHeader header = converted->header;
  auto checked = check(*services, std::move(*converted));
  if (!checked.is_value()) return Out(checked.template cast<void>());

  auto entered = startup_lock.enter();
  if (!entered) return Err(rpc_not_started_up(entered.error()));
  auto sources = take_signal_place(places, header, stranger, block);
  if (!sources) return Err(RPCError::ignore(std::string(busy)));
  auto place = std::make_shared<StatementPlace>(places, std::move(*sources));
  ConnectAsker asker{"node " + typed_key_display(header.sender_id), stranger, block, std::nullopt};
  if (by_block && header.flow.remote.protocol_type != ProtocolType::UDP) {
    asker.own_stream = canonical_address(header.flow.remote.socket_address.address);
  }
  // Called within the work, once it would connect: the decision's place is traded then. The task
  // holds the place; a gate that outlives it (a copy of the request kept somewhere) finds none.
  NamedConnectGate gate = [weak = std::weak_ptr<StatementPlace>(place), &connects, asker](const DialInfo& target) {
    auto held = weak.lock();
    return held && held->trade_for_connect(connects, connect_place_choices(asker, target));
  };
  start(std::move(services), std::move(*checked), header, place, std::move(gate), std::move(*entered));
  return NetworkResult<void>::value();
}

}  // namespace

boost::asio::awaitable<Out> RPCProcessor::process_return_receipt_statement(RPCMessage message) {
  auto prepared = prepare_statement(registry(), std::move(message));
  if (!prepared) co_return Err(std::move(prepared.error()));
  auto& converted = prepared->converted;
  if (!converted.is_value()) co_return Out(converted.template cast<void>());
  co_return co_await handle_return_receipt_statement(*prepared->services, std::move(*converted));
}

boost::asio::awaitable<Out> RPCProcessor::process_validate_dial_info_statement(RPCMessage message) {
  // Refused, not queued, like a signal: the asker's receipt then simply expires.
  co_return admit_statement(
      // Strangers share half the places, one a source block; a receipt over a stream to an address
      // that drops connection attempts waits out the connect in a place of the connects', so fresh
      // ids naming such addresses hold up no one's datagram receipt, nor what the nodes that
      // answer this node steadily need.
      registry(), startup_context_->startup_lock, std::move(message), validation_places_, validation_connects_,
      "validate dial info already in progress", true, true,
      [](const NetworkStatementServices& services, NetworkStatementMessage converted) {
        return check_validate_dial_info(services, std::move(converted));
      },
      [this](std::shared_ptr<NetworkStatementServices> services, ValidateDialInfoRequest request,
             const NetworkStatementHeader&, std::shared_ptr<StatementPlace> place, NamedConnectGate gate,
             StartupLockEnterGuard entered) {
        request.before_connect = std::move(gate);
        spawn_detached(
            finish_validate_dial_info(std::move(services), std::move(request), std::move(place), std::move(entered)));
      });
}

boost::asio::awaitable<void> RPCProcessor::finish_validate_dial_info(std::shared_ptr<NetworkStatementServices> services,
                                                                     ValidateDialInfoRequest request,
                                                                     std::shared_ptr<StatementPlace> place,
                                                                     StartupLockEnterGuard entered) {
  // The log key is a per-thread setting and this task may resume on another thread: it is set only
  // around what is logged after the wait.
  const std::string key(log_key());
  // The asker waits no longer than a question would for its receipt; shutdown ends the wait at once.
  auto stop = startup_context_->startup_lock.stop_token();
  const auto limit_ms = static_cast<std::uint32_t>(timeout() / 1000);
  StopToken token = stop.value_or(StopToken{});
  auto serving = serve_validate_dial_info(*services, std::move(request));
  auto bounded = brisel::timeout(limit_ms, std::move(serving));
  auto raced = timeout_at_stop_token(std::move(token), std::move(bounded));
  auto served = co_await std::move(raced);
  place.reset();
  ScopedLogKey scoped_key(key);
  if (!served) {
    BRISEL_DEBUG(kRpcTarget, "validate dial info ended by shutdown");
    co_return;
  }
  if (!*served) {
    BRISEL_DEBUG(kRpcTarget, "validate dial info timed out");
    co_return;
  }
  report_message_outcome(**served, "RPCProcessor::process_validate_dial_info");
  (void)entered;
}

boost::asio::awaitable<Out> RPCProcessor::process_signal_statement(RPCMessage message) {
  // Refused, not queued: a node that holds all its places gets nothing more out of this node
  // until one ends, and fresh node ids cannot hold more than the total.
  co_return admit_statement(
      registry(), startup_context_->startup_lock, std::move(message), signal_places_, signal_connects_,
      "signal already in progress", true, false,
      [](const NetworkStatementServices& services, NetworkStatementMessage converted) {
        return check_signal_statement(services, std::move(converted));
      },
      [this](std::shared_ptr<NetworkStatementServices> services, NetworkSignal signal,
             const NetworkStatementHeader& header, std::shared_ptr<StatementPlace> place, NamedConnectGate gate,
             StartupLockEnterGuard entered) {
        signal.before_connect = std::move(gate);
        spawn_detached(
            finish_signal(std::move(services), std::move(signal), header.flow, std::move(place), std::move(entered)));
      });
}

boost::asio::awaitable<void> RPCProcessor::finish_signal(std::shared_ptr<NetworkStatementServices> services,
                                                         NetworkSignal signal, Flow flow,
                                                         std::shared_ptr<StatementPlace> place,
                                                         StartupLockEnterGuard entered) {
  // The log key is a per-thread setting and this task may resume on another thread: it is set only
  // around what is logged after the wait.
  const std::string key(log_key());
  // The asker waits no longer than a question would for its receipt; shutdown ends the wait at once.
  auto stop = startup_context_->startup_lock.stop_token();
  const auto limit_ms = static_cast<std::uint32_t>(timeout() / 1000);
  // Named steps: g++ 12 mishandles some temporaries inside a co_await expression.
  StopToken token = stop.value_or(StopToken{});
  auto acting = services->network_manager().handle_signal(std::move(signal), flow);
  auto bounded = brisel::timeout(limit_ms, std::move(acting));
  auto raced = timeout_at_stop_token(std::move(token), std::move(bounded));
  auto handled = co_await std::move(raced);
  place.reset();
  ScopedLogKey scoped_key(key);
  if (!handled) {
    BRISEL_DEBUG(kRpcTarget, "signal ended by shutdown");
    co_return;
  }
  if (!*handled) {
    BRISEL_DEBUG(kRpcTarget, "signal timed out");
    co_return;
  }
  // Reported as the dispatch reports a statement's outcome.
  Out outcome = signal_outcome(std::move(**handled));
  report_message_outcome(outcome, "RPCProcessor::process_signal_statement");
  (void)entered;
}

StatementPlace::~StatementPlace() { places_->release(keys_); }

bool StatementPlace::trade_for_connect(HeldPlaces& connects, const std::vector<std::vector<std::string>>& choices) {
  std::lock_guard lock(mutex_);
  if (connecting_) return true;
  for (const auto& keys : choices) {
    if (!connects.take(keys)) continue;
    places_->release(keys_);
    places_ = &connects;
    keys_ = keys;
    connecting_ = true;
    return true;
  }
  return false;
}

}  // namespace brisel
