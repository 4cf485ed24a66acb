#pragma once
// Publishing one sealed message packet into its slot of the mailbox this device owns towards a
// peer device, never over a packet the peer still has to read, then marking the slot in the
// active-slot index.
#include <cstdint>

#include <boost/asio/awaitable.hpp>

#include "brisel-tools/src/bytes.hpp"
#include "src/mailbox/record_access.hpp"

namespace zantle::mailbox {

boost::asio::awaitable<TextResult<void>> send_mailbox_packet(JobContext context, DevicePairContext pair,
                                                             brisel::Bytes packet, std::uint32_t slot,
                                                             std::uint64_t now_unix);

}  // namespace zantle::mailbox
