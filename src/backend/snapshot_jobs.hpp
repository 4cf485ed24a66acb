#pragma once
// The device-snapshot DHT jobs of the backend worker: publishing this device's sealed snapshot
// into its own record (chunks into the bank readers do not use, that bank's manifest last), and
// fetching the other active devices' snapshots with every check that needs no decryption. Each
// record opened is closed explicitly, or by its guard when the job ends early.
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "brisel-tools/src/result.hpp"
#include "src/backend/backend_command.hpp"
#include "src/backend/backend_events.hpp"
#include "src/mailbox/record_access.hpp"
#include "src/records/device_link.hpp"

namespace brisel {
class RoutingContext;
}

namespace zantle {

using ManifestResult = brisel::Result<std::optional<SnapshotManifest>, std::string>;

// One bank's manifest: none when its subkey is empty.
boost::asio::awaitable<ManifestResult> fetch_snapshot_manifest(const brisel::RoutingContext& routing,
                                                               const brisel::RecordKey& key, std::uint8_t bank,
                                                               const std::string& identity_id,
                                                               const std::string& device_id,
                                                               const SignedDeviceRoster& roster);
// The newer of the two banks (bank 0 when they hold the same snapshot), none, or a conflict.
ManifestResult current_snapshot_manifest(const std::optional<SnapshotManifest>& bank0,
                                         const std::optional<SnapshotManifest>& bank1);

boost::asio::awaitable<brisel::Result<void, std::string>> publish_device_snapshot(mailbox::JobContext context,
                                                                                  const command::PublishSnapshot& job);

struct SnapshotPeerDevice {
  std::string device_id;
  std::string device_public_key;
};
brisel::Result<std::vector<SnapshotPeerDevice>, std::string> list_snapshot_peer_devices(
    const std::string& identity_id, const DeviceCredential& credential, const SignedDeviceRoster& roster);

boost::asio::awaitable<brisel::Result<std::vector<FetchedDeviceSnapshot>, std::string>> refresh_device_snapshots(
    mailbox::JobContext context, const command::RefreshSnapshots& job);

}  // namespace zantle
