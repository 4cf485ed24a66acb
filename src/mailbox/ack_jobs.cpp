/*
 * Runs both ends of mailbox acknowledgements on a shared DHT record. The recipient side writes
 * sealed acknowledgements into their slots and reports outcomes per acknowledgement; the sender
 * side reads those slots, pairs them with the packets they answer, and then clears the matched
 * slots from the active-slot index. Both sides open the mailbox first, check who wrote an existing
 * value before opening its contents, check the device pair before writing, and go on to close the
 * record even when the work in between failed.
 */
#include "src/mailbox/ack_jobs.hpp"

#include <algorithm>
#include <array>
#include <limits>

#include <fmt/format.h>

#include "src/mailbox/joined_operations.hpp"

namespace zantle::mailbox {
namespace {

using brisel::Err;

std::string text(std::string_view s) { return std::string(s); }

// A missing mailbox is an error for the recipient, which needs a record to write into. The
// collecting side asks for MissingMailbox::Empty instead and returns an empty list.
constexpr MailboxOpen kRecipientOpen{false, MissingMailbox::Fail, "Could not open the sender's Brisel mailbox: {}", {}};

// A delivered acknowledgement of the same packet already in the slot stays: overwriting it with an
// expired one (the receiver polled again after the expiry) would turn a delivered message into an
// expired one for the sender.
bool keeps_delivered(brisel::ByteView existing, const DeliveryAck& ack, const brisel::SecretBytes& packet_key) {
  if (ack.status != kAckExpired) return false;
  auto stored = open_ack_packet(existing, packet_key);
  if (!stored || stored->status != kAckDelivered) return false;
  // The stored acknowledgement gets the new one's status and is then compared whole, so the two
  // may differ in status alone. If any other field differs, the slot holds an acknowledgement of
  // something else and may be overwritten.
  DeliveryAck same = *stored;
  same.status = ack.status;
  return same == ack;
}

// Returns nothing on success and a message on failure. Success includes the case where the slot
// already holds an equivalent acknowledgement, which makes repeating a publish harmless.
boost::asio::awaitable<std::optional<std::string>> write_ack(const JobContext& context, const DevicePairContext& pair,
                                                             const PairwiseRecords& records,
                                                             const OpenRecordGuard& guard, const DeliveryAck& ack,
                                                             std::uint32_t subkey) {
  const auto& rc = guard.routing_context();
  auto existing = co_await rc.get_dht_value(guard.key(), subkey, true);
  if (!existing) {
    co_return fmt::format("Could not inspect the mailbox acknowledgement slot: {}",
                          api_error_text(existing.error(), records.locator_key));
  }
  if (*existing) {
    // The writer is checked before the contents are used, so a value from another device is
    // neither taken as a match nor overwritten.
    if (!written_by(**existing, records.member_device_id)) {
      co_return text("The mailbox acknowledgement was not written by the authorized recipient device.");
    }
    auto same = existing_ack_matches((*existing)->data, ack, records.packet_key);
    if (!same) co_return same.error();
    if (*same || keeps_delivered((*existing)->data, ack, records.packet_key)) co_return std::nullopt;
  }
  // Checked only once a write is really needed, and right before it, since the read above may have
  // taken a while.
  if (auto ok = check_mailbox_devices(pair, false, context.checks); !ok) co_return ok.error();
  auto sealed = seal_ack_packet(ack, records.packet_key);
  if (!sealed) co_return sealed.error();
  const brisel::SetDHTValueOptions options{records.local_keypair, std::nullopt};
  auto written = co_await rc.set_dht_value(guard.key(), subkey, std::move(*sealed), options);
  if (!written) {
    co_return fmt::format("Could not queue the mailbox acknowledgement: {}",
                          api_error_text(written.error(), records.locator_key));
  }
  // A value coming back from a successful call means the record held something newer than this
  // write, so it is reported as a failure and the caller has to read again.
  if (*written) co_return text("Brisel reported a newer mailbox acknowledgement; refresh before retrying.");
  co_return std::nullopt;
}

// Everything one slot read needs, held as copies and clones. The reads share it through a
// shared_ptr to const, so it lives as long as the last of them and none can change it for the
// others.
struct AckReadInputs {
  brisel::RoutingContext routing_context;
  brisel::RecordKey key;
  std::string owner_device_id;
  std::string member_device_id;
  brisel::SecretBytes packet_key;
  brisel::SecretBytes locator_key;
  DevicePairContext pair;
  RosterChecks checks;
  std::uint64_t now_unix = 0;
};
using AckOutcome = TextResult<std::optional<CollectedAck>>;

// Reads one acknowledgement and the packet it answers. An empty result means there is nothing to
// collect: no acknowledgement, no packet, or an acknowledgement that doesn't count for the packet
// now in the slot. A wrong writer or contents that don't open are errors, and an error fails the
// whole collection.
boost::asio::awaitable<AckOutcome> refresh_ack_slots(std::shared_ptr<const AckReadInputs> in,
                                                     std::optional<std::uint16_t> slot) {
  using R = AckOutcome;
  if (!slot) co_return R{};
  const std::uint16_t s = *slot;
  // This also guards the unchecked dereference of ack_slot_subkey below and the bit shift in
  // clear_acked_slots.
  if (s >= kMailboxMessageSlots) co_return R(Err(text("A requested mailbox acknowledgement slot is outside its supported range.")));
  if (auto ok = check_mailbox_devices(in->pair, true, in->checks); !ok) co_return R(Err(ok.error()));
  auto ack_value = co_await in->routing_context.get_dht_value(in->key, *ack_slot_subkey(s), true);
  if (!ack_value) {
    co_return R(Err(fmt::format("Could not refresh mailbox acknowledgement {}: {}", s,
                                api_error_text(ack_value.error(), in->locator_key))));
  }
  if (!*ack_value) co_return R{};
  if (!written_by(**ack_value, in->member_device_id)) {
    co_return R(Err(fmt::format("Mailbox acknowledgement {} was written by an unauthorized device.", s)));
  }
  auto ack = open_ack_packet((*ack_value)->data, in->packet_key);
  if (!ack) co_return R(Err(fmt::format("Mailbox acknowledgement {} failed authentication: {}", s, ack.error())));
  // The packet's subkey is the slot number itself, while its acknowledgement sits under
  // ack_slot_subkey of that number. The packet must be read too, because a slot can be reused and
  // an old acknowledgement must not be credited to a newer packet.
  auto packet_value = co_await in->routing_context.get_dht_value(in->key, s, true);
  if (!packet_value) {
    co_return R(Err(fmt::format("Could not refresh the acknowledged mailbox packet {}: {}", s,
                                api_error_text(packet_value.error(), in->locator_key))));
  }
  if (!*packet_value) co_return R{};
  if (!written_by(**packet_value, in->owner_device_id)) {
    co_return R(Err(fmt::format("Mailbox packet {} was written by an unauthorized device.", s)));
  }
  auto packet = open_message_packet((*packet_value)->data, in->packet_key, in->now_unix);
  if (!packet) co_return R(Err(fmt::format("Acknowledged mailbox packet {} failed authentication: {}", s, packet.error())));
  if (!ack_counts_for_packet(*ack, *packet, (*packet_value)->data)) co_return R{};
  co_return R(CollectedAck{s, *ack});
}

boost::asio::awaitable<std::optional<std::string>> clear_acked_slots(const JobContext& context,
                                                                     const DevicePairContext& pair,
                                                                     const PairwiseRecords& records,
                                                                     const OpenRecordGuard& guard,
                                                                     const std::vector<CollectedAck>& acks) {
  std::uint64_t acked = 0;
  // One bit per slot: acknowledgements for slots 1 and 3 give binary 1010. With active slots 1011,
  // 0001 remains. A slot listed twice sets the same bit again and changes nothing.
  for (const auto& a : acks) acked |= std::uint64_t{1} << a.slot;
  const auto& rc = guard.routing_context();
  // The index is read afresh so that bits set for other slots since an earlier read are kept; only
  // the acknowledged bits are taken out.
  auto value = co_await rc.get_dht_value(guard.key(), kMailboxIndexSubkey, true);
  if (!value) {
    co_return fmt::format("Could not refresh the mailbox active-slot index after ACK: {}",
                          api_error_text(value.error(), records.locator_key));
  }
  if (!*value) co_return text("The mailbox active-slot index is missing while clearing an ACKed slot.");
  if (!written_by(**value, records.owner_device_id)) {
    co_return text("The mailbox active-slot index was not written by the authorized sender device.");
  }
  auto index = open_mailbox_index((*value)->data, records.packet_key);
  if (!index) co_return index.error();
  const std::uint64_t remaining = index->active_slots & ~acked;
  // All of these slots were cleared before, so there is nothing to write and the generation stays
  // as it is.
  if (remaining == index->active_slots) co_return std::nullopt;
  // Stays at the maximum instead of wrapping round to 0, which would make the newest index look
  // like the oldest.
  const std::uint64_t generation =
      index->generation == std::numeric_limits<std::uint64_t>::max() ? index->generation : index->generation + 1;
  if (auto ok = check_mailbox_devices(pair, true, context.checks); !ok) co_return ok.error();
  auto sealed = seal_mailbox_index(generation, remaining, records.packet_key);
  if (!sealed) co_return sealed.error();
  const brisel::SetDHTValueOptions options{records.local_keypair, std::nullopt};
  auto written = co_await rc.set_dht_value(guard.key(), kMailboxIndexSubkey, std::move(*sealed), options);
  if (!written) {
    co_return fmt::format("Could not clear ACKed slots from the mailbox index: {}",
                          api_error_text(written.error(), records.locator_key));
  }
  if (*written) co_return text("Brisel reported a newer mailbox index while clearing an ACKed slot.");
  co_return std::nullopt;
}

boost::asio::awaitable<TextResult<std::vector<CollectedAck>>> collect_acks(const JobContext& context,
                                                                          const DevicePairContext& pair,
                                                                          const PairwiseRecords& records,
                                                                          const OpenRecordGuard& guard,
                                                                          const std::vector<std::uint16_t>& slots) {
  using R = TextResult<std::vector<CollectedAck>>;
  // One time for the whole collection, so all packets are judged against the same moment however
  // long the reads take.
  const auto now = context.clock ? context.clock() : system_unix_clock();
  if (!now) co_return R(Err(text("The system clock is before the Unix epoch.")));
  auto inputs = std::make_shared<const AckReadInputs>(AckReadInputs{
      guard.routing_context(), guard.key(), records.owner_device_id, records.member_device_id,
      records.packet_key.clone(), records.locator_key.clone(), pair.clone(), context.checks, *now});
  std::vector<CollectedAck> collected;
  for (std::size_t first = 0; first < slots.size(); first += kSlotsReadTogether) {
    const std::size_t n = std::min(kSlotsReadTogether, slots.size() - first);
    // Reads up to kSlotsReadTogether slots at once and waits for the group before starting the
    // next. The first error in slot-list order ends the collection, and later groups are not
    // started.
    auto outcomes = co_await join_each<AckOutcome>(
        n, [&](std::size_t i) { return refresh_ack_slots(inputs, slots[first + i]); });
    for (auto& outcome : outcomes) {
      if (!outcome) co_return R(Err(std::move(outcome.error())));
      if (*outcome) collected.push_back(**outcome);
    }
  }
  if (collected.empty()) co_return collected;
  // The index is updated once, after all reads have succeeded. If that update fails, the collected
  // acknowledgements are not returned; their slots are left untouched here, so a later call can
  // read them again.
  if (auto error = co_await clear_acked_slots(context, pair, records, guard, collected)) co_return R(Err(std::move(*error)));
  co_return collected;
}

}  // namespace

// Besides a direct match, a delivered acknowledgement is accepted for a packet that is no longer
// current if it covers the packet's metadata and bytes. An acknowledgement with any other status
// has to match directly.
bool ack_counts_for_packet(const DeliveryAck& ack, const OpenedPacket& packet, brisel::ByteView packet_bytes) {
  if (ack_matches_packet(ack, packet, packet_bytes)) return true;
  return ack.status == kAckDelivered && !packet.current() && ack_covers_packet(ack, packet.metadata, packet_bytes);
}

// Publishes a batch of one. A failure to open the mailbox and a failure of the write itself both
// end up in the single result.
boost::asio::awaitable<TextResult<void>> publish_mailbox_ack(JobContext context, DevicePairContext pair,
                                                             DeliveryAck ack, std::uint32_t slot) {
  std::vector<AckToPublish> one;
  one.push_back(AckToPublish{std::move(ack), slot});
  auto published = co_await publish_mailbox_acks(std::move(context), std::move(pair), std::move(one));
  if (!published) co_return TextResult<void>(Err(std::move(published.error())));
  co_return std::move(published->front());
}

// The outer result fails only when the mailbox can't be opened; failures of single
// acknowledgements are in the inner results. The parameters are taken by value so that the
// coroutine owns them across its suspensions.
boost::asio::awaitable<TextResult<std::vector<TextResult<void>>>> publish_mailbox_acks(
    JobContext context, DevicePairContext pair, std::vector<AckToPublish> acks) {
  using Outcomes = std::vector<TextResult<void>>;
  using R = TextResult<Outcomes>;
  constexpr std::string_view kOutOfRange = "The Brisel mailbox acknowledgement slot is outside its supported range.";
  // Slots without an acknowledgement subkey are refused here, which is what lets the write below
  // dereference ack_slot_subkey unchecked. If no group is left, the outcomes are returned without
  // opening the mailbox.
  SlotBatch batch(acks.size(), [&](std::size_t i) { return acks[i].slot; },
                  [&](std::size_t i) -> std::optional<std::string> {
                    if (!ack_slot_subkey(acks[i].slot)) return text(kOutOfRange);
                    return std::nullopt;
                  });
  auto& errors = batch.errors;
  const auto& by_slot = batch.by_slot;
  if (by_slot.empty()) co_return batch.outcomes();
  auto mailbox = co_await open_pair_mailbox(context, pair, kRecipientOpen);
  if (!mailbox) co_return R(Err(mailbox.error()));
  const PairwiseRecords& records = (*mailbox)->records;
  OpenRecordGuard& guard = (*mailbox)->opened.guard;
  for (std::size_t first = 0; first < by_slot.size(); first += kAcksWrittenTogether) {
    const std::size_t n = std::min(kAcksWrittenTogether, by_slot.size() - first);
    (void)co_await join_each<bool>(n, [&](std::size_t g) -> boost::asio::awaitable<bool> {
      // Acknowledgements in the same group go one after another, since each write first inspects
      // what the slot holds; running them together could let two of them act on the same old
      // value. Different groups run side by side, up to kAcksWrittenTogether at a time.
      for (const std::size_t i : by_slot[first + g]) {
        errors[i] = co_await write_ack(context, pair, records, guard, acks[i].ack, *ack_slot_subkey(acks[i].slot));
      }
      co_return true;
    });
  }
  // After a failed close the guard stays open; its release retries the close in the background.
  // A slot refused before the record was opened had nothing to do with it.
  if (auto closed = co_await guard.close(); !closed) {
    batch.record_close_failure(api_error_text(closed.error(), records.locator_key),
                               "The acknowledgement was queued, but the DHT record did not close cleanly: {}",
                               "{}; closing the mailbox also failed: {}");
  }
  co_return batch.outcomes();
}

boost::asio::awaitable<TextResult<std::vector<CollectedAck>>> collect_mailbox_acks(JobContext context,
                                                                                  DevicePairContext pair,
                                                                                  std::vector<std::uint16_t> slots) {
  using R = TextResult<std::vector<CollectedAck>>;
  auto mailbox = co_await open_pair_mailbox(
      context, pair, MailboxOpen{true, MissingMailbox::Empty, "Could not open the outgoing Brisel mailbox: {}", {}});
  if (!mailbox) co_return R(Err(mailbox.error()));
  if (!*mailbox) co_return R{};
  const PairwiseRecords& records = (*mailbox)->records;
  OpenRecordGuard& guard = (*mailbox)->opened.guard;
  auto work = co_await collect_acks(context, pair, records, guard, slots);
  // The error is kept rather than returned at once, so that the mailbox is closed first. A failed
  // close is an error for the whole call even when the collection succeeded.
  std::optional<std::string> work_error;
  if (!work) work_error = work.error();
  auto outcome = co_await close_and_combine(guard, std::move(work_error), "Could not close the outgoing mailbox: {}",
                                            "{}; closing the mailbox also failed: {}", records.locator_key);
  if (outcome) co_return R(Err(std::move(*outcome)));
  co_return work;
}

}  // namespace zantle::mailbox
