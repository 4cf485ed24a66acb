// AppCall and AppMessage: opaque application payloads, taken only over routes (never from a
// directly known sender) and only by a node that publishes "APPM". An app call's wait for the
// application runs off the RPC worker, and at most 64 wait at once: a peer cannot hold every
// worker with calls nobody answers.
#include <fmt/format.h>

#include "brisel-core/src/types/key_text.hpp"
#include "brisel-core/src/component_lookup.hpp"
#include "brisel-core/src/events/brisel_update.hpp"
#include "brisel-core/src/rpc_processor/rpc_processor.hpp"
#include "brisel-tools/src/spawn.hpp"
#include "brisel-tools/src/timeout.hpp"

namespace brisel {

namespace {

constexpr FourCC kCapAppMessage{"APPM"};

struct AppCheck {
  std::optional<RouteId> route_id;
};

// The checks both handlers make first: the capability, then the private route the message came
// over. A non-value result is the refusal.
NetworkResult<AppCheck> app_common_checks(const BriselComponentRegistry& registry, const MessageHeader& header,
                                          std::string_view unavailable) {
  auto table = required_component_as<RPCRoutingTableAccess>(registry);
  const RoutingDomain domain = header_routing_domain(header);
  auto own = table->own_peer_info(domain);
  if (!own) return NetworkResult<AppCheck>::service_unavailable(std::string(unavailable));
  const auto& caps = own->node_info.capabilities;
  if (std::find(caps.begin(), caps.end(), kCapAppMessage) == caps.end()) {
    return NetworkResult<AppCheck>::service_unavailable(std::string(unavailable));
  }
  AppCheck out;
  if (const auto* p = std::get_if<RPCMessageHeaderDetailPrivateRouted>(&header.detail)) {
    auto store = table->route_store();
    auto id = store ? store->lookup_route_id_by_key(p->private_route) : std::nullopt;
    if (!id) {
      return NetworkResult<AppCheck>::invalid_message(
          fmt::format("private route does not exist for key: {}", typed_key_display(p->private_route)));
    }
    out.route_id = std::move(*id);
  }
  return NetworkResult<AppCheck>::value(std::move(out));
}

// A sender the table knows: its node id of the envelope's crypto kind (a broken invariant when
// it has none).
bool has_direct_sender(const RPCMessage& message) { return message.opt_sender_nr != nullptr; }

// The sources a waiting call counts against: the address block and the node that delivered it,
// and the sender's safety route.
std::vector<std::string> app_call_sources(const MessageHeader& header) {
  const auto& direct = direct_detail(header.detail);
  std::vector<std::string> out{"block " + sender_address_block(header.detail),
                               "node " + typed_key_display(direct.envelope.sender_id())};
  std::visit(
      [&](const auto& d) {
        if constexpr (!std::is_same_v<std::decay_t<decltype(d)>, RPCMessageHeaderDetailDirect>) {
          out.push_back("route " + typed_key_display(d.remote_safety_route));
        }
      },
      header.detail);
  return out;
}

}  // namespace

boost::asio::awaitable<RPCResult<NetworkResult<void>>> RPCProcessor::process_app_call_q(RPCMessage message) {
  auto checked = app_common_checks(registry(), message.header, "app call is not available");
  if (!checked.is_value()) co_return checked.template cast<void>();
  const auto* question = std::get_if<RPCQuestion>(&message.operation.kind.value);
  if (!question) co_return Err(RPCError::internal("not a question"));
  const auto* app_call_q = std::get_if<RPCOperationAppCallQ>(&question->detail.value);
  if (!app_call_q) co_return Err(RPCError::internal("not an appcall question"));
  if (has_direct_sender(message)) {
    co_return NetworkResult<void>::invalid_message(
        "Direct BareNodeId senders are not allowed for AppCall when footgun is disabled");
  }
  auto entered = enter();
  if (!entered) co_return Err(std::move(entered.error()));
  // Counted before the waiter exists, so that two workers cannot both take the 64th place; one
  // source may hold only its share, so fresh node ids from one host cannot take every place.
  const auto sources = app_call_sources(message.header);
  if (!app_call_places_.take(sources)) co_return Err(RPCError::ignore("too many pending app calls"));
  const std::uint64_t call_id = message.operation.op_id;
  // The call id is the sender's choice: a repeat of one still waiting is refused (and counted by
  // the table), so that it can neither take the earlier call's reply nor end its wait.
  auto added = waiting_app_call_table_.try_add_op_waiter(call_id, nullptr);
  if (!added) {
    app_call_places_.release(sources);
    BRISEL_DEBUG(kRpcTarget, "App call id {} is already waiting: repeat refused", call_id);
    co_return Err(RPCError::ignore("app call id already waiting"));
  }
  auto handle = std::move(*added);
  if (auto update = registry().update_callback()) {
    update(BriselUpdate{BriselAppCall{std::nullopt, checked->route_id, app_call_q->message, call_id}});
  }
  // The worker goes back to the queue; the wait and the answer go on in a task of their own that
  // holds the processor's entry, so that shutdown waits for it.
  spawn_detached(finish_app_call(std::move(message), std::move(handle), std::move(*entered)));
  co_return NetworkResult<void>::value();
}

boost::asio::awaitable<void> RPCProcessor::finish_app_call(RPCMessage message, AppCallWaiter::OperationWaitHandle handle,
                                                           StartupLockEnterGuard entered) {
  struct Release {
    HeldPlaces& places;
    std::vector<std::string> sources;
    ~Release() { places.release(sources); }
  } release{app_call_places_, app_call_sources(message.header)};
  const std::uint64_t call_id = message.operation.op_id;
  // Shutdown does not wait out the application: the processor's stop ends the wait.
  auto stop = startup_context_->startup_lock.stop_token();
  auto raced = co_await timeout_at_stop_token(stop.value_or(StopToken{}),
                                              waiting_app_call_table_.wait_for_op(std::move(handle), timeout()));
  if (!raced) {
    BRISEL_DEBUG(kRpcTarget, "App call {} ended by shutdown", call_id);
    co_return;
  }
  auto waited = std::move(*raced);
  if (!waited) {
    BRISEL_DEBUG(kRpcTarget, "App call {} ended: {}", call_id, waited.error().to_string());
    co_return;
  }
  if (!waited->is_value()) {
    BRISEL_DEBUG(kRpcTarget, "App call timed out for id {}", call_id);
    co_return;
  }
  auto app_call_a = RPCOperationAppCallA::create(std::move((*waited)->value));
  if (!app_call_a) {
    BRISEL_DEBUG(kRpcTarget, "App call {} not answered: {}", call_id, app_call_a.error().to_string());
    co_return;
  }
  RPCAnswer answer{RPCAnswerDetail{std::move(*app_call_a)}};
  auto sent = co_await this->answer(std::move(message), std::move(answer));
  if (!sent) BRISEL_DEBUG(kRpcTarget, "App call {} answer failed: {}", call_id, sent.error().to_string());
  (void)entered;
}

RPCResult<void> RPCProcessor::app_call_reply(std::uint64_t call_id, Bytes message) {
  return waiting_app_call_table_.complete_op_waiter(call_id, std::move(message));
}

boost::asio::awaitable<RPCResult<NetworkResult<void>>> RPCProcessor::process_app_message(RPCMessage message) {
  auto checked = app_common_checks(registry(), message.header, "app message is not available");
  if (!checked.is_value()) co_return checked.template cast<void>();
  const auto* statement = std::get_if<RPCStatement>(&message.operation.kind.value);
  if (!statement) co_return Err(RPCError::internal("not a statement"));
  const auto* app_message = std::get_if<RPCOperationAppMessage>(&statement->detail.value);
  if (!app_message) co_return Err(RPCError::internal("not an app message"));
  if (has_direct_sender(message)) {
    co_return NetworkResult<void>::invalid_message(
        "Direct BareNodeId senders are not allowed for AppMessage when footgun is disabled");
  }
  if (auto update = registry().update_callback()) {
    update(BriselUpdate{BriselAppMessage{std::nullopt, checked->route_id, app_message->message}});
  }
  co_return NetworkResult<void>::value();
}

}  // namespace brisel
