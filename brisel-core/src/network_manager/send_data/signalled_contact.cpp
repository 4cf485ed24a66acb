// The two methods that reach a node this node cannot dial: ask it through a relay to connect back
// (reverse connection) or to punch a UDP path toward us (hole punch). Both hand it a fresh receipt
// and send only once that receipt comes back in band from the node itself, over the new flow.
#include <fmt/format.h>

#include "brisel-core/src/config/brisel_config.hpp"
#include "brisel-core/src/logging/timed_operations.hpp"
#include "brisel-core/src/network_manager/native/platform_network.hpp"
#include "brisel-core/src/network_manager/send_data/send_data.hpp"
#include "brisel-core/src/logging/log_key.hpp"
#include "brisel-tools/src/log.hpp"
#include "brisel-tools/src/timeout.hpp"

namespace brisel {

namespace {

using SignalledResult = Result<NetworkResult<UniqueFlow>, std::string>;

enum class SignalledKind : std::uint8_t { Reverse, HolePunch };

NetworkResult<UniqueFlow> signalled_no_connection(std::string text) {
  return NetworkResult<UniqueFlow>::no_connection(IoError::other(std::move(text)));
}

struct SignalledTexts {
  const char* no_routing_domain;
  const char* no_peer_info;
  const char* not_in_band;
  const char* cancelled;
  const char* dropped;
  const char* unable;
};

const SignalledTexts& signalled_texts_of(SignalledKind kind) {
  static const SignalledTexts reverse{"No routing domain for relay for reverse connect",
                                      "Network class not yet valid for reverse connect",
                                      "reverse connect receipt should be returned in-band",
                                      "reverse connect receipt cancelled from {}",
                                      "reverse connection dropped from {}",
                                      "unable to send over reverse connection"};
  static const SignalledTexts punch{"No routing domain for relay for hole punch",
                                    "Network class not yet valid for hole punch",
                                    "hole punch receipt should be returned in-band",
                                    "hole punch receipt cancelled from {}",
                                    "hole punch dropped from {}",
                                    "unable to send over hole punch"};
  return kind == SignalledKind::Reverse ? reverse : punch;
}

// What the preparation hands on; or the method's result when a step ended it.
struct SignalledContact {
  StopToken stop_token;
  Bytes receipt;
  ReceiptWaiter waiter;
  PeerInfoPtr own_peer_info;
};
using SignalledPrepared = std::variant<SignalledContact, SignalledResult>;

boost::asio::awaitable<SignalledPrepared> prepare_signalled_contact(SendDataHost& host, SignalledKind kind, const DialInfo& relay_di,
                                                           const NetNodeRefPtr& target, std::uint32_t lifetime_ms,
                                                           std::optional<Address> from_host = std::nullopt) {
  const auto& texts = signalled_texts_of(kind);
  auto token = host.stop_token();
  if (!token) co_return SignalledPrepared{SignalledResult(NetworkResult<UniqueFlow>::service_unavailable("network is stopping"))};
  auto receipt =
      co_await host.generate_single_shot_receipt(TimestampDuration{lifetime_ms} * 1000u, Bytes{}, target, std::move(from_host));
  if (!receipt) co_return SignalledPrepared{SignalledResult(Err(std::move(receipt.error())))};
  // From here the receipt manager owns the record; an early end only drops the waiter.
  const SocketAddress relay_address = dial_info_socket_address(relay_di);
  const auto domain = host.routing_domain_for_flow(Flow{PeerAddress{relay_address, dial_info_protocol_type(relay_di)}, std::nullopt});
  if (!domain) co_return SignalledPrepared{SignalledResult(signalled_no_connection(texts.no_routing_domain))};
  PeerInfoPtr own = host.published_peer_info(*domain);
  if (!own) co_return SignalledPrepared{SignalledResult(signalled_no_connection(texts.no_peer_info))};
  co_return SignalledPrepared{SignalledContact{std::move(*token), std::move(receipt->receipt), std::move(receipt->waiter), std::move(own)}};
}

// Nothing when the statement left this node; else the method's result.
boost::asio::awaitable<std::optional<SignalledResult>> send_contact_signal(SendDataHost& host, const DialInfo& relay_di,
                                                                          const NetNodeRefPtr& target,
                                                                          NetworkSignal signal) {
  auto sent = co_await host.rpc_call_signal(target, relay_di, std::move(signal));
  if (!sent) co_return SignalledResult(Err("failed to send signal: " + sent.error()));
  if (!sent->is_value()) co_return SignalledResult(sent->template cast<UniqueFlow>());
  co_return std::nullopt;
}

boost::asio::awaitable<SignalledResult> complete_signalled_contact(SendDataHost& host, SignalledKind kind,
                                                                   StopToken token, ReceiptWaiter waiter,
                                                                   const NetNodeRefPtr& target, Bytes data) {
  const auto& texts = signalled_texts_of(kind);
  std::optional<ReceiptOutcome> outcome = waiter.try_get();
  if (!outcome) {
    auto waited = co_await timeout_at_stop_token(token, waiter.wait());
    if (waited) {
      outcome = std::move(*waited);
    } else {
      // An outcome that is there when the stop is seen wins over it.
      outcome = waiter.try_get();
      if (!outcome) co_return NetworkResult<UniqueFlow>::service_unavailable("network is stopping");
    }
  }
  switch (outcome->kind) {
    case ReceiptOutcomeKind::OutOfBand:
    case ReceiptOutcomeKind::Safety:
    case ReceiptOutcomeKind::Private:
      co_return NetworkResult<UniqueFlow>::invalid_message(texts.not_in_band);
    case ReceiptOutcomeKind::Expired:
      co_return NetworkResult<UniqueFlow>::timeout();
    case ReceiptOutcomeKind::Cancelled:
      co_return signalled_no_connection(fmt::format(fmt::runtime(texts.cancelled), target->to_string()));
    case ReceiptOutcomeKind::InBand:
      break;
  }
  const NetNodeRefPtr sender = outcome->node;
  if (!sender || !sender->same_node_entry(*target)) {
    if (kind == SignalledKind::Reverse) co_return Err(std::string("unexpected noderef mismatch on reverse connect"));
    co_return Err(fmt::format("unexpected noderef mismatch on hole punch {}, expected {}",
                              sender ? NetFilteredNodeRef{sender}.to_string() : std::string("None"),
                              target->to_string()));
  }
  // The flow the receipt came back on is the one the node opened toward us. The node's most recent
  // recorded flow need not be: an envelope of it relayed just before (an answer to one of our pings,
  // say) records the relay's connection under the same protocol and address type.
  std::optional<Flow> flow = outcome->flow;
  if (!flow) flow = last_flow(host, NetFilteredNodeRef{sender});
  if (!flow) co_return signalled_no_connection(fmt::format(fmt::runtime(texts.dropped), target->to_string()));
  // The gate holds it, keyed on the node and the flow's address: a receipt forged from elsewhere
  // bought three times its bytes there, no more.
  auto sent = co_await host.send_data_to_existing_flow(target, *flow, std::move(data));
  if (!sent) co_return Err(std::move(sent.error()));
  if (sent->refused_by_gate()) co_return signalled_no_connection(std::string(kUdpSendGateRefusedText));
  if (!sent->is_sent()) co_return signalled_no_connection(texts.unable);
  UniqueFlow unique = sent->unique_flow();
  host.set_last_flow(target, unique.flow, host.now());
  co_return NetworkResult<UniqueFlow>::value(std::move(unique));
}

// One punch toward the dial info: nothing when it left, else the method's result.
boost::asio::awaitable<std::optional<SignalledResult>> signalled_punch_toward(SendDataHost& host, NetNodeRefPtr target,
                                                                             DialInfo dial_info) {
  auto punched = co_await host.send_hole_punch_to_dial_info(std::move(target), std::move(dial_info));
  if (!punched) co_return SignalledResult(Err(std::move(punched.error())));
  if (!punched->is_value()) co_return SignalledResult(punched->template cast<UniqueFlow>());
  co_return std::nullopt;
}

DurationLogger signalled_logger(const SendDataHost& host, std::string label) {
  return duration_limit_logger("net", host.log_key(), std::move(label));
}

// The node's last flow first: nothing when that flow did not take the data (which is then back in
// `data`), else the method's result.
boost::asio::awaitable<std::optional<SignalledResult>> signalled_send_over_last_flow(SendDataHost& host, Flow flow,
                                                                                    const NetNodeRefPtr& node,
                                                                                    Bytes& data, std::string label) {
  auto sent = co_await with_duration_limit(kSendLimit, signalled_logger(host, std::move(label)),
                                           host.send_data_to_existing_flow(node, std::move(flow), std::move(data)));
  if (!sent) co_return SignalledResult(Err(std::move(sent.error())));
  if (sent->is_sent()) {
    UniqueFlow unique = sent->unique_flow();
    host.set_last_flow(node, unique.flow, host.now());
    co_return SignalledResult(NetworkResult<UniqueFlow>::value(std::move(unique)));
  }
  data = std::move(sent->data());
  co_return std::nullopt;
}

}  // namespace

boost::asio::awaitable<SignalledResult> SendData::do_reverse_connect(DialInfo relay_di, NetNodeRefPtr target, Bytes data) {
  const auto& tuning = builtin_internal_config().network;
  auto prepared = co_await prepare_signalled_contact(*host_, SignalledKind::Reverse, relay_di, target,
                                                     tuning.reverse_connection_receipt_time_ms);
  if (auto* ended = std::get_if<SignalledResult>(&prepared)) co_return std::move(*ended);
  auto& contact = std::get<SignalledContact>(prepared);
  NetworkSignal signal;
  signal.kind = NetworkSignal::Kind::ReverseConnect;
  signal.receipt = std::move(contact.receipt);
  signal.peer_info = std::move(contact.own_peer_info);
  if (auto ended = co_await send_contact_signal(*host_, relay_di, target, std::move(signal))) co_return std::move(*ended);
  co_return co_await complete_signalled_contact(*host_, SignalledKind::Reverse, std::move(contact.stop_token),
                                                std::move(contact.waiter), target, std::move(data));
}

boost::asio::awaitable<SignalledResult> SendData::do_hole_punch(DialInfo relay_di, DialInfo hole_punch_di,
                                                                DialInfo reverse_hole_punch_di, NetNodeRefPtr target,
                                                                Bytes data) {
  const auto& tuning = builtin_internal_config().network;
  // The receipt must come from the punched host: one forged from elsewhere in the target's name
  // would have the message sent there.
  auto prepared = co_await prepare_signalled_contact(*host_, SignalledKind::HolePunch, relay_di, target,
                                                     tuning.hole_punch_receipt_time_ms,
                                                     dial_info_socket_address(hole_punch_di).address);
  if (auto* ended = std::get_if<SignalledResult>(&prepared)) co_return std::move(*ended);
  auto& contact = std::get<SignalledContact>(prepared);
  // The punch address is the node's own word: each punch passes the UDP send gate, keyed on the
  // node and that address.
  // Our own translation must let the target's packets in before it is asked to punch.
  if (auto ended = co_await signalled_punch_toward(*host_, target, hole_punch_di)) co_return std::move(*ended);
  co_await host_->pause(100);
  NetworkSignal signal;
  signal.kind = NetworkSignal::Kind::HolePunch;
  signal.receipt = std::move(contact.receipt);
  signal.peer_info = std::move(contact.own_peer_info);
  signal.opt_dial_info = std::move(reverse_hole_punch_di);
  if (auto ended = co_await send_contact_signal(*host_, relay_di, target, std::move(signal))) co_return std::move(*ended);
  if (auto ended = co_await signalled_punch_toward(*host_, target, std::move(hole_punch_di))) co_return std::move(*ended);
  co_return co_await complete_signalled_contact(*host_, SignalledKind::HolePunch, std::move(contact.stop_token),
                                                std::move(contact.waiter), target, std::move(data));
}

boost::asio::awaitable<SignalledResult> SendData::send_data_cm_signal_reverse(DialInfo relay_di,
                                                                              NetFilteredNodeRef target, Bytes data) {
  const NetFilteredNodeRef unfiltered = unfiltered_with_sequencing(target);
  // A flow the node's datagrams made before it answered takes what the gate passes, no more.
  auto flow = last_flow(*host_, unfiltered);
  if (flow) {
    BRISEL_DEBUG_K("contact_method", host_->log_key(), "ExistingConnection: {} for {}", flow_debug(*flow),
                   unfiltered.debug_string());
    if (auto ended = co_await signalled_send_over_last_flow(
            *host_, *flow, target.node, data, "NetworkManager::send_data_cm_signal_reverse send_data_to_existing_flow")) {
      co_return std::move(*ended);
    }
  } else {
    BRISEL_DEBUG_K("contact_method", host_->log_key(), "No last flow in reverse connect for {}", target.debug_string());
  }
  const auto& tuning = builtin_internal_config().network;
  const TimestampDuration limit =
      (TimestampDuration{tuning.connection_initial_timeout_ms} * 2 + tuning.reverse_connection_receipt_time_ms) * 1000u;
  co_return co_await with_duration_limit(
      limit, signalled_logger(*host_, "NetworkManager::send_data_cm_signal_reverse do_reverse_connect"),
      do_reverse_connect(std::move(relay_di), target.node, std::move(data)));
}

boost::asio::awaitable<SignalledResult> SendData::send_data_cm_signal_hole_punch(DialInfo relay_di, DialInfo hole_punch_di,
                                                                                 DialInfo reverse_hole_punch_di,
                                                                                 NetFilteredNodeRef target, Bytes data) {
  auto flow = last_flow(*host_, target);
  if (flow) {
    BRISEL_DEBUG_K("contact_method", host_->log_key(), "ExistingConnection: {} for {}", flow_debug(*flow),
                   target.debug_string());
    if (auto ended = co_await signalled_send_over_last_flow(
            *host_, *flow, target.node, data, "NetworkManager::send_data_cm_signal_hole_punch send_data_to_existing_flow")) {
      co_return std::move(*ended);
    }
  } else {
    BRISEL_DEBUG_K("contact_method", host_->log_key(), "No last flow in hole punch for {}", target.debug_string());
  }
  const TimestampDuration limit = TimestampDuration{builtin_internal_config().network.hole_punch_receipt_time_ms} * 2 * 1000u;
  co_return co_await with_duration_limit(
      limit, signalled_logger(*host_, "NetworkManager::send_data_cm_signal_hole_punch do_hole_punch"),
      do_hole_punch(std::move(relay_di), std::move(hole_punch_di), std::move(reverse_hole_punch_di), target.node,
                    std::move(data)));
}

}  // namespace brisel
