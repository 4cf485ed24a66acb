// The dial-info validation call: a fresh single-shot receipt goes to a peer in a ValidateDialInfo
// statement, and the dial info counts as working only when the receipt comes back out of band.
#include <fmt/format.h>

#include "brisel-core/src/component_lookup.hpp"
#include "brisel-core/src/routing_table/types/node_debug.hpp"
#include "brisel-core/src/rpc_processor/rpc_node_services.hpp"
#include "brisel-core/src/rpc_processor/rpc_processor.hpp"
#include "brisel-tools/src/timeout.hpp"

namespace brisel {

namespace {

// Tests whether a dial info works by asking a peer to use it. The call registers a receipt, sends
// it with the dial info in a statement, then waits for the receipt's event until it arrives,
// expires or shutdown begins. True and false are verdicts on the dial info; an error means that no
// verdict was reached. The receipt must exist before the statement goes out, because the peer may
// return it at once. The text helper words a failed send for the debug log.
std::string receipt_outcome_text(const NetworkResult<void>& r) {
  std::string payload;
  // An I/O error carries its own description; the other kinds fall back to the result's text.
  if (const IoError* e = r.io_error()) {
    payload = e->to_string();
  } else {
    payload = std::string(r.text());
  }
  switch (r.kind()) {
    case NetworkResultKind::Timeout: return "Timeout";
    case NetworkResultKind::ServiceUnavailable: return fmt::format("ServiceUnavailable({})", payload);
    case NetworkResultKind::NoConnection: return fmt::format("No connection({})", payload);
    case NetworkResultKind::AlreadyExists: return fmt::format("Already exists({})", payload);
    case NetworkResultKind::InvalidMessage: return fmt::format("Invalid message({})", payload);
    case NetworkResultKind::Value: break;
  }
  return "Value";
}

}  // namespace

boost::asio::awaitable<RPCResult<bool>> RPCProcessor::rpc_call_validate_dial_info(RPCNodeRefPtr peer,
                                                                                DialInfo dial_info, bool redirect) {
  auto entered = enter();
  if (!entered) co_return Err(std::move(entered.error()));
  // Fetched before anything is sent, so that the wait at the end can be broken off by shutdown. No
  // token means the processor is not running, which the caller may retry.
  auto stop = startup_context_->startup_lock.stop_token();
  if (!stop) co_return Err(RPCError::try_again("not started up"));
  auto network = required_component_as<RPCNetworkAccess>(registry());
  // Milliseconds to microseconds, widened to 64 bits before multiplying so that a large setting
  // cannot wrap: 5000 ms becomes 5000000.
  const TimestampDuration receipt_time = std::uint64_t{dht_.validate_dial_info_receipt_time_ms} * 1000;

  // Only a receipt arriving over the protocol being checked says that protocol's dial info works.
  auto receipt = co_await network->new_single_shot_receipt(receipt_time, Bytes{}, dial_info_protocol_type(dial_info));
  if (!receipt) co_return Err(RPCError::internal(receipt.error()));
  // The receipt's bytes go into the statement, while its event stays here to be awaited after the
  // send.
  auto detail = RPCOperationValidateDialInfo::create(dial_info, receipt->receipt, redirect);
  if (!detail) co_return Err(std::move(detail.error()));
  RPCStatement validate{RPCStatementDetail{std::move(*detail)}};

  // Straight to the peer, over the dial info's address type only, preferring ordered protocols.
  const AddressType address_type = dial_info_socket_address(dial_info).address.type;
  auto filtered = peer->with_filter(RoutingDomainSet::all(), ProtocolTypeSet::all(),
                                    AddressTypeSet::from_bits(AddressTypeSet::bit(address_type)),
                                    Sequencing::PreferOrdered);
  std::string extra;
  // The text is built only when the debug target is on, since formatting the peer and dial info is
  // wasted work otherwise. It gives the receipt's length, not its bytes.
  if (log_enabled(LogLevel::Debug, kNetworkResultTarget)) {
    extra = fmt::format(": peer={} statement=RPCStatement {{ detail: ValidateDialInfo {{ dial_info: {}, receipt: "
                        "<{} bytes>, redirect: {} }} }}",
                        peer->debug_string(), dial_info_to_string(dial_info), receipt->receipt.size(), redirect);
  }
  Destination destination = Destination::direct(std::move(filtered), Sequencing::PreferOrdered);
  auto sent = co_await statement(std::move(destination), std::move(validate));
  if (!sent) co_return Err(std::move(sent.error()));
  // A statement that did not go out cannot bring the receipt back, so the call answers false at
  // once instead of waiting for the expiry.
  if (!sent->is_value()) {
    BRISEL_DEBUG(kRpcTarget, "{} at rpc_processor/rpc_validate_dial_info@55:9 in RPCProcessor::rpc_call_validate_dial_info{}",
                 receipt_outcome_text(*sent), extra);
    co_return false;
  }

  // Two layers come back: the outer one fails when shutdown ends the wait, the inner one is empty
  // when the receipt ended without an event.
  auto event = co_await timeout_at_stop_token(*stop, receipt->event.recv());
  if (!event) co_return Err(RPCError::try_again("not started up"));
  // The receipt manager always completes the record; one dropped unanswered counts as cancelled.
  const ReceiptEvent e = *event ? **event : ReceiptEvent::Cancelled;
  switch (e) {
    case ReceiptEvent::ReturnedOutOfBand:
      BRISEL_DEBUG(kRpcTarget, "validate_dial_info receipt returned");
      co_return true;
    // The receipt did come back, but by a path that does not use the dial info under test, so it
    // proves nothing about it and counts as false.
    case ReceiptEvent::ReturnedInBand:
    case ReceiptEvent::ReturnedSafety:
    case ReceiptEvent::ReturnedPrivate:
      BRISEL_DEBUG(kRpcTarget, "validate_dial_info receipt should be returned out-of-band");
      co_return false;
    // Expiry is a verdict too: the peer had the full receipt time and nothing arrived.
    case ReceiptEvent::Expired:
      BRISEL_DEBUG(kRpcTarget, "validate_dial_info receipt expired");
      co_return false;
    case ReceiptEvent::Cancelled: break;
  }
  // Only a cancelled receipt leads here. It says nothing about the dial info, so it is an error
  // and not false.
  co_return Err(RPCError::internal("receipt was dropped before expiration"));
}

}  // namespace brisel
