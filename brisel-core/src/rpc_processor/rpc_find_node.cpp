// FindNode: the peers this node knows closest to a coordinate, and the outbound question. A short
// question draws an answer of up to 20 peer infos, to a source address that UDP lets anyone
// forge: answers are limited per source address and overall, beyond which the question goes
// unanswered.
#include <fmt/format.h>

#include "brisel-core/src/types/key_text.hpp"
#include "brisel-core/src/component_lookup.hpp"
#include "brisel-core/src/rpc_processor/rpc_processor.hpp"
#include "brisel-core/src/rpc_processor/rpc_spawn.hpp"

namespace brisel {

boost::asio::awaitable<RPCResult<NetworkResult<void>>> RPCProcessor::process_find_node_q(RPCMessage message) {
  if (std::holds_alternative<RPCMessageHeaderDetailPrivateRouted>(message.header.detail)) {
    co_return NetworkResult<void>::invalid_message("not processing find node request over private route");
  }
  const auto* question = std::get_if<RPCQuestion>(&message.operation.kind.value);
  if (!question) co_return Err(RPCError::internal("not a question"));
  const auto* find_node_q = std::get_if<RPCOperationFindNodeQ>(&question->detail.value);
  if (!find_node_q) co_return Err(RPCError::internal("not a findnode question"));

  const RPCMessageHeaderDetailDirect& direct = direct_detail(message.header.detail);
  const std::string source = direct.flow.remote.socket_address.address.to_string();
  if (!find_node_limiter_.allow(source)) {
    BRISEL_DEBUG(kRpcTarget, "find node answer dropped for {}: over the answer rate ({} dropped so far)", source,
                 find_node_limiter_.refused());
    co_return NetworkResult<void>::value();
  }
  auto table = required_component_as<RPCRoutingTableAccess>(registry());
  auto peers = table->find_closest_peers(direct.routing_domain, find_node_q->hash_coordinate, find_node_q->capabilities);
  PeerInfoList listed(std::move(peers));
  auto find_node_a = RPCOperationFindNodeA::create(listed);
  if (!find_node_a) co_return Err(std::move(find_node_a.error()));
  RPCAnswer answer{RPCAnswerDetail{std::move(*find_node_a)}};
  // To an address not known to be the asker's, the answer lists only as many of the closest peers
  // as fit a few times the question's size: a quarter fewer at each try.
  SmallerAnswer smaller = [listed = std::move(listed)]() mutable -> std::optional<RPCAnswer> {
    if (listed.empty()) return std::nullopt;
    listed.resize(listed.size() - std::max<std::size_t>(1, listed.size() / 4));
    auto fewer = RPCOperationFindNodeA::create(listed);
    if (!fewer) return std::nullopt;
    return RPCAnswer{RPCAnswerDetail{std::move(*fewer)}};
  };
  co_return co_await answer_checked(std::move(message), std::move(answer), std::nullopt, false, std::move(smaller));
}

boost::asio::awaitable<RPCResult<NetworkResult<FindNodeAnswer>>> RPCProcessor::rpc_call_find_node(
    Destination destination, HashCoordinate hash_coordinate, std::vector<Capability> capabilities) {
  auto entered = enter();
  if (!entered) co_return Err(std::move(entered.error()));
  // Its own task: a caller that stops waiting leaves the exchange to finish, so that a late
  // answer is still matched and counted.
  auto body = find_node_call_body(std::move(destination), std::move(hash_coordinate), std::move(capabilities));
  auto spawned = rpc_spawn_and_await<NetworkResult<FindNodeAnswer>>(std::move(*entered), std::move(body), run_stop_token());
  co_return co_await std::move(spawned);
}

boost::asio::awaitable<RPCResult<NetworkResult<FindNodeAnswer>>> RPCProcessor::find_node_call_body(
    Destination destination, HashCoordinate hash_coordinate, std::vector<Capability> capabilities) {
  using Out = NetworkResult<FindNodeAnswer>;
  if (std::holds_alternative<DestinationPrivateRoute>(destination.value)) {
    co_return Err(RPCError::internal("Never send find node requests over private routes"));
  }
  auto find_node_q = RPCOperationFindNodeQ::create(hash_coordinate, capabilities);
  if (!find_node_q) co_return Err(std::move(find_node_q.error()));
  auto respond_to = co_await reply_target_for_destination(registry(), destination);
  if (!respond_to) co_return Err(std::move(respond_to.error()));
  if (!respond_to->is_value()) co_return respond_to->template cast<FindNodeAnswer>();

  // Composed only for a line that shows it: the destination's alternate form costs as much as the
  // question's coding.
  QuestionText label = QuestionText::deferred([hash_coordinate, destination] {
    return fmt::format("FindNode(node_id={}) => {}", typed_key_display(hash_coordinate), destination_display(destination, true));
  });
  // Built apart: an aggregate temporary inside the awaited call is destroyed twice by the compiler
  // in use.
  RPCQuestion q{std::move(**respond_to), RPCQuestionDetail{std::move(*find_node_q)}};
  auto sent = co_await question(std::move(destination), std::move(q));
  if (!sent) co_return Err(std::move(sent.error()));
  if (!sent->is_value()) co_return sent->template cast<FindNodeAnswer>();
  auto waited = co_await wait_for_reply(std::move(**sent), std::move(label));
  if (!waited) co_return Err(std::move(waited.error()));
  if (!waited->is_value()) co_return waited->template cast<FindNodeAnswer>();

  const auto* a = std::get_if<RPCAnswer>(&(*waited)->value.operation.kind.value);
  if (!a) co_return Out::invalid_message("not an answer");
  const auto* find_node_a = std::get_if<RPCOperationFindNodeA>(&a->detail.value);
  if (!find_node_a) co_return Out::invalid_message("not a find_node answer");
  FindNodeAnswer out{(*waited)->latency, std::vector<PeerInfoPtr>(find_node_a->peers.begin(), find_node_a->peers.end())};
  for (const auto& peer : out.peers) {
    for (const auto& wanted : capabilities) {
      const auto& offered = peer->node_info.capabilities;
      if (std::find(offered.begin(), offered.end(), wanted) == offered.end()) {
        co_return Out::invalid_message("find_node response does not meet peer criteria");
      }
    }
  }
  co_return Out::value(std::move(out));
}

}  // namespace brisel
