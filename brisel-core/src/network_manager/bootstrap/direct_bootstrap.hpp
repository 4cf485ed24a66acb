#pragma once
// Asking a bootstrap server named by its dial info for peers: a four-byte request ("BOOT", or
// "B01T" when bootstrap keys are configured) sent straight to the dial info, one reply. Version 0
// answers with peer infos; version 1 with signed bootstrap records and peer infos that are used only
// for the records they match.
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "brisel-core/src/network_manager/bootstrap/bootstrap_record.hpp"
#include "brisel-core/src/network_manager/connection_manager.hpp"
#include "brisel-core/src/routing_table/types/peer_info.hpp"
#include "brisel-tools/src/network_result.hpp"

namespace brisel {

inline constexpr std::uint32_t kDirectBootstrapTimeoutMs = 5000;
// A request over UDP is padded to this length: a server answers a datagram request with no more
// bytes than it carried (its source may be forged), and the answer of a few peers must fit. The
// padding is zeros, which every server ignores.
inline constexpr std::size_t kBootUdpRequestLen = 16384;
inline constexpr std::string_view kDirectBootstrapTarget = "brisel_core::network_manager::bootstrap::direct_bootstrap";

struct DirectBootstrapHooks {
  // One request, one reply within the time-out (the platform network's one-shot exchange).
  std::function<boost::asio::awaitable<Result<NetworkResult<Bytes>, NetworkError>>(DialInfo, Bytes, std::uint32_t)>
      send_recv;
  // Version 1 (bootstrap keys configured).
  bool v1 = false;
  std::uint32_t timeout_ms = kDirectBootstrapTimeoutMs;
  // Version 1: the records' texts checked against the bootstrap keys and merged per node (their
  // host names resolved off the runtime's threads).
  std::function<boost::asio::awaitable<Result<std::vector<BootstrapRecord>, std::string>>(std::vector<std::string>)>
      process_records;
  // Version 1: the peer infos of checked records given the reply's peers.
  std::function<std::vector<PeerInfoPtr>(std::vector<BootstrapRecord>, const std::vector<PeerInfoPtr>&)> records_to_peers;
};

// The peer infos a server names; empty when it did not answer; an error for a reply that is not one.
boost::asio::awaitable<Result<std::vector<PeerInfoPtr>, std::string>> direct_bootstrap(DialInfo dial_info,
                                                                                       DirectBootstrapHooks hooks);

// For each record in order: skipped when it names this node; the first reply peer whose node ids
// include one of the record's keys, unchanged, when there is one; else what `build` makes of the
// record (skipped when it makes nothing).
std::vector<PeerInfoPtr> boot_v1_records_to_peer_infos(
    std::vector<BootstrapRecord> records, const std::vector<PeerInfoPtr>& peers,
    const std::function<bool(const PublicKeyGroup&)>& matches_own_public_key,
    const std::function<PeerInfoPtr(const BootstrapRecord&)>& build);

}  // namespace brisel
