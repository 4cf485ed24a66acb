#pragma once
// Reading what a peer device left for this device: the peer's mailbox towards us, its active-slot
// index and every listed slot, in groups of `kSlotsReadTogether` reads one after another, handed back in
// sequence order. The poll writes nothing and acknowledges nothing.
#include <array>
#include <cstdint>
#include <optional>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "src/mailbox/limits.hpp"
#include "src/mailbox/packets.hpp"
#include "src/mailbox/record_access.hpp"

namespace zantle::mailbox {

struct ReceivedMailboxPacket {
  OpenedPacket packet;
  // The slot's value exactly as read.
  brisel::Bytes packet_bytes;
  std::uint16_t slot = 0;
};

boost::asio::awaitable<TextResult<std::vector<ReceivedMailboxPacket>>> poll_mailbox(JobContext context,
                                                                                    DevicePairContext pair,
                                                                                    std::uint64_t now_unix);

// What the reads of one poll share.
struct SlotReadInputs {
  brisel::RoutingContext routing_context;
  brisel::RecordKey key;
  std::string owner_device_id;
  brisel::SecretBytes packet_key;
  brisel::SecretBytes locator_key;
  std::uint64_t now_unix = 0;
};
using SlotOutcome = TextResult<std::optional<ReceivedMailboxPacket>>;

// One position of a group: nothing for a position without a slot or a slot without a value.
boost::asio::awaitable<SlotOutcome> refresh_mailbox_slots(std::shared_ptr<const SlotReadInputs> inputs,
                                                          std::optional<std::uint16_t> slot);
// One group's positions; the last group of a poll may leave some without a slot.
using SlotGroup = std::array<std::optional<std::uint16_t>, kSlotsReadTogether>;
// Reads a group's slots at once and hands back its outcomes in position order once all have ended.
boost::asio::awaitable<std::vector<SlotOutcome>> join_four_slot_reads(std::shared_ptr<const SlotReadInputs> inputs,
                                                                      SlotGroup slots);

}  // namespace zantle::mailbox
