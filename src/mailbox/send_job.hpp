#pragma once
// Publishing one sealed message packet into its slot of the mailbox this device owns towards a
// peer device, never over a packet the peer still has to read, then marking the slot in the
// active-slot index.
#include <cstddef>
#include <cstdint>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "brisel-tools/src/bytes.hpp"
#include "src/mailbox/record_access.hpp"

namespace zantle::mailbox {

boost::asio::awaitable<TextResult<void>> send_mailbox_packet(JobContext context, DevicePairContext pair,
                                                             brisel::Bytes packet, std::uint32_t slot,
                                                             std::uint64_t now_unix);

struct PacketToSend {
  brisel::Bytes packet;
  std::uint32_t slot = 0;
};
// The most slots written at once: a window of chunks goes out in one round.
inline constexpr std::size_t kPacketsWrittenTogether = 8;

// Several packets into the same mailbox: the record is opened and closed once, each packet's slot
// is checked and written exactly as by `send_mailbox_packet`, up to `kPacketsWrittenTogether` slots
// at a time (packets of the same slot in their given order), then the slots written are marked in
// the active-slot index with one read and at most one write. The outcome of each, in the given
// order; a failure before the record is open (or of its open) is the outcome of the whole; a failed
// index update is the outcome of every packet whose slot was written; a failed close is added to
// each outcome of the record.
boost::asio::awaitable<TextResult<std::vector<TextResult<void>>>> send_mailbox_packets(
    JobContext context, DevicePairContext pair, std::vector<PacketToSend> packets, std::uint64_t now_unix);

}  // namespace zantle::mailbox
