/*
 * Writes sealed packets into slots of a pairwise mailbox record and then records those slots in an
 * index of active ones. Both entry points check their arguments, open the record, run
 * publish_into_slot, run mark_in_index for what was written, and close the record. The slot write
 * comes before the index, so a failed write adds no bit for its slot. Once the record is open,
 * errors are kept as text and not returned at once, so that the close is still reached. The batch
 * version does this for many packets under one open record, with one error entry for each.
 */
#include "src/mailbox/send_job.hpp"

#include <algorithm>
#include <array>
#include <limits>

#include <fmt/format.h>

#include "src/mailbox/joined_operations.hpp"
#include "src/mailbox/packets.hpp"

namespace zantle::mailbox {
namespace {

using brisel::Err;

std::string send_text(std::string_view s) { return std::string(s); }

// Shared by both send functions: a mailbox that doesn't exist yet is created instead of being
// reported as an error.
constexpr MailboxOpen kSenderOpen{true, MissingMailbox::Create, "Could not open the pairwise Brisel mailbox: {}",
                                  "Could not create the pairwise Brisel mailbox: {}"};

// The slot work of one send, between the open and the close.
boost::asio::awaitable<std::optional<std::string>> publish_into_slot(const JobContext& context,
                                                                     const DevicePairContext& pair,
                                                                     const PairwiseRecords& records,
                                                                     const OpenRecordGuard& guard,
                                                                     const brisel::Bytes& packet, std::uint32_t slot,
                                                                     std::uint64_t now_unix) {
  const auto& rc = guard.routing_context();
  const auto& key = guard.key();
  const auto embed = [&](const brisel::BriselAPIError& e) { return api_error_text(e, records.locator_key); };
  // The writer is dereferenced unchecked, so the records must hold one. Offline writes are
  // allowed, which is why the messages speak of a queued write.
  const brisel::SetDHTValueOptions write_options{*records.writer, brisel::AllowOffline{true}};

  // The device check is repeated before the acknowledgement read and before the write, because
  // each await in between leaves time for its answer to change.
  if (auto ok = check_mailbox_devices(pair, true, context.checks); !ok) co_return ok.error();
  context.report("Checking the outgoing mailbox slot…");
  auto existing = co_await rc.get_dht_value(key, slot, true);
  // Two layers are tested: the outer one is a failed read, the inner one an empty slot, which can
  // be written without further checks.
  if (!existing) co_return fmt::format("Could not inspect the outgoing mailbox slot: {}", embed(existing.error()));

  bool already_published = false;
  if (*existing) {
    const brisel::ValueData& previous = **existing;
    if (!written_by(previous, records.owner_device_id)) {
      co_return send_text("The mailbox slot value was not written by the authorized sender device.");
    }
    // Sending the same bytes again counts as success without a second write. A retry after a
    // failed index update therefore passes straight on to marking the index.
    already_published = previous.data == packet;
    if (!already_published) {
      // A value that can't be opened is never overwritten, since nothing shows whether the peer
      // still needs it.
      auto opened = open_message_packet(previous.data, records.packet_key, now_unix);
      if (!opened) co_return send_text("The occupied mailbox slot contains an invalid or conflicting packet; it was preserved.");
      // Only a packet that is still current needs an acknowledgement before it is replaced; one
      // that is not falls through to the write.
      if (opened->current()) {
        if (auto ok = check_mailbox_devices(pair, true, context.checks); !ok) co_return ok.error();
        context.report("Checking the previous message acknowledgement…");
        // The subkey is dereferenced unchecked, relying on both send functions having refused
        // slots outside the supported range.
        auto ack_value = co_await rc.get_dht_value(key, *ack_slot_subkey(slot), true);
        if (!ack_value) {
          co_return fmt::format("Could not inspect the previous packet acknowledgement: {}", embed(ack_value.error()));
        }
        if (!*ack_value) co_return send_text("The mailbox slot is still occupied by an unacknowledged message.");
        // Packets must come from the owner device but acknowledgements from the member device, so
        // the sender can't free its own slot.
        if (!written_by(**ack_value, records.member_device_id)) {
          co_return send_text("The previous packet acknowledgement was not written by the authorized recipient device.");
        }
        auto ack = open_ack_packet((*ack_value)->data, records.packet_key);
        if (!ack) co_return send_text("The previous packet acknowledgement failed authentication.");
        // An authentic acknowledgement isn't enough: it must match this packet's metadata and
        // bytes, or one left from an earlier packet in the slot would free it.
        if (!ack_covers_packet(*ack, opened->metadata, previous.data)) {
          co_return send_text("The mailbox slot is still occupied by an unacknowledged message.");
        }
      }
    }
  }

  if (!already_published) {
    if (auto ok = check_mailbox_devices(pair, true, context.checks); !ok) co_return ok.error();
    context.report("Publishing the encrypted mailbox packet…");
    auto written = co_await rc.set_dht_value(key, slot, packet, write_options);
    if (!written) co_return fmt::format("Could not queue the Brisel mailbox packet: {}", embed(written.error()));
    // A returned value means that a newer one exists, so the call fails and the slot isn't marked
    // for this packet.
    if (*written) co_return send_text("Brisel reported a newer mailbox value; refresh the slot before retrying.");
  }

  co_return std::nullopt;
}

// Marks `slots` (a mask) in the active-slot index: one read, and one write when a bit was not set.
boost::asio::awaitable<std::optional<std::string>> mark_in_index(const JobContext& context,
                                                                 const PairwiseRecords& records,
                                                                 const OpenRecordGuard& guard, std::uint64_t slots) {
  const auto& rc = guard.routing_context();
  const auto& key = guard.key();
  const auto embed = [&](const brisel::BriselAPIError& e) { return api_error_text(e, records.locator_key); };
  const brisel::SetDHTValueOptions write_options{*records.writer, brisel::AllowOffline{true}};
  context.report("Refreshing the mailbox active-slot index…");
  auto index_value = co_await rc.get_dht_value(key, kMailboxIndexSubkey, true);
  if (!index_value) co_return fmt::format("Could not inspect the mailbox active-slot index: {}", embed(index_value.error()));
  // Without a stored index, counting starts at generation 0 with no active slots, so the first one
  // published has generation 1.
  MailboxIndex index{0, 0};
  if (*index_value) {
    // An index from another writer, or one that doesn't open, ends the call instead of being
    // replaced by a fresh one, which would lose the bits already set.
    if (!written_by(**index_value, records.owner_device_id)) {
      co_return send_text("The mailbox active-slot index was not written by the authorized sender device.");
    }
    auto opened = open_mailbox_index((*index_value)->data, records.packet_key);
    if (!opened) co_return opened.error();
    index = *opened;
  }
  // With active slots 0b0101, a request for 0b0001 ends here, while 0b0011 goes on to publish
  // 0b0111. Bits are only added here, never cleared.
  if ((index.active_slots & slots) == slots) co_return std::nullopt;
  // The generation stays at its maximum instead of wrapping to 0, so it never goes backwards.
  const std::uint64_t generation =
      index.generation == std::numeric_limits<std::uint64_t>::max() ? index.generation : index.generation + 1;
  context.report("Publishing the mailbox active-slot index…");
  auto sealed = seal_mailbox_index(generation, index.active_slots | slots, records.packet_key);
  if (!sealed) co_return sealed.error();
  auto published = co_await rc.set_dht_value(key, kMailboxIndexSubkey, std::move(*sealed), write_options);
  if (!published) co_return fmt::format("Could not publish the mailbox active-slot index: {}", embed(published.error()));
  if (*published) co_return send_text("Brisel reported a newer mailbox index; refresh it before retrying.");
  co_return std::nullopt;
}

}  // namespace

boost::asio::awaitable<TextResult<void>> send_mailbox_packet(JobContext context, DevicePairContext pair,
                                                             brisel::Bytes packet, std::uint32_t slot,
                                                             std::uint64_t now_unix) {
  using R = TextResult<void>;
  // This check also protects the shift that builds the index mask below: kMailboxMessageSlots must
  // not exceed 64, because a 64-bit value can't be shifted by 64 or more.
  if (slot >= kMailboxMessageSlots) co_return R(Err(send_text("The Brisel mailbox slot is outside its supported range.")));
  // Every storing node refuses a mailbox value above its per-subkey cap, so a larger packet
  // could never be delivered.
  if (packet.empty() || packet.size() > max_mailbox_value_bytes) {
    co_return R(Err(send_text("The Brisel mailbox packet is empty or exceeds one DHT value.")));
  }
  auto mailbox = co_await open_pair_mailbox(context, pair, kSenderOpen);
  if (!mailbox) co_return R(Err(mailbox.error()));
  // Both references point into `mailbox`, which must stay alive until the close has finished.
  const PairwiseRecords& records = (*mailbox)->records;
  OpenRecordGuard& guard = (*mailbox)->opened.guard;

  auto work_error = co_await publish_into_slot(context, pair, records, guard, packet, slot, now_unix);
  // Runs only after the slot work succeeded, including the case where the packet was already
  // there.
  if (!work_error) work_error = co_await mark_in_index(context, records, guard, std::uint64_t{1} << slot);
  context.report("Closing the pairwise mailbox record…");
  // The work error is handed over here so that the record is closed on either path. The first text
  // has room for one error, the second for two.
  auto outcome = co_await close_and_combine(guard, std::move(work_error),
                                            "The mailbox write was queued, but its DHT record did not close cleanly: {}",
                                            "{}; closing the mailbox also failed: {}", records.locator_key);
  if (outcome) co_return R(Err(std::move(*outcome)));
  co_return R{};
}

boost::asio::awaitable<TextResult<std::vector<TextResult<void>>>> send_mailbox_packets(
    JobContext context, DevicePairContext pair, std::vector<PacketToSend> packets, std::uint64_t now_unix) {
  using Outcomes = std::vector<TextResult<void>>;
  using R = TextResult<Outcomes>;
  // Applies the same limits as the single send, but a bad packet gets its own error and doesn't
  // stop the others.
  SlotBatch batch(packets.size(), [&](std::size_t i) { return packets[i].slot; },
                  [&](std::size_t i) -> std::optional<std::string> {
                    const auto& p = packets[i];
                    if (p.slot >= kMailboxMessageSlots) return send_text("The Brisel mailbox slot is outside its supported range.");
                    if (p.packet.empty() || p.packet.size() > max_mailbox_value_bytes) {
                      return send_text("The Brisel mailbox packet is empty or exceeds one DHT value.");
                    }
                    return std::nullopt;
                  });
  auto& errors = batch.errors;
  const auto& by_slot = batch.by_slot;
  // With no slot groups left there is nothing to write, so the mailbox isn't opened and the errors
  // found so far are the answer.
  if (by_slot.empty()) co_return batch.outcomes();
  auto mailbox = co_await open_pair_mailbox(context, pair, kSenderOpen);
  if (!mailbox) co_return R(Err(mailbox.error()));
  const PairwiseRecords& records = (*mailbox)->records;
  OpenRecordGuard& guard = (*mailbox)->opened.guard;
  for (std::size_t first = 0; first < by_slot.size(); first += kPacketsWrittenTogether) {
    // The last round takes what remains: 20 slot groups are written as 8, 8 and 4.
    const std::size_t n = std::min(kPacketsWrittenTogether, by_slot.size() - first);
    (void)co_await join_each<bool>(n, [&](std::size_t g) -> boost::asio::awaitable<bool> {
      // Packets for one slot run in sequence so that each sees the result of the one before. A
      // second, different packet is refused while the first is current and unacknowledged; run
      // together, both could find the slot empty.
      for (const std::size_t i : by_slot[first + g]) {
        // Each packet writes only its own entry, so the coroutines of a round don't touch each
        // other's results.
        errors[i] = co_await publish_into_slot(context, pair, records, guard, packets[i].packet, packets[i].slot, now_unix);
      }
      co_return true;
    });
  }
  // Only a slot whose packet went in is marked.
  std::uint64_t written = 0;
  for (const auto& group : by_slot) {
    for (const std::size_t i : group) {
      // One successful packet is enough to mark its slot, even if another packet for the same slot
      // failed. Successes in slots 0 and 3 give the mask 0b1001.
      if (!errors[i]) written |= std::uint64_t{1} << packets[i].slot;
    }
  }
  if (written != 0) {
    if (auto failed = co_await mark_in_index(context, records, guard, written)) {
      for (const auto& group : by_slot) {
        for (const std::size_t i : group) {
          // Entries that already hold an error keep it, since that names the earlier cause. The
          // text is copied because several packets may need it.
          if (!errors[i]) errors[i] = *failed;
        }
      }
    }
  }
  context.report("Closing the pairwise mailbox record…");
  // After a failed close the guard stays open; its release retries the close in the background.
  if (auto closed = co_await guard.close(); !closed) {
    // One close failure concerns many packets, so it is handed to the batch instead of being
    // combined with a single work error as in the single send.
    batch.record_close_failure(api_error_text(closed.error(), records.locator_key),
                               "The mailbox write was queued, but its DHT record did not close cleanly: {}",
                               "{}; closing the mailbox also failed: {}");
  }
  co_return batch.outcomes();
}

}  // namespace zantle::mailbox
