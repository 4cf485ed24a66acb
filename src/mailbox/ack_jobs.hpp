#pragma once
// Acknowledgements: the receiving device writes one per packet it read into the sender's mailbox;
// the sending device collects them, keeps those naming exactly the packet still in the slot, and
// frees the acknowledged slots in its active-slot index.
#include <cstdint>
#include <optional>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "src/mailbox/packets.hpp"
#include "src/mailbox/record_access.hpp"

namespace zantle::mailbox {

// One acknowledgement of a batch: the packet's acknowledgement and the message slot it was read from.
struct AckToPublish {
  DeliveryAck ack;
  std::uint32_t slot = 0;
};
// The most acknowledgements written at once: a window of unacknowledged chunks goes in one round.
inline constexpr std::size_t kAcksWrittenTogether = 8;

// Several acknowledgements into the same sender's mailbox: the record is opened and closed once,
// each acknowledgement is read, compared and written on its own, up to
// `kAcksWrittenTogether` slots at a time; acknowledgements of the same slot go in their given order.
// The outcome of each, in the given order; a failure before the record is open (or of its open) is
// the outcome of the whole, and a failed close is added to every acknowledgement's own outcome.
boost::asio::awaitable<TextResult<std::vector<TextResult<void>>>> publish_mailbox_acks(
    JobContext context, DevicePairContext pair, std::vector<AckToPublish> acks);
// One acknowledgement: a batch of one.
boost::asio::awaitable<TextResult<void>> publish_mailbox_ack(JobContext context, DevicePairContext pair,
                                                             DeliveryAck ack, std::uint32_t slot);

struct CollectedAck {
  std::uint16_t slot = 0;
  DeliveryAck ack;
  friend bool operator==(const CollectedAck&, const CollectedAck&) = default;
};

// Reads the requested slots' acknowledgements (and, for each one found, its packet),
// in groups of `kSlotsReadTogether` slots one after another in request order, then frees the acknowledged slots.
boost::asio::awaitable<TextResult<std::vector<CollectedAck>>> collect_mailbox_acks(JobContext context,
                                                                                  DevicePairContext pair,
                                                                                  std::vector<std::uint16_t> slots);

// Whether an acknowledgement counts for the packet in its slot. Beyond the exact match, a
// delivered acknowledgement still counts once the packet has expired on the sender's clock: the
// receiver took the payload while it was current.
bool ack_counts_for_packet(const DeliveryAck& ack, const OpenedPacket& packet, brisel::ByteView packet_bytes);

}  // namespace zantle::mailbox
