#pragma once
// Key packages between an ordered device pair: the owner publishes one-time packages made for the
// peer device, the peer fetches them and claims the one it takes, and the owner reads the claims
// to retire the claimed packages and reuse their slots. An unclaimed package is never overwritten.
#include <cstdint>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "src/mailbox/key_package_slots.hpp"
#include "src/mailbox/record_access.hpp"
#include "src/records/mls_state.hpp"

namespace zantle::mailbox {

boost::asio::awaitable<TextResult<std::vector<KeyPackageClaim>>> publish_key_packages(
    JobContext context, DevicePairContext pair, std::vector<StoredKeyPackage> packages);

boost::asio::awaitable<TextResult<std::vector<OpenedKeyPackage>>> fetch_peer_key_packages(JobContext context,
                                                                                          DevicePairContext pair);

boost::asio::awaitable<TextResult<void>> claim_peer_key_package(JobContext context, DevicePairContext pair,
                                                                std::uint32_t slot, brisel::Bytes expected_package);

boost::asio::awaitable<TextResult<std::vector<KeyPackageClaim>>> refresh_key_package_claims(
    JobContext context, DevicePairContext pair);

}  // namespace zantle::mailbox
