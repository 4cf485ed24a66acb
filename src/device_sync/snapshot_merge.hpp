#pragma once
// The UI thread's side of device sync: publishing this device's own snapshot (a sequence is saved
// before anything reaches the backend, so none is ever used twice), and merging the snapshots a
// refresh fetched from the identity's other devices: every one is checked against the current
// roster, the trusted sequence checkpoints and the device-sync key before any is merged, and a
// failed save puts the book back as it was.
#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "brisel-tools/src/result.hpp"
#include "src/backend/backend_command.hpp"
#include "src/backend/backend_events.hpp"
#include "src/records/contacts.hpp"

namespace zantle {

using SnapshotBookSaver = std::function<brisel::Result<void, std::string>(const AddressBook&)>;

// Where the publication and refresh commands go (the backend's queue in the program). A refusal is
// the whole message the user sees, as the backend's queue gives it: "Could not queue ...: " and
// the queue's reason.
struct SnapshotJobQueue {
  std::function<brisel::Result<void, std::string>(command::PublishSnapshot)> publish;
  std::function<brisel::Result<void, std::string>(command::RefreshSnapshots)> refresh;
};

class BackendHandle;
// The backend's queue: publication and refresh requests.
SnapshotJobQueue snapshot_job_queue(BackendHandle& backend);

brisel::Result<void, std::string> publish_own_device_snapshot(AddressBook& book, const SnapshotJobQueue& queue,
                                                              bool refresh, const SnapshotBookSaver& save);

// The number of snapshots merged (0 when none was new), or why none was.
brisel::Result<std::size_t, std::string> merge_device_snapshots(AddressBook& book, std::uint64_t sync_epoch,
                                                                std::vector<FetchedDeviceSnapshot> fetched,
                                                                const SnapshotBookSaver& save);

}  // namespace zantle
