/*
 * Reads a peer's mailbox once and returns its packets in sort-key order. The poll opens the pair's
 * record, reads the active-slot index, reads the slots that index lists in groups, and closes the
 * record whether or not the reads succeeded. The reads of one poll share a single immutable set of
 * inputs, and every value's writer is checked before its bytes are opened. A failure in the index,
 * a slot or the close fails the whole poll, so the caller never gets a partial list.
 */
#include "src/mailbox/poll_job.hpp"

#include <algorithm>

#include <fmt/format.h>

#include "src/mailbox/joined_operations.hpp"

namespace zantle::mailbox {
namespace {

using brisel::Err;

std::string poll_job_text(std::string_view s) { return std::string(s); }

// The reads and their order, between the open and the close.
boost::asio::awaitable<TextResult<std::vector<ReceivedMailboxPacket>>> read_mailbox(
    const PairwiseRecords& records, const OpenRecordGuard& guard, std::uint64_t now_unix) {
  using R = TextResult<std::vector<ReceivedMailboxPacket>>;
  // The guard must still be open here: key() dereferences an optional that a successful close
  // empties.
  const auto& rc = guard.routing_context();
  auto index_value = co_await rc.get_dht_value(guard.key(), kMailboxIndexSubkey, true);
  if (!index_value) {
    co_return R(Err(fmt::format("Could not refresh the mailbox active-slot index: {}",
                                api_error_text(index_value.error(), records.locator_key))));
  }
  // A missing index value means no slot is listed, so the poll succeeds with an empty list.
  if (!*index_value) co_return R{};
  if (!written_by(**index_value, records.owner_device_id)) {
    co_return R(Err(poll_job_text("The mailbox active-slot index was not written by the authorized sender device.")));
  }
  auto index = open_mailbox_index((*index_value)->data, records.packet_key);
  if (!index) co_return R(Err(index.error()));

  std::vector<std::uint16_t> slots;
  // Bit s of active_slots stands for slot s, so a mask of 0b100101 yields slots 0, 2 and 5, in
  // ascending order. The 1 is widened to 64 bits first, because shifting a plain int would
  // overflow for high slots.
  for (std::uint16_t s = 0; s < kMailboxMessageSlots; ++s) {
    if (index->active_slots & (std::uint64_t{1} << s)) slots.push_back(s);
  }
  // Each slot read holds this shared pointer, so the copied keys live until the last read has
  // ended.
  auto inputs = std::make_shared<const SlotReadInputs>(
      SlotReadInputs{rc, guard.key(), records.owner_device_id, records.packet_key.clone(), records.locator_key.clone(), now_unix});
  std::vector<ReceivedMailboxPacket> collected;
  // If the group size is 4, ten listed slots start groups at 0, 4 and 8; the last group then has
  // two slots and two empty positions.
  for (std::size_t first = 0; first < slots.size(); first += kSlotsReadTogether) {
    SlotGroup group;
    for (std::size_t i = 0; i < group.size() && first + i < slots.size(); ++i) group[i] = slots[first + i];
    auto outcomes = co_await join_four_slot_reads(inputs, group);
    // Outcomes are checked in position order, so when several reads of a group fail, the error of
    // the lowest slot is reported and later groups are not read.
    for (auto& outcome : outcomes) {
      if (!outcome) co_return R(Err(std::move(outcome.error())));
      if (*outcome) collected.push_back(std::move(**outcome));
    }
  }
  // The sort is stable: packets with equal sort keys stay in ascending slot order.
  std::stable_sort(collected.begin(), collected.end(), [](const auto& a, const auto& b) {
    return packet_sort_key(a.packet) < packet_sort_key(b.packet);
  });
  co_return collected;
}

}  // namespace

boost::asio::awaitable<SlotOutcome> refresh_mailbox_slots(std::shared_ptr<const SlotReadInputs> inputs,
                                                          std::optional<std::uint16_t> slot) {
  if (!slot) co_return SlotOutcome{};
  // The slot number serves directly as the subkey; read_mailbox passes only numbers below
  // kMailboxMessageSlots.
  auto value = co_await inputs->routing_context.get_dht_value(inputs->key, *slot, true);
  if (!value) {
    co_return SlotOutcome(Err(fmt::format("Could not refresh Brisel mailbox slot {}: {}", *slot,
                                          api_error_text(value.error(), inputs->locator_key))));
  }
  if (!*value) co_return SlotOutcome{};
  if (!written_by(**value, inputs->owner_device_id)) {
    co_return SlotOutcome(Err(fmt::format("Mailbox slot {} was written by an unauthorized device.", *slot)));
  }
  auto opened = open_message_packet((*value)->data, inputs->packet_key, inputs->now_unix);
  if (!opened) co_return SlotOutcome(Err(fmt::format("Mailbox slot {} contains an invalid packet: {}", *slot, opened.error())));
  // The raw bytes are moved out only now, after open_message_packet has read them.
  co_return SlotOutcome(ReceivedMailboxPacket{std::move(*opened), std::move((*value)->data), *slot});
}

boost::asio::awaitable<std::vector<SlotOutcome>> join_four_slot_reads(std::shared_ptr<const SlotReadInputs> inputs,
                                                                      SlotGroup slots) {
  // The lambda may capture by reference because the parameters live in this coroutine's frame,
  // which stays suspended until the joined reads have ended.
  co_return co_await join_each<SlotOutcome>(slots.size(),
                                            [&](std::size_t i) { return refresh_mailbox_slots(inputs, slots[i]); });
}

boost::asio::awaitable<TextResult<std::vector<ReceivedMailboxPacket>>> poll_mailbox(JobContext context,
                                                                                    DevicePairContext pair,
                                                                                    std::uint64_t now_unix) {
  using R = TextResult<std::vector<ReceivedMailboxPacket>>;
  // Opened as the member, without creating: a missing record comes back as success without a
  // value, which ends the poll with an empty list.
  auto mailbox = co_await open_pair_mailbox(
      context, pair, MailboxOpen{false, MissingMailbox::Empty, "Could not open the Brisel mailbox: {}", {}});
  if (!mailbox) co_return R(Err(mailbox.error()));
  if (!*mailbox) co_return R{};
  const PairwiseRecords& records = (*mailbox)->records;
  OpenRecordGuard& guard = (*mailbox)->opened.guard;
  // Read errors come back as values, so the explicit close below still runs. If the job is dropped
  // during this await, the guard's destructor starts the close instead.
  auto work = co_await read_mailbox(records, guard, now_unix);
  std::optional<std::string> work_error;
  if (!work) work_error = work.error();
  auto outcome = co_await close_and_combine(guard, std::move(work_error), "Could not close the Brisel mailbox: {}",
                                            "{}; closing the mailbox also failed: {}", records.locator_key);
  // A failed close alone also ends in an error, and the packets already read are dropped.
  if (outcome) co_return R(Err(std::move(*outcome)));
  co_return work;
}

}  // namespace zantle::mailbox
