// The status operation, the node's ping: the answer to a StatusQ (with the address the question
// came from, for a direct one) and the outbound call, which records the target's node status and
// reports the address this node is seen at.
#include <fmt/format.h>

#include "brisel-core/src/component_lookup.hpp"
#include "brisel-core/src/events/socket_address_change_event.hpp"
#include "brisel-core/src/rpc_processor/rpc_processor.hpp"
#include "brisel-core/src/rpc_processor/rpc_spawn.hpp"
#include "brisel-core/src/types/key_text.hpp"

namespace brisel {

RateWindowLimiter::RateWindowLimiter(std::uint32_t per_key, std::uint32_t total, std::uint64_t window_us,
                                     MonotonicClock clock)
    : per_key_(per_key),
      total_(total),
      window_us_(window_us),
      clock_(clock ? std::move(clock) : MonotonicClock(&steady_clock_micros)) {}

bool RateWindowLimiter::allow(const std::string& key) {
  std::lock_guard lock(mutex_);
  const std::uint64_t now = clock_();
  if (now < window_start_ || now - window_start_ >= window_us_) {
    window_start_ = now;
    total_count_ = 0;
    counts_.clear();
  }
  auto& count = counts_[key];
  if (count >= per_key_ || total_count_ >= total_) {
    if (count == 0) counts_.erase(key);
    ++refused_;
    return false;
  }
  ++count;
  ++total_count_;
  return true;
}

std::uint64_t RateWindowLimiter::refused() const {
  std::lock_guard lock(mutex_);
  return refused_;
}

namespace {

// The family, then the IPv4 address or the first 56 bits of the IPv6 one.
std::uint64_t answered_block(const Address& canonical) {
  const bool v4 = canonical.type == AddressType::IPV4;
  std::uint64_t block = v4 ? 4 : 6;
  for (std::size_t i = 0; i < (v4 ? 4u : 7u); ++i) block = block << 8 | canonical.octets[i];
  return block;
}

}  // namespace

std::optional<AnsweredAddresses::Key> AnsweredAddresses::key_of(const NodeId& node, const Address& host,
                                                                std::uint16_t port) {
  if (node.value.size() != kNodeIdBytes) return std::nullopt;
  Key key{};
  auto out = std::copy(node.kind.bytes.begin(), node.kind.bytes.end(), key.begin());
  out = std::copy(node.value.bytes.begin(), node.value.bytes.end(), out);
  const bool v4 = host.type == AddressType::IPV4;
  *out++ = v4 ? 4 : 6;
  std::copy_n(host.octets.begin(), v4 ? 4 : 16, out);
  key[kHostKeyBytes] = static_cast<std::uint8_t>(port >> 8);
  key[kHostKeyBytes + 1] = static_cast<std::uint8_t>(port);
  return key;
}

// The clock only goes forward, so a new answer joins at the newest end; an older time walks back
// to its place.
void AnsweredAddresses::link(AgeOrder& order, Links Entry::*links, Slot* slot) {
  Slot* older = order.newest;
  while (older && older->second.at_us > slot->second.at_us) older = (older->second.*links).older;
  Links& l = slot->second.*links;
  l.older = older;
  l.newer = older ? (older->second.*links).newer : order.oldest;
  if (l.older) {
    (l.older->second.*links).newer = slot;
  } else {
    order.oldest = slot;
  }
  if (l.newer) {
    (l.newer->second.*links).older = slot;
  } else {
    order.newest = slot;
  }
  ++order.size;
}

void AnsweredAddresses::unlink(AgeOrder& order, Links Entry::*links, Slot* slot) {
  Links& l = slot->second.*links;
  if (l.older) {
    (l.older->second.*links).newer = l.newer;
  } else {
    order.oldest = l.newer;
  }
  if (l.newer) {
    (l.newer->second.*links).older = l.older;
  } else {
    order.newest = l.older;
  }
  l = Links{};
  --order.size;
}

void AnsweredAddresses::erase_locked(Slot* slot) {
  unlink(by_age_, &Entry::in_table, slot);
  if (auto block = blocks_.find(slot->second.block); block != blocks_.end()) {
    unlink(block->second, &Entry::in_block, slot);
    if (block->second.size == 0) blocks_.erase(block);
  }
  const Key key = slot->first;
  entries_.erase(key);
}

void AnsweredAddresses::record(const NodeId& node, const SocketAddress& at, std::uint64_t now_us) {
  if (capacity_ == 0 || per_block_ == 0) return;
  const Address host = canonical_address(at.address);
  const auto key = key_of(node, host, at.port);
  if (!key) return;
  const std::uint64_t block = answered_block(host);
  std::lock_guard lock(mutex_);
  if (auto it = entries_.find(*key); it != entries_.end()) {
    Slot* slot = &*it;
    AgeOrder& own = blocks_[block];
    unlink(by_age_, &Entry::in_table, slot);
    unlink(own, &Entry::in_block, slot);
    slot->second.at_us = now_us;
    link(by_age_, &Entry::in_table, slot);
    link(own, &Entry::in_block, slot);
    return;
  }
  // The block's oldest first, then the table's.
  if (auto own = blocks_.find(block); own != blocks_.end() && own->second.size >= per_block_) {
    erase_locked(own->second.oldest);
  }
  if (entries_.size() >= capacity_ && by_age_.oldest) erase_locked(by_age_.oldest);
  Slot* slot = &*entries_.emplace(*key, Entry{now_us, block, {}, {}}).first;
  link(by_age_, &Entry::in_table, slot);
  link(blocks_[block], &Entry::in_block, slot);
}

bool AnsweredAddresses::answered(const NodeId& node, const SocketAddress& at, std::uint64_t now_us) const {
  const auto key = key_of(node, canonical_address(at.address), at.port);
  if (!key) return false;
  std::lock_guard lock(mutex_);
  auto it = entries_.find(*key);
  return it != entries_.end() && fresh(it->second, now_us);
}

bool AnsweredAddresses::answered_at_host(const NodeId& node, const Address& host, std::uint64_t now_us) const {
  const auto first = key_of(node, canonical_address(host), 0);
  if (!first) return false;
  std::lock_guard lock(mutex_);
  // One block keeps at most per_block_ entries, so this walks at most that many.
  for (auto it = entries_.lower_bound(*first);
       it != entries_.end() && std::memcmp(it->first.data(), first->data(), kHostKeyBytes) == 0; ++it) {
    if (fresh(it->second, now_us)) return true;
  }
  return false;
}

std::size_t AnsweredAddresses::size() const {
  std::lock_guard lock(mutex_);
  return entries_.size();
}

bool HeldPlaces::take(const std::vector<std::string>& keys) {
  std::lock_guard lock(mutex_);
  if (held_ >= total_) return false;
  for (const auto& k : keys) {
    auto it = counts_.find(k);
    if (it == counts_.end()) continue;
    const auto limit = key_limits_.find(k);
    if (it->second >= (limit == key_limits_.end() ? per_key_ : limit->second)) return false;
  }
  ++held_;
  for (const auto& k : keys) ++counts_[k];
  return true;
}

void HeldPlaces::release(const std::vector<std::string>& keys) {
  std::lock_guard lock(mutex_);
  if (held_ > 0) --held_;
  for (const auto& k : keys) {
    auto it = counts_.find(k);
    if (it == counts_.end()) continue;
    if (--it->second == 0) counts_.erase(it);
  }
}

std::uint32_t HeldPlaces::held() const {
  std::lock_guard lock(mutex_);
  return held_;
}

bool sender_info_acceptable(const SocketAddress& reported, const Flow& flow, RoutingDomain domain,
                            const RPCRoutingTableAccess& table) {
  if (reported.port == 0) return false;
  if (reported.address.type != flow.remote.socket_address.address.type) return false;
  auto in = table.routing_domain_for_address(reported);
  return in && *in == domain;
}

boost::asio::awaitable<RPCResult<NetworkResult<void>>> RPCProcessor::process_status_q(RPCMessage message) {
  const auto* question = std::get_if<RPCQuestion>(&message.operation.kind.value);
  if (!question) co_return NetworkResult<void>::invalid_message("not a question");
  const auto* status_q = std::get_if<RPCOperationStatusQ>(&question->detail.value);
  if (!status_q) co_return NetworkResult<void>::invalid_message("not a status question");

  RPCOperationStatusA status_a;
  if (const auto* direct = std::get_if<RPCMessageHeaderDetailDirect>(&message.header.detail)) {
    if (status_q->node_status && message.opt_sender_nr) {
      node_ref_set_domain_flag(*message.opt_sender_nr, direct->routing_domain);
    }
    status_a.node_status = NodeStatus{};
    status_a.sender_info = SenderInfo{direct->flow.remote.socket_address};
  } else if (std::holds_alternative<RPCMessageHeaderDetailSafetyRouted>(message.header.detail)) {
    status_a.node_status = NodeStatus{};
  }
  RPCAnswer answer{RPCAnswerDetail{std::move(status_a)}};
  co_return co_await this->answer(std::move(message), std::move(answer));
}

boost::asio::awaitable<RPCResult<StatusCallResult>> RPCProcessor::rpc_call_status(Destination destination) {
  auto entered = enter();
  if (!entered) co_return Err(std::move(entered.error()));
  // Its own task: a caller that stops waiting leaves the exchange to finish, so that a late
  // answer is still matched and counted.
  auto body = status_call_body(std::move(destination));
  auto spawned = rpc_spawn_and_await<StatusCallResult>(std::move(*entered), std::move(body), run_stop_token());
  co_return co_await std::move(spawned);
}

boost::asio::awaitable<RPCResult<StatusCallResult>> RPCProcessor::status_call_body(Destination destination) {
  auto table = required_component_as<RPCRoutingTableAccess>(registry());

  std::optional<NodeStatus> node_status;
  RPCNodeRefPtr target;
  RoutingDomain routing_domain = RoutingDomain::PublicInternet;
  if (auto info = destination_routing_domain(destination, *table)) {
    target = info->node;
    if (!info->routing_domain) {
      if (target) record_send_failure(RPCKind::Question, get_raw_timestamp(), target, std::nullopt, nullptr, nullptr);
      co_return StatusCallResult{StatusNotSent{network_result_no_connection_other("no routing domain for target")}};
    }
    routing_domain = *info->routing_domain;
    node_status = NodeStatus{};
  }

  auto respond_to = co_await reply_target_for_destination(registry(), destination);
  if (!respond_to) co_return Err(std::move(respond_to.error()));
  if (!respond_to->is_value()) co_return StatusCallResult{StatusNotSent{respond_to->template cast<void>()}};

  // Composed only for a line that shows it (a status question is the node's ping).
  QuestionText label = QuestionText::deferred([destination] { return fmt::format("Status => {}", destination_display(destination)); });
  RPCQuestion q{std::move(**respond_to), RPCQuestionDetail{RPCOperationStatusQ{node_status}}};
  const bool direct_unsafe = [&] {
    const auto* d = std::get_if<DestinationDirect>(&destination.value);
    return d && std::holds_alternative<Sequencing>(d->safety_selection);
  }();
  auto sent = co_await question(destination, std::move(q));
  if (!sent) co_return Err(std::move(sent.error()));
  if (!sent->is_value()) co_return StatusCallResult{StatusNotSent{sent->template cast<void>()}};

  WaitableReply reply = std::move(**sent);
  const RPCSendDataResult send_data = reply.context.send_data_result;
  if (!send_data.network_result.is_value()) co_return Err(RPCError::internal("status question sent without a unique flow"));
  const RPCSentFlow sent_flow = *send_data.network_result;
  const UniqueFlow unique_flow{sent_flow.flow, sent_flow.connection_id};
  // Sent over a direct contact to the target, at a dial info of its own (not through a relay).
  const bool over_direct_contact = send_data.direct_contact && send_data.contact_dial_info.has_value();

  auto waited = co_await wait_for_reply(std::move(reply), std::move(label));
  if (!waited) co_return Err(std::move(waited.error()));
  if (!waited->is_value()) co_return StatusCallResult{StatusNoAnswer{send_data}};
  WaitedOp<RPCMessage> answered = std::move(**waited);
  const auto* a = std::get_if<RPCAnswer>(&answered.value.operation.kind.value);
  const auto* status_a = a ? std::get_if<RPCOperationStatusA>(&a->detail.value) : nullptr;
  // Any other reply counts as none.
  if (!status_a) co_return StatusCallResult{StatusNoAnswer{send_data}};

  if (target && status_a->node_status) node_ref_set_domain_flag(*target, routing_domain);

  StatusSenderInfo sender_info;
  if (direct_unsafe && status_a->sender_info && target) {
    const SocketAddress& reported = status_a->sender_info->socket_address;
    // Believed only from the target itself (the waiter takes an answer from it alone), straight
    // from it, and only when the address could be this node's in that domain: a node cannot move
    // our address at will. The address is where the question's flow was seen to come from, so it
    // holds whichever of the target's flows the answer came back over: a target that is our relay
    // answers over its most recent flow to us, often the stream beside the question's datagrams.
    const bool straight = std::holds_alternative<RPCMessageHeaderDetailDirect>(answered.value.header.detail);
    if (straight && sender_info_acceptable(reported, sent_flow.flow, routing_domain, *table)) {
      sender_info.opt_sender_info = reported;
      if (over_direct_contact) {
        sender_info.opt_previous_sender_info =
            target->report_sender_info(routing_domain, sent_flow.flow.remote.socket_address.address.type,
                                       sent_flow.flow.remote.protocol_type, reported);
      }
      SocketAddressChangeEvent event;
      event.routing_domain = routing_domain;
      event.socket_address = reported;
      event.old_socket_address = sender_info.opt_previous_sender_info;
      event.flow = sent_flow.flow;
      event.reporting_node_ids = target->node_ids();
      if (auto posted = registry().event_bus().post(std::move(event)); !posted) {
        BRISEL_DEBUG(kRpcTarget, "Failed to post event: {}", posted.error());
      }
    } else {
      BRISEL_DEBUG(kRpcTarget, "status answer's sender info not used: {}", destination_display(destination));
    }
  }
  co_return StatusCallResult{StatusAnswered{unique_flow, send_data, answered.latency, std::move(sender_info)}};
}

}  // namespace brisel
