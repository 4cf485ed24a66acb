/*
 * Serves three kinds of inbound network statement: receipts coming back, requests to test a dial
 * info, and signals. The check functions read the message without sending anything and turn it
 * into a plain request or signal, or a refusal; the serving coroutines then act on that through
 * the services object. Results have two layers: an outer RPC error for a failure to process, and
 * an inner network result for outcomes such as Timeout. The coroutines hold the services by
 * reference across their suspensions, so that object must outlive them, while messages and
 * requests are taken by value and live in the coroutine frame.
 */
#include "brisel-core/src/rpc_processor/network_statements.hpp"

#include <algorithm>

#include <fmt/format.h>

#include "brisel-tools/src/log.hpp"

namespace brisel {

namespace {

using Out = RPCResult<NetworkResult<void>>;

// A null error gives empty text, so a NoConnection without one is logged as "No connection()".
std::string io_text(const IoError* e) { return e ? e->to_string() : std::string(); }

std::string outcome_words(const NetworkResult<void>& r) {
  switch (r.kind()) {
    case NetworkResultKind::Timeout: return "Timeout";
    case NetworkResultKind::ServiceUnavailable: return "ServiceUnavailable(" + std::string(r.text()) + ")";
    case NetworkResultKind::NoConnection: return "No connection(" + io_text(r.io_error()) + ")";
    case NetworkResultKind::AlreadyExists: return "Already exists(" + io_text(r.io_error()) + ")";
    case NetworkResultKind::InvalidMessage: return "Invalid message(" + std::string(r.text()) + ")";
    // Value leaves the switch rather than returning here, so the function still ends in a return
    // for a kind that no case names.
    case NetworkResultKind::Value: break;
  }
  return "Value";
}

bool validatable(DialInfoClass c) {
  return c == DialInfoClass::Direct || c == DialInfoClass::Mapped || c == DialInfoClass::FullConeNAT;
}

bool has_capability(const PeerInfo& p, const Capability& c) {
  const auto& caps = p.node_info.capabilities;
  return std::find(caps.begin(), caps.end(), c) != caps.end();
}

bool address_is_global(const Address& a) {
  // The port plays no part, hence 0. The branch below goes by the type of the canonical form, not
  // by the type the address was written with.
  const Address c = socket_address_to_canonical(SocketAddress{a, 0}).address;
  if (c.type == AddressType::IPV4) {
    // The masks below keep the top bits of the second octet. For 172.20.x.x, 20 & 0xf0 is 16, so
    // it is private; for 172.32.x.x the result is 32, so it is not.
    const auto o = c.v4();
    // The global IPv4 space: what is_valid accepts minus the private, shared, link-local and
    // 192.0.0.0/24 blocks.
    const bool priv = o[0] == 10 || (o[0] == 172 && (o[1] & 0xf0) == 16) || (o[0] == 192 && o[1] == 168);
    // Covers 100.64 to 100.127: 100 & 0xc0 is 64 and matches, while 128 & 0xc0 is 128 and does
    // not.
    const bool shared = o[0] == 100 && (o[1] & 0xc0) == 64;
    const bool link_local = o[0] == 169 && o[1] == 254;
    const bool ietf = o[0] == 192 && o[1] == 0 && o[2] == 0 && o[3] != 9 && o[3] != 10;
    return !priv && !shared && !link_local && !ietf;
  }
  const auto& o = c.octets;
  // Clearing the lowest bit lets one comparison match both 0xfc and 0xfd as first octet.
  const bool unique_local = (o[0] & 0xfe) == 0xfc;
  // Only the top bit of the second octet is tested, so fe80 through feff are all excluded,
  // link-local and site-local alike.
  const bool site_or_link = o[0] == 0xfe && (o[1] & 0x80) == 0x80;
  return !unique_local && !site_or_link;
}

}  // namespace

// Applied to this node before it accepts a request, to the sender, and to the peers a redirect may
// go to. A single detail of another class disqualifies the node; an empty detail list does not,
// since all_of holds for no elements.
bool can_validate_dial_info(const PeerInfo& peer_info) {
  if (!has_capability(peer_info, CAP_VALIDATE_DIAL_INFO)) return false;
  const auto& details = peer_info.node_info.dial_info_detail_list;
  return std::all_of(details.begin(), details.end(), [](const DialInfoDetail& d) { return validatable(d.class_); });
}

// Judged from what the peer info states, without probing. Both parts must match: a peer with only
// UDP outbound is ruled out for a TCP dial info even if it has the right address type.
bool can_reach_dial_info(const PeerInfo& peer_info, const DialInfo& dial_info) {
  return peer_info.node_info.outbound_protocols.contains(dial_info_protocol_type(dial_info)) &&
         peer_info.node_info.address_types.contains(dial_info_socket_address(dial_info).address.type);
}

bool dial_info_allowed_for_validation(RoutingDomain domain, const DialInfo& dial_info) {
  if (!is_valid(dial_info)) return false;
  if (domain == RoutingDomain::PublicInternet) return address_is_global(dial_info_socket_address(dial_info).address);
  return true;
}

boost::asio::awaitable<Out> handle_return_receipt_statement(NetworkStatementServices& services,
                                                            NetworkStatementMessage message) {
  if (message.operation_kind != NetworkOperationKind::Statement || !message.statement) {
    co_return Err(RPCError::internal("not a statement"));
  }
  auto* rr = std::get_if<RPCOperationReturnReceipt>(&message.statement->detail.value);
  if (!rr) co_return Err(RPCError::internal("not a return receipt"));
  Bytes receipt = std::move(rr->receipt);
  auto& nm = services.network_manager();
  // The way the receipt travelled decides which accept call takes it: only a direct one is handed
  // over with the sender's reference and flow, and a private-routed one with its route id.
  switch (message.header.kind) {
    case NetworkStatementHeader::Kind::Direct:
      co_return Out(co_await nm.accept_in_band_receipt(std::move(receipt), message.header.sender_noderef,
                                                       message.header.flow));
    case NetworkStatementHeader::Kind::SafetyRouted:
      co_return Out(co_await nm.accept_safety_routed_receipt(std::move(receipt)));
    case NetworkStatementHeader::Kind::PrivateRouted:
      if (!message.header.private_route) co_return Err(RPCError::internal("private route missing"));
      co_return Out(co_await nm.accept_private_routed_receipt(std::move(receipt), *message.header.private_route));
  }
  co_return Err(RPCError::internal("not a return receipt"));
}

NetworkResult<ValidateDialInfoRequest> check_validate_dial_info(const NetworkStatementServices& services,
                                                                NetworkStatementMessage message) {
  using Checked = NetworkResult<ValidateDialInfoRequest>;
  // A reference into the by-value message. Moving the dial info and receipt out of the statement
  // further down leaves the header intact, so it can still be read afterwards.
  const auto& header = message.header;
  if (header.kind != NetworkStatementHeader::Kind::Direct) {
    return Checked::invalid_message("validate_dial_info must be direct");
  }
  const PeerInfoPtr own = services.published_peer_info(header.routing_domain);
  if (!own || !can_validate_dial_info(*own)) return Checked::service_unavailable("validate dial info is not available");
  if (message.operation_kind != NetworkOperationKind::Statement || !message.statement) {
    return Checked::invalid_message("not a statement");
  }
  auto* vdi = std::get_if<RPCOperationValidateDialInfo>(&message.statement->detail.value);
  if (!vdi) return Checked::invalid_message("not a validate dial info");
  // Filled by position, so the order must follow the struct's fields. before_connect is left at
  // its default, for the caller to set before serving. A sender without known peer info counts as
  // not validating.
  ValidateDialInfoRequest request{std::move(vdi->dial_info), std::move(vdi->receipt), vdi->redirect, header.sender_id,
                                  header.routing_domain, header.flow,
                                  header.sender_peer_info && can_validate_dial_info(*header.sender_peer_info)};

  // Without these any peer could have this node (or the peers it redirects to) send datagrams or
  // open connections to loopback, to the local network or to a third party.
  if (!dial_info_allowed_for_validation(header.routing_domain, request.dial_info)) {
    return Checked::invalid_message("dial info not allowed for validation in this routing domain");
  }
  // Only addresses are compared, not ports: a dial info on port 5150 passes when the statement
  // came from port 61000 of the same address.
  if (request.redirect) {
    const Address named = socket_address_to_canonical(dial_info_socket_address(request.dial_info)).address;
    const Address seen = socket_address_to_canonical(header.flow.remote.socket_address).address;
    if (!(named == seen)) return Checked::invalid_message("redirected dial info is not the sender's address");
  }
  return Checked::value(std::move(request));
}

boost::asio::awaitable<Out> serve_validate_dial_info(NetworkStatementServices& services,
                                                     ValidateDialInfoRequest request) {
  DialInfo dial_info = std::move(request.dial_info);
  Bytes receipt = std::move(request.receipt);
  // Without a redirect this node sends the receipt itself, and the asker's details go along for
  // the checks made at that point.
  if (!request.redirect) {
    OutOfBandReceiptAsker asker{request.sender_id, request.flow, request.sender_validates,
                                std::move(request.before_connect)};
    auto sent = co_await services.network_manager().send_out_of_band_receipt(std::move(dial_info), std::move(receipt),
                                                                              std::move(asker));
    if (!sent) co_return Err(RPCError::network(sent.error()));
    co_return Out(std::move(*sent));
  }

  const NodeId sender = request.sender_id;
  const RoutingDomain domain = request.routing_domain;
  // The filter wants peers that could do the job themselves: same domain, able to reach the dial
  // info, and validating. It captures copies, so it does not depend on this frame's locals.
  auto peers = services.find_non_local_peers(
      domain, services.max_find_node_count(), [domain, dial_info](const PeerInfoPtr& p) {
        return p && p->routing_domain == domain && can_reach_dial_info(*p, dial_info) && can_validate_dial_info(*p);
      });
  if (peers.empty()) {
    co_return Out(NetworkResult<void>::no_connection(
        IoError::other("no peers able to reach dialinfo '" + dial_info_to_string(dial_info) + "'")));
  }
  // Tries the peers in the order given until one send succeeds. With the asker first, a Timeout
  // from the second and a Value from the third, the asker is skipped, the timeout is logged, and
  // the third ends the loop.
  for (const auto& peer : peers) {
    const auto ids = peer->node_ids();
    // The asker may itself be listed as a validator, but passing its request back to it would test
    // nothing from outside.
    if (std::find(ids.begin(), ids.end(), sender) != ids.end()) continue;
    // Redirect is false so that the chosen peer sends the receipt itself instead of passing the
    // request on again. The dial info and receipt are copied, not moved, because a later round may
    // need them.
    auto statement = RPCOperationValidateDialInfo::create(dial_info, receipt, false);
    if (!statement) co_return Err(statement.error());
    std::string extra;
    if (log_enabled(LogLevel::Debug, "network_result")) {
      extra = fmt::format(": peer={} statement=ValidateDialInfo {{ dial_info: {}, receipt(len): {}, redirect: false }}",
                          peer->to_string(), dial_info_to_string(dial_info), receipt.size());
    }
    auto sent = co_await services.send_validate_dial_info(peer, std::move(*statement));
    // An RPC error ends the whole attempt, whereas a network result other than Value only moves on
    // to the next peer.
    if (!sent) co_return Err(sent.error());
    // Value reports that the statement was sent, not that the dial info was reached; the statement
    // has no answer to wait for.
    if (sent->is_value()) co_return Out(NetworkResult<void>::value());
    BRISEL_DEBUG("rpc", "{} at {} in RPCProcessor::process_validate_dial_info{}", outcome_words(*sent),
                 "network_statements.cpp", extra);
  }
  // Also reached when the asker was the only peer found.
  co_return Out(NetworkResult<void>::no_connection(IoError::other("could not redirect, no peers were reachable")));
}

boost::asio::awaitable<Out> process_validate_dial_info(NetworkStatementServices& services,
                                                       NetworkStatementMessage message) {
  auto checked = check_validate_dial_info(services, std::move(message));
  if (!checked.is_value()) co_return Out(checked.template cast<void>());
  co_return co_await serve_validate_dial_info(services, std::move(*checked));
}

NetworkResult<NetworkSignal> check_signal_statement(const NetworkStatementServices& services,
                                                    NetworkStatementMessage message) {
  using Checked = NetworkResult<NetworkSignal>;
  const auto& header = message.header;
  const PeerInfoPtr own = services.published_peer_info(header.routing_domain);
  // Tested before the header kind, the reverse of check_validate_dial_info: a routed signal to a
  // node without the capability is told "unavailable", not "invalid".
  if (!own || !has_capability(*own, CAP_SIGNAL)) return Checked::service_unavailable("signal is not available");
  if (header.kind != NetworkStatementHeader::Kind::Direct) return Checked::invalid_message("signal must be direct");
  if (message.operation_kind != NetworkOperationKind::Statement || !message.statement) {
    return Checked::invalid_message("not a statement");
  }
  auto* sig = std::get_if<RPCOperationSignal>(&message.statement->detail.value);
  if (!sig) return Checked::invalid_message("not a signal");

  NetworkSignal signal;
  if (auto* hp = std::get_if<SignalInfoHolePunch>(&sig->signal_info.value)) {
    signal.kind = NetworkSignal::Kind::HolePunch;
    signal.receipt = std::move(hp->receipt);
    signal.peer_info = hp->peer_info;
    signal.opt_dial_info = hp->opt_dial_info;
  } else {
    // Anything but a hole punch is taken as a reverse connect; std::get throws if the variant
    // holds some other alternative, so a new signal kind needs its own branch above.
    auto& rc = std::get<SignalInfoReverseConnect>(sig->signal_info.value);
    signal.kind = NetworkSignal::Kind::ReverseConnect;
    signal.receipt = std::move(rc.receipt);
    signal.peer_info = rc.peer_info;
  }
  // The peer info names whom this node connects or punches to: only the sender may ask that for
  // itself, or anyone could aim this node's traffic at a third node. Its signatures were checked
  // against its node ids when the statement was read; only node ids that signed it are listed.
  const bool own_peer_info =
      signal.peer_info && std::find(signal.peer_info->node_ids.begin(), signal.peer_info->node_ids.end(),
                                    header.sender_id) != signal.peer_info->node_ids.end();
  // Missing peer info is refused here as well, so a signal that passes has a non-null one.
  if (!own_peer_info) return Checked::invalid_message("signal peer info is not the sender's");
  return Checked::value(std::move(signal));
}

// Only an outer failure changes form; an inner outcome such as Timeout is passed through as a
// successful RPC result.
RPCResult<NetworkResult<void>> signal_outcome(Result<NetworkResult<void>, std::string> handled) {
  if (!handled) return Err(RPCError::network(handled.error()));
  return Out(std::move(*handled));
}

boost::asio::awaitable<Out> handle_signal_statement(NetworkStatementServices& services,
                                                    NetworkStatementMessage message) {
  // Copied first, because the message, header included, is moved into the check on the next line
  // and the flow is needed after it.
  const Flow flow = message.header.flow;
  auto checked = check_signal_statement(services, std::move(message));
  if (!checked.is_value()) co_return Out(checked.template cast<void>());
  auto handled = co_await services.network_manager().handle_signal(std::move(*checked), flow);
  co_return signal_outcome(std::move(handled));
}

}  // namespace brisel
