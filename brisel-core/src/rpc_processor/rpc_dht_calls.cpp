// The outbound DHT calls to one node: InspectValue, TransactBegin, TransactCommand and WatchValue,
// on one frame (start-up guard, private-route refusal, the target's node id of the key's kind,
// respond-to, question, reply wait, answer kind, closer peers).
#include "brisel-core/src/rpc_processor/rpc_dht_calls.hpp"

#include <atomic>
#include <exception>
#include <limits>
#include <memory>
#include <optional>

#include <boost/asio/this_coro.hpp>
#include <boost/system/system_error.hpp>

#include <fmt/format.h>

#include "brisel-core/src/component_lookup.hpp"
#include "brisel-core/src/logging/log_key.hpp"
#include "brisel-core/src/routing_table/types/hash_coordinate.hpp"
#include "brisel-core/src/rpc_processor/rpc_processor.hpp"
#include "brisel-core/src/rpc_processor/rpc_spawn.hpp"
#include "brisel-core/src/storage_manager/types/value_text.hpp"
#include "brisel-core/src/types/descriptor_markers.hpp"
#include "brisel-core/src/types/key_text.hpp"
#include "brisel-tools/src/gcc_false_positive.hpp"

namespace brisel {
namespace {

// Each rpc_call_ method takes the start-up entry and a sending hold, then spawns its _call_body as
// a task. The body checks its arguments, builds the question with the context its answer will be
// held to, and hands both to dht_question_exchange, which sends, waits and may ask a second time.
// Back in the body, the answer must be of the matching kind and pass that call's own checks before
// it becomes a CallAnswer with latency and reply context. Failures travel on two levels: an outer
// Err for a local error, and a non-value NetworkResult for a refusal. The calls share the
// wind-down holds and the per-kind counters of sent questions.
constexpr std::size_t kSeqsPerLine = 32;

// The test subtracts from the maximum, which cannot wrap, where adding first would. With b = 3, an
// a of max - 1 is above max - 3 and gives max; a wrapped sum would give 1, an expiration long
// past.
std::uint64_t dht_saturating_add(std::uint64_t a, std::uint64_t b) {
  return a > std::numeric_limits<std::uint64_t>::max() - b ? std::numeric_limits<std::uint64_t>::max() : a + b;
}

// T cannot be deduced from the arguments, so callers name their reply type, as in
// call_failed<Reply>. The error becomes the outer Err, not a refusal by the network.
template <class T>
RPCResult<NetworkResult<T>> call_failed(std::string_view log_key, RPCError error) {
  // Logged before the move below, which may leave the error empty.
  BRISEL_DEBUG_K(kRpcTarget, log_key, "{}", error);
  return Err(std::move(error));
}

// The leading space belongs to the part itself, so that a null value leaves no gap in the line it
// is put into.
std::string dht_value_part(const std::shared_ptr<const SignedValueData>& value) {
  // g++ 12 reads libstdc++'s insert at the front ("text" + a temporary string) as an overlapping copy.
  BRISEL_GCC_FALSE_POSITIVE_BEGIN("-Wrestrict")
  return value ? " " + signed_value_data_text(*value) : std::string();
  BRISEL_GCC_FALSE_POSITIVE_END
}

}  // namespace

std::string_view transact_descriptor_mode_text(const TransactDescriptorMode& mode) {
  switch (mode.kind) {
    case TransactDescriptorMode::Kind::Want: return descriptor_mode_marker(DescriptorMarkerMode::Want);
    case TransactDescriptorMode::Kind::Have: return descriptor_mode_marker(DescriptorMarkerMode::Have);
    case TransactDescriptorMode::Kind::Send: return descriptor_mode_marker(DescriptorMarkerMode::Send);
  }
  // Reached only by a kind outside the three above. With no default case, the compiler can warn
  // when a new kind has no text.
  return "";
}

// The question line and the answer line of a TransactCommand both print these words, so the two
// can be matched by eye. The results view string literals and stay valid for the whole run.
std::string_view transact_command_text(DHTTransactCommand command) {
  switch (command) {
    case DHTTransactCommand::End: return "end";
    case DHTTransactCommand::Commit: return "commit";
    case DHTTransactCommand::Rollback: return "rollback";
    case DHTTransactCommand::Get: return "get";
    case DHTTransactCommand::Set: return "set";
  }
  return "";
}

// The span is counted from when the node is taken to have answered: half the round trip after the
// send. A duration of 60000 sent at 1000 with a latency of 201 gives 60000 + 1000 + 100 = 61100.
// All three must be in the same unit, and a sum that would overflow stays at the maximum.
Timestamp dht_answer_expiration(TimestampDuration duration, Timestamp send_ts, TimestampDuration latency) {
  // A zero duration stays zero instead of becoming the estimated answer time, so a caller can tell
  // "no span" from a real expiration.
  if (duration == 0) return 0;
  return dht_saturating_add(duration, dht_saturating_add(send_ts, latency / 2));
}

// A subkey without a sequence number prints as "-", which keeps the positions readable: 5, none, 7
// gives "[5,-,7]". An empty list gives "[]".
std::string format_seq_list(const ValueSeqNumList& seqs) {
  auto entry = [](const std::optional<ValueSeqNum>& s) { return s ? std::to_string(*s) : std::string("-"); };
  std::string out = "[";
  // Up to 32 entries stay on one line. With 33 the list breaks into indented rows, here one of 32
  // and one of 1.
  if (seqs.size() <= kSeqsPerLine) {
    for (std::size_t i = 0; i < seqs.size(); ++i) {
      if (i) out += ",";
      out += entry(seqs[i]);
    }
    return out + "]";
  }
  out += "\n";
  for (std::size_t i = 0; i < seqs.size(); ++i) {
    if (i % kSeqsPerLine == 0) out += "    ";
    out += entry(seqs[i]);
    // The comma follows each entry but the last, also at the end of a row, so entry 31 of 33 ends
    // with a comma and then the line break.
    if (i + 1 < seqs.size()) out += ",";
    // The second condition ends a short last row, so that the bracket stands on a line of its own.
    // With 64 entries both conditions hold at the last one, and still one line break is written.
    if ((i + 1) % kSeqsPerLine == 0 || i + 1 == seqs.size()) out += "\n";
  }
  return out + "]";
}

std::string peer_ids_pretty_list(const PeerInfoList& peers, const CryptoKind& kind) {
  std::vector<std::string> ids;
  for (const auto& pi : peers) {
    // A peer without an id of this kind is left out, so the list can be shorter than the peer
    // count logged beside it.
    if (auto id = typed_key_group_get(pi->node_ids, kind)) ids.push_back(typed_key_display(*id));
  }
  if (ids.empty()) return "[]";
  std::string out = "[\n";
  for (const auto& id : ids) out += "    \"" + id + "\",\n";
  return out + "]";
}

// ---- closer peers ----

NetworkResult<std::vector<PeerInfoPtr>> RPCRoutingTableAccess::find_closer_peers(
    RoutingDomain domain, const HashCoordinate& key, const std::vector<Capability>& capabilities) const {
  using Out = NetworkResult<std::vector<PeerInfoPtr>>;
  // Without an own id of the key's kind there is no distance of this node to compare with. This
  // comes back as a refusal, not as an error.
  const auto own = own_node_id(key.kind);
  if (!own) return Out::invalid_message("unsupported cryptosystem in key");
  const auto own_distance = distance(own->value.view(), key.value.view());
  std::vector<PeerInfoPtr> out;
  for (auto& pi : find_closest_peers(domain, key, capabilities)) {
    auto id = typed_key_group_get(pi->node_ids, key.kind);
    // Strictly closer: with an own distance of 5, peers at 3, 5 and 7 leave only the one at 3.
    // Peers without an id of the key's kind are skipped, and the order of find_closest_peers is
    // kept.
    if (id && distance(id->value.view(), key.value.view()) < own_distance) out.push_back(std::move(pi));
  }
  return Out::value(std::move(out));
}

// The answering node is `far` and the record key is `near`. The result has three outcomes: Err
// when ids of the key's kind are missing or the two kinds differ, false at the first peer farther
// from the key than the answering node, and true otherwise, also for an empty list. One bad peer
// is enough to fail the whole list.
Result<bool, std::string> RPCRoutingTableAccess::check_closer_peers(const HashCoordinate& far, const HashCoordinate& near,
                                                                    const std::vector<PeerInfoPtr>& peers) const {
  if (far.kind != near.kind) return Err(std::string("keys all need the same cryptosystem"));
  const auto d_far = distance(far.value.view(), near.value.view());
  for (const auto& pi : peers) {
    auto id = typed_key_group_get(pi->node_ids, near.kind);
    if (!id) return Err(std::string("peers need to have a key with the same cryptosystem"));
    const auto d_near = distance(near.value.view(), id->value.view());
    // Equal distance passes here, unlike in find_closer_peers: with d_far at 10, peers at 4 and 10
    // are accepted and one at 12 is not.
    if (d_far < d_near) {
      BRISEL_WARN("rtab", "peer: {}\nnear (key): {}\nfar (self): {}\n    d_near: {}\n     d_far: {}\n       cmp: Greater",
                  typed_key_display(*id), coordinate_text(near.value.view()), coordinate_text(far.value.view()),
                  coordinate_text(d_near.bytes), coordinate_text(d_far.bytes));
      return false;
    }
  }
  return true;
}

// ---- the frame ----

namespace {
// A cancellation filter that lets nothing through and notes that a cancellation came.
struct HoldBackCancellation {
  std::atomic<bool>* came;
  boost::asio::cancellation_type operator()(boost::asio::cancellation_type type) const {
    // The return value tells Asio which cancellation may pass on, and here that is none. The flag
    // is then the only trace of the request, and dht_question_exchange reads it after the send to
    // raise the cancellation late.
    if (type != boost::asio::cancellation_type::none) came->store(true);
    return boost::asio::cancellation_type::none;
  }
};
}  // namespace

// Finds the id that the answer's peers are later measured against, before anything is sent. The
// refusal text comes from the caller, so that the error names the call that was tried.
RPCResult<NodeId> RPCProcessor::dht_target_node_id(const Destination& destination, const CryptoKind& kind,
                                                   std::string_view private_route_refusal) {
  auto ids = destination_node_ids(destination);
  // A private route is refused even if ids could be had for it. The test for missing ids comes
  // along because the lookup below dereferences them.
  if (!ids || std::holds_alternative<DestinationPrivateRoute>(destination.value)) {
    return Err(RPCError::internal(std::string(private_route_refusal)));
  }
  auto id = typed_key_group_get(*ids, kind);
  // A node without an id of the key's kind could not have its returned peers checked by distance,
  // so the call ends here as a local error.
  if (!id) return Err(RPCError::internal("No node id for crypto kind"));
  return *id;
}

namespace {

// Whether a question went straight to its node over UDP (no route, no relay): the one kind of
// exchange a short answer asking for a stream comes back on.
bool went_direct_over_udp(const WaitableReplyContext& ctx) {
  // One route reference is enough to rule the exchange out, whether the route carried the question
  // or is to carry the reply.
  if (ctx.opt_safety_route_ref || ctx.opt_remote_private_route_ref || ctx.opt_reply_private_route_ref) return false;
  const auto& nr = ctx.send_data_result.network_result;
  // The protocol is read from the flow the question really left on, not from what the destination
  // asked for. The flow exists only in a value result, hence the order of the test.
  return nr.is_value() && (*nr).flow.remote.protocol_type == ProtocolType::UDP;
}

}  // namespace

boost::asio::awaitable<RPCResult<NetworkResult<DhtExchange>>> RPCProcessor::dht_question_exchange(
    Destination destination, RPCQuestionDetail detail, std::shared_ptr<const QuestionContext> context,
    std::optional<KeyPair> signer, QuestionText question_text, FanoutWindDown::Hold sending,
    std::optional<TimestampDuration> reply_wait) {
  using Out = NetworkResult<DhtExchange>;
  // Let go once the question has left (below), or on any way out before that.
  struct Sent {
    // A reference, so the guard lets go of whatever `sending` holds at the end, including the hold
    // taken anew for a second question. On the usual path release() has already run after the
    // send, so it must accept a hold that was let go before.
    FanoutWindDown::Hold& hold;
    ~Sent() { hold.release(); }
  } sent_guard{sending};
  // The position of the question's kind in the variant picks its counter. It does not change
  // between attempts, so a question asked twice counts twice under the same kind.
  const std::size_t kind = detail.value.index();
  // A node that does not know this one receives at the address its UDP question came from answers
  // a long answer with a short one asking for a stream: the question is asked once more, over one.
  for (int attempt = 0;; ++attempt) {
    // Worked out anew on each pass, because the second one runs with a changed safety selection in
    // the destination.
    auto respond_to = co_await reply_target_for_destination(registry(), destination);
    if (!respond_to) co_return Err(std::move(respond_to.error()));
    if (!respond_to->is_value()) co_return respond_to->template cast<DhtExchange>();
    BRISEL_DEBUG_K(kDhtTarget, log_key(), "{}", question_text);
    // Built apart: an aggregate temporary inside the awaited call is destroyed twice by the compiler
    // in use.
    RPCQuestion q{std::move(**respond_to), detail};
    // A cancellation that comes while the question is being sent waits for the send to end: a
    // send cut off half way may still put the question on the wire, uncounted, and a fanout's lane
    // stopped that way would leave a write arriving after it was known to have ended. The question
    // then goes out whole (or fails) and the cancellation takes effect after it.
    if ((co_await boost::asio::this_coro::cancellation_state).cancelled() != boost::asio::cancellation_type::none) {
      // A cancellation that came before the filter is in place ends the call while nothing has
      // been sent: no question is counted, and the guard above lets go of the hold.
      throw boost::system::system_error(boost::asio::error::operation_aborted);
    }
    // The filter owns nothing (g++ 12 may destroy the copies an awaited operand makes twice): it
    // points into this frame, and is replaced below before the frame can go.
    std::atomic<bool> held_back{false};
    auto shield = boost::asio::this_coro::reset_cancellation_state(HoldBackCancellation{&held_back});
    co_await std::move(shield);
    std::optional<RPCResult<NetworkResult<WaitableReply>>> asked;
    // The exception is kept and thrown again further down, since co_await is not allowed inside a
    // catch handler and the filter has to be replaced first.
    std::exception_ptr failure;
    try {
      auto asking = question(destination, std::move(q), context, signer);
      asked.emplace(co_await std::move(asking));
    } catch (...) {
      failure = std::current_exception();
    }
    // Puts back Asio's default filter, so that the wait for the reply can be cancelled again. It
    // has to come before the rethrow, as the old filter points at a flag that goes with this
    // scope.
    co_await boost::asio::this_coro::reset_cancellation_state();
    if (failure) std::rethrow_exception(failure);
    auto sent = std::move(*asked);
    // Errors and refused sends are not counted. Relaxed order is enough for a plain tally that no
    // other data depends on.
    if (sent && sent->is_value()) dht_questions_sent_[kind].fetch_add(1, std::memory_order_relaxed);
    // The hold covers the send alone and not the wait for the reply, and it is let go after a
    // failed send too.
    sending.release();
    // Placed after the count, so that a question which went out is counted even when its asker has
    // been cancelled in the meantime.
    if (held_back.load()) throw boost::system::system_error(boost::asio::error::operation_aborted);
    if (!sent) co_return Err(std::move(sent.error()));
    if (!sent->is_value()) co_return sent->template cast<DhtExchange>();
    // Has to be set before the wait below takes the reply handle. Without a given wait, the
    // timeout chosen by question() stands.
    if (reply_wait) (*sent)->context.timeout = *reply_wait;
    // Copied because wait_for_reply consumes the original, while the context is still needed for
    // the UDP test and by the caller, who reads the send time from it.
    WaitableReplyContext reply_context = (*sent)->context;
    auto waited = co_await wait_for_reply(std::move(**sent), question_text);
    if (!waited) co_return Err(std::move(waited.error()));
    if (!waited->is_value()) co_return waited->template cast<DhtExchange>();
    auto* answer = std::get_if<RPCAnswer>(&(*waited)->value.operation.kind.value);
    if (!answer) co_return Out::invalid_message("not an answer");
    // Points into this function's own copy of the destination, so the change made below does not
    // reach the caller or its log lines.
    auto* direct = std::get_if<DestinationDirect>(&destination.value);
    // All four must hold: a first attempt, a direct destination given by sequencing and not by a
    // safety route, a question that went out over UDP, and an answer that asks for a stream. The
    // attempt test bounds the loop: a second answer that asks again is handed on as it is.
    if (attempt == 0 && direct && std::holds_alternative<Sequencing>(direct->safety_selection) &&
        went_direct_over_udp(reply_context) && dht_answer_asks_for_stream(answer->detail)) {
      BRISEL_DEBUG_K(kDhtTarget, log_key(), "the answer asks for a stream: asking again over one");
      // The first answer is dropped. Latency and reply context then come from the second exchange
      // alone, so an expiration is counted from the second send.
      direct->safety_selection = Sequencing::EnsureOrdered;
      // The second question leaves like the first: counted while it is being sent.
      sending = FanoutWindDown::hold(fanout_wind_down_);
      continue;
    }
    co_return Out::value(DhtExchange{(*waited)->latency, std::move(reply_context), std::move(answer->detail)});
  }
}

// Empty means the peers passed, so a caller can write the check as a condition that holds only for
// a refusal. Both ways of failing, a missing id and a peer too far away, are reported as an
// invalid message.
std::optional<NetworkResult<void>> RPCProcessor::dht_check_answer_peers(const NodeId& target,
                                                                        const OpaqueRecordKey& key,
                                                                        const PeerInfoList& peers) {
  // Asked first, so that the list text is not composed when the debug line is off.
  if (log_enabled(LogLevel::Debug, kDhtTarget)) {
    BRISEL_DEBUG_K(kDhtTarget, log_key(), "Peers: {}", peer_ids_pretty_list(peers, key.kind));
  }
  auto table = required_component_as<RPCRoutingTableAccess>(registry());
  auto checked = table->check_closer_peers(as_typed_coordinate(target), as_typed_coordinate(key), peers);
  if (!checked) {
    return NetworkResult<void>::invalid_message(fmt::format("missing cryptosystem in peers node ids: {}", checked.error()));
  }
  if (!*checked) return NetworkResult<void>::invalid_message("non-closer peers returned");
  return std::nullopt;
}

// ---- InspectValue ----

boost::asio::awaitable<RPCResult<NetworkResult<CallAnswer<InspectValueReply>>>> RPCProcessor::rpc_call_inspect_value(
    Destination dest, OpaqueRecordKey opaque_record_key, ValueSubkeyRangeSet subkeys, DescriptorMode descriptor_mode) {
  using Reply = CallAnswer<InspectValueReply>;
  const std::string key_log(log_key());
  auto entered = enter();
  if (!entered) co_return call_failed<Reply>(key_log, std::move(entered.error()));
  // Its own task: a caller that stops waiting leaves the exchange to finish, so that a late
  // answer is still matched and counted.
  auto body = inspect_value_call_body(std::move(dest), std::move(opaque_record_key), std::move(subkeys),
                                      std::move(descriptor_mode), FanoutWindDown::hold(fanout_wind_down_));
  // An awaitable does not run until it is awaited, so the body has only stored its arguments so
  // far. Its sending hold is thus taken before the task starts, and the question counts as being
  // sent while the task still waits for its turn.
  auto spawned = rpc_spawn_and_await<NetworkResult<Reply>>(std::move(*entered), std::move(body), run_stop_token());
  co_return co_await std::move(spawned);
}

boost::asio::awaitable<RPCResult<NetworkResult<CallAnswer<InspectValueReply>>>> RPCProcessor::inspect_value_call_body(
    Destination dest, OpaqueRecordKey opaque_record_key, ValueSubkeyRangeSet subkeys, DescriptorMode descriptor_mode,
    FanoutWindDown::Hold sending) {
  using Reply = CallAnswer<InspectValueReply>;
  using Out = NetworkResult<Reply>;
  const std::string key_log(log_key());
  if (std::holds_alternative<DestinationPrivateRoute>(dest.value)) {
    co_return call_failed<Reply>(key_log, RPCError::internal("Never send inspect value requests over private routes"));
  }
  // This call checks the kind itself, ahead of the search for a node id. TransactBegin and
  // WatchValue leave an unsuitable kind to that search.
  if (opaque_record_key.kind != CRYPTO_KIND_BRS0) {
    co_return call_failed<Reply>(key_log, RPCError::internal(BriselAPIError::generic("invalid crypto kind").to_string()));
  }
  auto target = dht_target_node_id(dest, opaque_record_key.kind, "Never send inspect value requests over private routes");
  if (!target) co_return call_failed<Reply>(key_log, std::move(target.error()));
  // Read before descriptor_mode is moved into the context. Holding no descriptor is what makes the
  // question ask for one.
  const bool want_descriptor = !descriptor_mode.has_value();
  std::string text = fmt::format("OUT ==> InspectValueQ({} #{}{}) => {}", typed_key_display(opaque_record_key),
                                 debug_form(subkeys), want_descriptor ? "+wantdesc" : "", destination_display(dest, true));
  // The key and subkeys are copied here because the context takes them as well, and the key is
  // needed again for the answer's log line and peer check.
  RPCOperationInspectValueQ q{opaque_record_key, subkeys, want_descriptor};
  auto context = std::make_shared<const QuestionContext>(
      QuestionContext{ValidateInspectValueContext{opaque_record_key, std::move(descriptor_mode), subkeys}});
  RPCQuestionDetail detail{std::move(q)};
  auto exchanged = co_await dht_question_exchange(dest, std::move(detail), std::move(context),
                                                  std::nullopt, std::move(text), std::move(sending));
  if (!exchanged) co_return call_failed<Reply>(key_log, std::move(exchanged.error()));
  if (!exchanged->is_value()) co_return exchanged->template cast<Reply>();
  auto* a = std::get_if<RPCOperationInspectValueA>(&(*exchanged)->answer.value);
  if (!a) co_return Out::invalid_message("not an inspectvalue answer");
  // Logged before the peer check, so that a refused answer can still be seen, and before its
  // fields are moved into the reply.
  if (log_enabled(LogLevel::Debug, kDhtTarget)) {
    BRISEL_DEBUG_K(kDhtTarget, key_log, "OUT <== InspectValueA({} {}{} peers={}) <= {} seqs:{}",
                   typed_key_display(opaque_record_key), a->accepted ? " +accept" : "", a->descriptor ? " +desc" : "",
                   a->peers.size(), destination_display(dest), format_seq_list(a->seqs));
  }
  if (auto refused = dht_check_answer_peers(*target, opaque_record_key, a->peers)) {
    co_return refused->template cast<Reply>();
  }
  Reply out{(*exchanged)->latency, std::move((*exchanged)->reply_context),
            InspectValueReply{std::move(a->seqs), std::move(a->peers), std::move(a->descriptor), a->accepted}};
  co_return Out::value(std::move(out));
}

// ---- TransactBegin ----

boost::asio::awaitable<RPCResult<NetworkResult<CallAnswer<TransactBeginReply>>>> RPCProcessor::rpc_call_transact_begin(
    Destination dest, OpaqueRecordKey opaque_record_key, TransactDescriptorMode descriptor_mode, KeyPair signing_keypair,
    std::optional<TimestampDuration> reply_wait) {
  using Reply = CallAnswer<TransactBeginReply>;
  const std::string key_log(log_key());
  auto entered = enter();
  if (!entered) co_return call_failed<Reply>(key_log, std::move(entered.error()));
  // Its own task: a caller that stops waiting leaves the exchange to finish, so that a late
  // answer is still matched and counted.
  auto body = transact_begin_call_body(std::move(dest), std::move(opaque_record_key), std::move(descriptor_mode),
                                       std::move(signing_keypair), reply_wait, FanoutWindDown::hold(fanout_wind_down_));
  auto spawned = rpc_spawn_and_await<NetworkResult<Reply>>(std::move(*entered), std::move(body), run_stop_token());
  co_return co_await std::move(spawned);
}

boost::asio::awaitable<RPCResult<NetworkResult<CallAnswer<TransactBeginReply>>>> RPCProcessor::transact_begin_call_body(
    Destination dest, OpaqueRecordKey opaque_record_key, TransactDescriptorMode descriptor_mode, KeyPair signing_keypair,
    std::optional<TimestampDuration> reply_wait, FanoutWindDown::Hold sending) {
  using Reply = CallAnswer<TransactBeginReply>;
  using Out = NetworkResult<Reply>;
  const std::string key_log(log_key());
  auto target = dht_target_node_id(dest, opaque_record_key.kind, "Never send transact value requests over private routes");
  if (!target) co_return call_failed<Reply>(key_log, std::move(target.error()));
  const bool wanted = descriptor_mode.kind == TransactDescriptorMode::Kind::Want;
  std::string text = fmt::format("OUT ==> TransactBeginQ({} {}) => {} (signer={}) ", typed_key_display(opaque_record_key),
                                 transact_descriptor_mode_text(descriptor_mode), destination_display(dest, true),
                                 typed_key_display(keypair_public_key(signing_keypair)));
  // Only Send puts the descriptor into the question. Want sends just the flag, and Have sends
  // neither: its descriptor stays here, in the context.
  std::optional<SignedValueDescriptor> sent_descriptor;
  if (descriptor_mode.kind == TransactDescriptorMode::Kind::Send && descriptor_mode.descriptor) {
    sent_descriptor = *descriptor_mode.descriptor;
  }
  auto q = RPCOperationTransactBeginQ::create(opaque_record_key, std::move(sent_descriptor), wanted);
  if (!q) co_return call_failed<Reply>(key_log, std::move(q.error()));
  DescriptorMode context_mode;
  // Have and Send both record the held descriptor, whether or not it was sent, so that the answer
  // can be compared with it. For Want the mode stays empty, which the context takes as
  // WantDescriptor.
  if (!wanted && descriptor_mode.descriptor) context_mode = *descriptor_mode.descriptor;
  auto context = std::make_shared<const QuestionContext>(
      QuestionContext{ValidateTransactBeginContext{opaque_record_key, std::move(context_mode)}});
  RPCQuestionDetail detail{std::move(*q)};
  // Of the four calls, this one and WatchValue sign their question with a given key pair, and only
  // this one lets the caller set the reply wait.
  auto exchanged = co_await dht_question_exchange(dest, std::move(detail), std::move(context),
                                                  signing_keypair, std::move(text), std::move(sending), reply_wait);
  if (!exchanged) co_return call_failed<Reply>(key_log, std::move(exchanged.error()));
  if (!exchanged->is_value()) co_return exchanged->template cast<Reply>();
  auto* a = std::get_if<RPCOperationTransactBeginA>(&(*exchanged)->answer.value);
  if (!a) co_return Out::invalid_message("not a transactbegin answer");
  const TimestampDuration latency = (*exchanged)->latency;
  if (log_enabled(LogLevel::Debug, kDhtTarget)) {
    BRISEL_DEBUG_K(kDhtTarget, key_log, "OUT <== TransactBeginA({} {}{}{} @{} peers={}) <= {} (latency={}) seqs:{}",
                   typed_key_display(opaque_record_key),
                   a->transaction_id ? fmt::format("xid={} ", *a->transaction_id) : std::string(),
                   a->accepted ? " +accept" : "", a->need_descriptor ? " +needdesc" : "", format_duration(a->duration),
                   a->peers.size(), destination_display(dest), format_duration(latency), format_seq_list(a->seqs));
  }
  if (auto refused = dht_check_answer_peers(*target, opaque_record_key, a->peers)) {
    co_return refused->template cast<Reply>();
  }
  BeginDescriptor descriptor;
  // The descriptor is settled only for an accepted answer that does not ask for one. A returned
  // descriptor wins; without it, a Want question is refused and the other modes go on with the
  // descriptor they hold. In other answers it keeps its default, even if one was returned.
  if (a->accepted && !a->need_descriptor) {
    if (a->descriptor) {
      descriptor = {BeginDescriptor::Kind::Returned, std::make_shared<const SignedValueDescriptor>(std::move(*a->descriptor))};
    } else if (wanted) {
      co_return Out::invalid_message("wanted descriptor but did not get one");
    } else {
      if (!descriptor_mode.descriptor) log_expect_failed(kOptionUnwrapMessage);
      // Shares the caller's descriptor. It is still there because the steps above copied from it
      // and did not move it.
      descriptor = {BeginDescriptor::Kind::Own, descriptor_mode.descriptor};
    }
  }
  // Worked out before reply_context is moved into the reply below. A node that grants no span
  // gives 0.
  const Timestamp expiration = dht_answer_expiration(a->duration, (*exchanged)->reply_context.send_ts, latency);
  Reply out{latency, std::move((*exchanged)->reply_context),
            TransactBeginReply{a->transaction_id, std::move(descriptor), std::move(a->seqs), std::move(a->peers),
                               expiration, a->accepted}};
  co_return Out::value(std::move(out));
}

// ---- TransactCommand ----

boost::asio::awaitable<RPCResult<NetworkResult<CallAnswer<TransactCommandReply>>>>
RPCProcessor::rpc_call_transact_command(Destination dest, OpaqueRecordKey opaque_record_key,
                                        std::shared_ptr<const SignedValueDescriptor> descriptor,
                                        std::uint64_t transaction_id, DHTTransactCommand command,
                                        std::optional<ValueSeqNumList> opt_seqs, std::optional<ValueSubkey> opt_subkey,
                                        std::shared_ptr<const SignedValueData> opt_value) {
  using Reply = CallAnswer<TransactCommandReply>;
  const std::string key_log(log_key());
  auto entered = enter();
  if (!entered) co_return call_failed<Reply>(key_log, std::move(entered.error()));
  // Its own task: a caller that stops waiting leaves the exchange to finish, so that a late
  // answer is still matched and counted.
  auto body = transact_command_call_body(std::move(dest), std::move(opaque_record_key), std::move(descriptor),
                                         transaction_id, command, std::move(opt_seqs), opt_subkey, std::move(opt_value),
                                         FanoutWindDown::hold(fanout_wind_down_));
  auto spawned = rpc_spawn_and_await<NetworkResult<Reply>>(std::move(*entered), std::move(body), run_stop_token());
  co_return co_await std::move(spawned);
}

boost::asio::awaitable<RPCResult<NetworkResult<CallAnswer<TransactCommandReply>>>>
RPCProcessor::transact_command_call_body(Destination dest, OpaqueRecordKey opaque_record_key,
                                         std::shared_ptr<const SignedValueDescriptor> descriptor,
                                         std::uint64_t transaction_id, DHTTransactCommand command,
                                         std::optional<ValueSeqNumList> opt_seqs, std::optional<ValueSubkey> opt_subkey,
                                         std::shared_ptr<const SignedValueData> opt_value, FanoutWindDown::Hold sending) {
  using Reply = CallAnswer<TransactCommandReply>;
  using Out = NetworkResult<Reply>;
  const std::string key_log(log_key());
  // Checked here directly, since this call never looks up the target's node id: its answer goes
  // through no peer check that would need one.
  if (std::holds_alternative<DestinationPrivateRoute>(dest.value)) {
    co_return call_failed<Reply>(key_log, RPCError::internal("Never send transact command requests over private routes"));
  }
  // Composed only for a line that shows it: the destination's alternate form alone costs as much
  // as coding the question.
  auto text = QuestionText::deferred([command, transaction_id, opt_subkey, opt_value, dest,
                                      seqs_part = opt_seqs ? " seqs:" + format_seq_list(*opt_seqs) : std::string()] {
    // May run after the arguments have been moved away, so the lambda holds copies of its own. The
    // sequence numbers are the exception: they are formatted at once, because opt_seqs moves into
    // the question just below.
    return fmt::format("OUT ==> TransactCommandQ({} xid={}{}{}) => {}{}", transact_command_text(command), transaction_id,
                       opt_subkey ? fmt::format(" #{}", *opt_subkey) : std::string(), dht_value_part(opt_value),
                       destination_display(dest, true), seqs_part);
  });
  auto q = RPCOperationTransactCommandQ::create(opaque_record_key, transaction_id, command, std::move(opt_seqs),
                                                opt_subkey, opt_value);
  if (!q) co_return call_failed<Reply>(key_log, std::move(q.error()));
  // Every receiver refuses a command whose fields its kind does not allow (seqs above all) and
  // punishes the sender: such a command never leaves.
  if (auto valid = q->validate(); !valid) co_return call_failed<Reply>(key_log, std::move(valid.error()));
  // A null descriptor would leave the answer with nothing to be compared with, so the command ends
  // as a local error before it is sent.
  if (!descriptor) co_return call_failed<Reply>(key_log, RPCError::internal("transact command needs the record's descriptor"));
  // The command and subkey are stored so that the answer can be held to them. The value can be
  // moved here because the question took its own share of it above.
  auto context = std::make_shared<const QuestionContext>(QuestionContext{
      ValidateTransactCommandContext{opaque_record_key, std::move(descriptor), command, opt_subkey, std::move(opt_value)}});
  RPCQuestionDetail detail{std::move(*q)};
  auto exchanged = co_await dht_question_exchange(dest, std::move(detail), std::move(context),
                                                  std::nullopt, std::move(text), std::move(sending));
  if (!exchanged) co_return call_failed<Reply>(key_log, std::move(exchanged.error()));
  if (!exchanged->is_value()) co_return exchanged->template cast<Reply>();
  auto* a = std::get_if<RPCOperationTransactCommandA>(&(*exchanged)->answer.value);
  if (!a) co_return Out::invalid_message("not a transactcommand answer");
  const TimestampDuration latency = (*exchanged)->latency;
  if (log_enabled(LogLevel::Debug, kDhtTarget)) {
    BRISEL_DEBUG_K(kDhtTarget, key_log, "OUT <== TransactCommandA({} xid={} @{}{}{}) <= {} (latency={}) {}",
                   transact_command_text(command), transaction_id, format_duration(a->duration),
                   a->subkey ? fmt::format(" #{}", *a->subkey) : std::string(), dht_value_part(a->value),
                   destination_display(dest), format_duration(latency),
                   a->seqs ? " seqs:" + format_seq_list(*a->seqs) : std::string());
  }
  // Left empty for a zero duration, where TransactBegin and WatchValue report 0: a caller must
  // test for a value before using it.
  std::optional<Timestamp> expiration;
  if (a->duration != 0) expiration = dht_answer_expiration(a->duration, (*exchanged)->reply_context.send_ts, latency);
  Reply out{latency, std::move((*exchanged)->reply_context),
            TransactCommandReply{expiration, std::move(a->seqs), a->subkey, std::move(a->value), a->transaction_valid}};
  co_return Out::value(std::move(out));
}

// ---- WatchValue ----

boost::asio::awaitable<RPCResult<NetworkResult<CallAnswer<WatchValueReply>>>> RPCProcessor::rpc_call_watch_value(
    Destination dest, OpaqueRecordKey opaque_record_key, ValueSubkeyRangeSet subkeys, Timestamp expiration,
    std::uint32_t count, KeyPair watcher, std::optional<std::uint64_t> watch_id) {
  using Reply = CallAnswer<WatchValueReply>;
  auto entered = enter();
  // Unlike the other three calls, WatchValue returns its errors without writing the debug line of
  // call_failed.
  if (!entered) co_return Err(std::move(entered.error()));
  // Its own task: a caller that stops waiting leaves the exchange to finish, so that a late
  // answer is still matched and counted.
  auto body = watch_value_call_body(std::move(dest), std::move(opaque_record_key), std::move(subkeys), expiration,
                                    count, std::move(watcher), watch_id, FanoutWindDown::hold(fanout_wind_down_));
  auto spawned = rpc_spawn_and_await<NetworkResult<Reply>>(std::move(*entered), std::move(body), run_stop_token());
  co_return co_await std::move(spawned);
}

boost::asio::awaitable<RPCResult<NetworkResult<CallAnswer<WatchValueReply>>>> RPCProcessor::watch_value_call_body(
    Destination dest, OpaqueRecordKey opaque_record_key, ValueSubkeyRangeSet subkeys, Timestamp expiration,
    std::uint32_t count, KeyPair watcher, std::optional<std::uint64_t> watch_id, FanoutWindDown::Hold sending) {
  using Reply = CallAnswer<WatchValueReply>;
  using Out = NetworkResult<Reply>;
  auto target = dht_target_node_id(dest, opaque_record_key.kind, "Never send watch value requests over private routes");
  if (!target) co_return Err(std::move(target.error()));
  // The node grants a span from when it answers; the store ends watches by the monotonic clock,
  // so the span is measured on it too (a wall clock set back would ask for too long a watch).
  TimestampDuration duration = 0;
  if (expiration != 0) {
    const Timestamp now = get_monotonic_timestamp();
    // An expiration already reached gives 0, as the unsigned subtraction would wrap to a huge
    // span. Expiring at 5000 with now at 2000 asks for 3000; with now at 6000 it asks for 0, the
    // same as an expiration of 0.
    duration = expiration > now ? expiration - now : 0;
  }
  std::string text = fmt::format("OUT ==> WatchValueQ({} {} {}@{}+{}) => {} (watcher={}) ",
                                 watch_id ? fmt::format("id={} ", *watch_id) : std::string(),
                                 typed_key_display(opaque_record_key), debug_form(subkeys), duration, count,
                                 destination_display(dest, true), typed_key_display(keypair_public_key(watcher)));
  auto q = RPCOperationWatchValueQ::create(opaque_record_key, subkeys, duration, count, watch_id);
  if (!q) co_return Err(std::move(q.error()));
  RPCQuestionDetail detail{std::move(*q)};
  // No context goes along: QuestionContext has no alternative for a watch, and the answer is
  // checked against the question further down instead.
  auto exchanged = co_await dht_question_exchange(dest, std::move(detail), nullptr, std::move(watcher), std::move(text),
                                                  std::move(sending));
  if (!exchanged) co_return Err(std::move(exchanged.error()));
  if (!exchanged->is_value()) co_return exchanged->template cast<Reply>();
  auto* a = std::get_if<RPCOperationWatchValueA>(&(*exchanged)->answer.value);
  if (!a) co_return Out::invalid_message("not a watchvalue answer");
  if (log_enabled(LogLevel::Debug, kDhtTarget)) {
    BRISEL_DEBUG_K(kDhtTarget, log_key(), "OUT <== WatchValueA({}id={} {} #{}@{} peers={}) <= {}",
                   a->accepted ? "+accept " : "", a->watch_id, typed_key_display(opaque_record_key),
                   debug_form(subkeys), a->duration, a->peers.size(), destination_display(dest));
  }
  // The ids matter only when the node accepted. A declined watch skips both tests and still has
  // its peers checked.
  if (a->accepted) {
    // A question that names a watch must get the same id back: asked for 7, an answer with 9 is
    // refused. Without an id in the question, the node's choice is taken, subject to the next
    // test.
    if (watch_id && a->watch_id != *watch_id) {
      co_return Out::invalid_message(
          fmt::format("answer watch id={} doesn't match question watch id={}", a->watch_id, *watch_id));
    }
    // Id 0 is allowed only together with a zero duration, so a watch that still runs has an id by
    // which it can be named later.
    if (a->watch_id == 0 && a->duration != 0) {
      co_return Out::invalid_message("zero watch id returned on accepted or cancelled watch");
    }
  }
  if (auto refused = dht_check_answer_peers(*target, opaque_record_key, a->peers)) {
    co_return refused->template cast<Reply>();
  }
  const TimestampDuration latency = (*exchanged)->latency;
  // Built from the span the node granted, which may differ from the one asked for, so the caller
  // should go by this and not by its own `expiration`.
  const Timestamp watch_expiration = dht_answer_expiration(a->duration, (*exchanged)->reply_context.send_ts, latency);
  Reply out{latency, std::move((*exchanged)->reply_context),
            WatchValueReply{a->accepted, watch_expiration, std::move(a->peers), a->watch_id}};
  co_return Out::value(std::move(out));
}

}  // namespace brisel
