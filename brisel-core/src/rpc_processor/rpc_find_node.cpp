// FindNode: the peers this node knows closest to a coordinate, and the outbound question. A short
// question draws an answer of up to 20 peer infos, to a source address that UDP lets anyone
// forge: answers are limited per source address and overall, beyond which the question goes
// unanswered, and to an address not known to be the asker's the list is cut to fit a few times
// the question's size.
#include <fmt/format.h>

#include "brisel-core/src/types/key_text.hpp"
#include "brisel-core/src/component_lookup.hpp"
#include "brisel-core/src/crypto/compression.hpp"
#include "brisel-core/src/crypto/envelope/envelope.hpp"
#include "brisel-core/src/rpc_processor/rpc_processor.hpp"
#include "brisel-core/src/rpc_processor/rpc_spawn.hpp"

namespace brisel {
namespace {

// About what a peer adds to an answer's encoding: its node info message and its signatures.
std::size_t peer_weight(const PeerInfoPtr& peer) {
  return peer ? peer->node_info_message.size() + 96 * peer->signatures.size() : 0;
}

}  // namespace

std::size_t find_node_peers_within(const std::vector<std::size_t>& weights, std::size_t max_envelope,
                                   const std::function<std::optional<std::size_t>(std::size_t)>& envelope) {
  const std::size_t n = weights.size();
  auto fits = [&](std::size_t k) {
    const auto size = envelope(k);
    return size && *size <= max_envelope;
  };
  if (n == 0) return 0;
  const auto all = envelope(n);
  // Nothing to measure by when the whole answer cannot be made: its making reports why.
  if (!all || *all <= max_envelope) return n;
  const auto none = envelope(0);
  if (!none || *none > max_envelope) return 0;
  // Between none and all the envelope grows about as the peers' encodings do: they compress alike.
  std::size_t total = 0;
  for (const std::size_t w : weights) total += w;
  const std::size_t grown = *all > *none ? *all - *none : 0;
  std::size_t k = 0;
  std::size_t weight = 0;
  auto estimate = [&](std::size_t with) { return *none + (total == 0 ? 0 : grown * with / total); };
  while (k < n && estimate(weight + weights[k]) <= max_envelope) weight += weights[k++];
  // The estimate lands on the boundary or next to it: one measure tells the side, one more settles it.
  if (k == n) --k;
  if (k == 0 || fits(k)) {
    while (k + 1 < n && fits(k + 1)) ++k;
    return k;
  }
  // Down to the longest that fits, none at the least (measured above).
  while (k > 0) {
    --k;
    if (k == 0 || fits(k)) break;
  }
  return k;
}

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
  // A UDP source is only its datagram's claim: forged ones spend a rate of their own, and the
  // askers shown to be at theirs are answered whatever they send.
  RateWindowLimiter& limiter = source_shown(direct) ? find_node_limiter_ : unshown_find_node_limiter_;
  if (!limiter.allow(source)) {
    BRISEL_DEBUG(kRpcTarget, "find node answer dropped for {}: over the answer rate ({} dropped so far)", source,
                 limiter.refused());
    co_return NetworkResult<void>::value();
  }
  auto table = required_component_as<RPCRoutingTableAccess>(registry());
  auto peers = table->find_closest_peers(direct.routing_domain, find_node_q->hash_coordinate, find_node_q->capabilities);
  PeerInfoList listed(std::move(peers));
  // To an address not known to be the asker's, the answer lists only as many of the closest peers
  // as fit a few times the question's size: cut before the answer is rendered, measured as it
  // leaves (unsigned, with this node's peer info as the answer carries it).
  if (const auto bound = unverified_answer_bound(message); bound && !listed.empty()) {
    if (auto dest = reply_destination(message); dest.is_value()) {
      const SenderPeerInfo spi = destination_sender_peer_info(registry(), *dest);
      auto envelope = [&](std::size_t k) -> std::optional<std::size_t> {
        auto cut = RPCOperationFindNodeA::create(PeerInfoList(listed.begin(), listed.begin() + static_cast<std::ptrdiff_t>(k)));
        if (!cut) return std::nullopt;
        auto data = encode_operation_to_bytes(
            RPCOperation{message.operation.op_id, spi, RPCOperationKind{RPCAnswer{RPCAnswerDetail{std::move(*cut)}}}});
        if (!data) return std::nullopt;
        auto body = signed_operation_to_bytes(SignedOperation{std::move(*data), std::nullopt});
        if (!body) return std::nullopt;
        return ENV0_MIN_ENVELOPE_SIZE + compress_prepend_size(*body).size();
      };
      std::vector<std::size_t> weights;
      weights.reserve(listed.size());
      for (const auto& p : listed) weights.push_back(peer_weight(p));
      listed.resize(find_node_peers_within(weights, *bound, envelope));
    }
  }
  auto find_node_a = RPCOperationFindNodeA::create(listed);
  if (!find_node_a) co_return Err(std::move(find_node_a.error()));
  RPCAnswer answer{RPCAnswerDetail{std::move(*find_node_a)}};
  // Should the cut still leave it too large, one peer fewer at each try.
  SmallerAnswer smaller = [listed = std::move(listed)]() mutable -> std::optional<RPCAnswer> {
    if (listed.empty()) return std::nullopt;
    listed.pop_back();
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
