// Device snapshots from outside: the input is read as a sealed snapshot (header, then opening
// under a fixed key), and sealed as a payload under that key and opened again, so the decrypted
// payload's reader and checks see arbitrary text too. Nothing may crash; what opens is within its
// limits.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "src/device_sync/snapshot_sealing.hpp"

namespace fuzz_device_sync_snapshots {

int run(const std::uint8_t* data, std::size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  const brisel::SecretBytes key(brisel::Bytes(32, 0x42));
  const std::vector<std::string> authorized{"ZZZ0:device"};
  if (auto header = zantle::read_device_snapshot_header(text)) {
    if (header->sequence == 0 || header->sync_epoch == 0 || header->identity_id.empty()) std::abort();
  }
  auto opened = zantle::open_device_snapshot(text, "ZZZ0:identity", "ZZZ0:device", 1, key, 100, authorized);
  auto sealed = zantle::seal_device_snapshot("ZZZ0:identity", "ZZZ0:device", 1, 1, key,
                                             brisel::ByteView(data, size));
  if (sealed) {
    if (!zantle::read_device_snapshot_header(*sealed)) std::abort();
    if (auto payload = zantle::open_device_snapshot(*sealed, "ZZZ0:identity", "ZZZ0:device", 1, key, 100, authorized)) {
      if (payload->contacts.size() > zantle::kMaxSnapshotContacts || payload->sequence != 1) std::abort();
    }
  }
  (void)opened;
  return 0;
}

}  // namespace fuzz_device_sync_snapshots

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  return fuzz_device_sync_snapshots::run(data, size);
}
